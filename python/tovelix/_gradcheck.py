"""Checking gradients against finite differences: ``tovelix.gradcheck``."""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import SupportsFloat

from _tovelix import Node

__all__ = ["gradcheck", "GradcheckResult", "GradcheckRow"]

# Defaults, chosen by measuring central differences in float32 over the
# functions of tovelix.functional, node products, quotients and powers, and
# gradients through a small network with tanh outputs and a 30-level chain of
# sigmoids, at inputs between -3 and 3 (log and sqrt from 0.05):
#
# - Every function value carries a float32 rounding error of about 6e-8 of its
#   size (more after many operations), which the difference divides by 2h;
#   the truncation error grows like h**2 times the third derivative, and a
#   step across a kink (the network's leaky relu) is wrong by far more. The
#   largest relative error was 1e-2 at eps 1e-4 (rounding), 9e-4 at eps 1e-3,
#   3e-2 at eps 3e-3 (a kink crossed) and 1e-1 at eps 3e-2 (truncation, log
#   at 0.05).
# - With eps 1e-3 the honest errors stay below 1e-3 relative (1e-4 absolute
#   for gradients below 0.1), so rtol 1e-2 and atol 1e-3 leave a margin of 10
#   while a derivative that is wrong by 5% or more fails.
DEFAULT_EPS = 1e-3
DEFAULT_ATOL = 1e-3
DEFAULT_RTOL = 1e-2


@dataclass(frozen=True)
class GradcheckRow:
    """One input: its value, the gradient from backward(), the finite difference."""

    index: int
    input: float
    analytic: float
    numeric: float
    error: float
    ok: bool


@dataclass(frozen=True)
class GradcheckResult:
    """The rows of a check; true when every input's gradient matched.

    ``str(result)`` (and ``print(result)``) is a table with one line per
    input; the repr is a one-line summary.
    """

    rows: tuple[GradcheckRow, ...]
    eps: float
    atol: float
    rtol: float

    @property
    def passed(self) -> bool:
        return all(row.ok for row in self.rows)

    @property
    def max_error(self) -> float:
        return max((row.error for row in self.rows), default=0.0)

    def __bool__(self) -> bool:
        return self.passed

    def __str__(self) -> str:
        lines = [
            f"{'input':>5}  {'value':>13}  {'analytic':>13}  {'numeric':>13}  {'error':>9}",
        ]
        for row in self.rows:
            flag = "" if row.ok else "  <-- mismatch"
            lines.append(
                f"{row.index:>5}  {row.input:>13.6g}  {row.analytic:>13.6g}  "
                f"{row.numeric:>13.6g}  {row.error:>9.2e}{flag}"
            )
        verdict = "passed" if self.passed else "FAILED"
        lines.append(
            f"gradcheck {verdict}: error <= atol + rtol * |numeric| "
            f"(eps={self.eps:g}, atol={self.atol:g}, rtol={self.rtol:g})"
        )
        return "\n".join(lines)

    def __repr__(self) -> str:
        verdict = "passed" if self.passed else "failed"
        return (
            f"<GradcheckResult {verdict}: {len(self.rows)} input(s), "
            f"max error {self.max_error:.2e}>"
        )


def _float32(x: SupportsFloat) -> float:
    """x rounded to float32 (a node holds exactly that), widened back."""
    return Node(float(x)).data()


def _divide(a: float, b: float) -> float:
    """a / b in double precision, with IEEE results where Python would raise."""
    try:
        return a / b
    except ZeroDivisionError:
        return math.nan if a == 0.0 or math.isnan(a) else math.copysign(math.inf, a)


def _evaluate(f: Callable[..., Node], values: Sequence[float]) -> tuple[Node, list[Node]]:
    nodes = [Node(v) for v in values]
    out = f(*nodes)
    if not isinstance(out, Node):
        raise TypeError(f"gradcheck: f must return a Node; it returned {type(out).__name__}")
    return out, nodes


def _matches(analytic: float, numeric: float, atol: float, rtol: float) -> tuple[float, bool]:
    """The error between the two gradients, and whether it is within tolerance."""
    if math.isnan(analytic) or math.isnan(numeric):
        return math.nan, math.isnan(analytic) and math.isnan(numeric)
    if math.isinf(analytic) or math.isinf(numeric):
        return (0.0, True) if analytic == numeric else (math.inf, False)
    error = abs(analytic - numeric)
    return error, error <= atol + rtol * abs(numeric)


def gradcheck(
    f: Callable[..., Node],
    inputs: Sequence[SupportsFloat],
    *,
    eps: float = DEFAULT_EPS,
    atol: float = DEFAULT_ATOL,
    rtol: float = DEFAULT_RTOL,
    verbose: bool = True,
) -> GradcheckResult:
    """Compares the gradients that ``backward()`` computes with central differences.

    ``f`` is called with one fresh leaf node per number in ``inputs`` (as
    ``f(x0, x1, ...)``) and must return a single node. After ``backward()`` on
    it, every input's gradient is compared with

        (f(..., x + h, ...) - f(..., x - h, ...)) / ((x + h) - (x - h))

    where h = eps * max(1, |x|), both shifted inputs are rounded to float32,
    and the difference is taken in double precision from the float32 values.
    A gradient passes when |analytic - numeric| <= atol + rtol * |numeric|;
    two NaNs, or two equal infinities, also pass.

    The defaults (eps 1e-3, atol 1e-3, rtol 1e-2) come from measurements: in
    float32 a step of about 1e-3 balances the rounding error of the function
    values against the truncation error of the difference, leaving both below
    about 1e-3 relative for the functions measured, ten times inside the
    tolerance, while a derivative that is wrong by 5% fails. Near a kink
    (relu at 0, abs at 0, a hinge at its margin) the difference straddles both
    sides and disagrees with either one-sided derivative: check such points
    apart.

    Returns a ``GradcheckResult``, true when every input passed; it prints as
    a table of input, value, analytic and numeric gradient, and error. With
    ``verbose`` (the default) the table is also printed here.
    """
    if not eps > 0.0:
        raise ValueError(f"eps must be positive; got {eps!r}")
    if not (atol >= 0.0 and rtol >= 0.0):
        raise ValueError(f"atol and rtol must be at least 0; got {atol!r} and {rtol!r}")
    points = [_float32(x) for x in inputs]
    out, nodes = _evaluate(f, points)
    out.backward()
    analytic = [node.grad() for node in nodes]

    rows = []
    for i, x in enumerate(points):
        h = eps * max(1.0, abs(x))
        above, below = list(points), list(points)
        above[i] = _float32(x + h)
        below[i] = _float32(x - h)
        f_above = _evaluate(f, above)[0].data()
        f_below = _evaluate(f, below)[0].data()
        numeric = _divide(f_above - f_below, above[i] - below[i])
        error, ok = _matches(analytic[i], numeric, atol, rtol)
        rows.append(GradcheckRow(i, x, analytic[i], numeric, error, ok))
    result = GradcheckResult(tuple(rows), eps, atol, rtol)
    if verbose:
        print(result)
    return result
