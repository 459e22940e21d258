"""Checking gradients against finite differences: ``tovelix.gradcheck``."""

from __future__ import annotations

import math
import sys
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, SupportsFloat, cast

from _tovelix import Node

if TYPE_CHECKING:
    from .params import Parameters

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
    """One input: its value, the gradient from backward(), the finite difference.

    ``name`` is the input's name when the inputs were a ``Parameters``
    (``w``, ``W[0, 1]``), and empty otherwise.
    """

    index: int
    input: float
    analytic: float
    numeric: float
    error: float
    ok: bool
    name: str = ""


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
        labels = [row.name or str(row.index) for row in self.rows]
        width = max([5] + [len(label) for label in labels])
        lines = [
            f"{'input':>{width}}  {'value':>13}  {'analytic':>13}  {'numeric':>13}  {'error':>9}",
        ]
        for label, row in zip(labels, self.rows):
            flag = "" if row.ok else "  <-- mismatch"
            lines.append(
                f"{label:>{width}}  {row.input:>13.6g}  {row.analytic:>13.6g}  "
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


def _output(out: object) -> Node:
    if not isinstance(out, Node):
        raise TypeError(f"gradcheck: f must return a Node; it returned {type(out).__name__}")
    return out


class _Leaves:
    """f called with one fresh leaf node per number: ``f(x0, x1, ...)``."""

    def __init__(self, f: Callable[..., Node], inputs: Sequence[SupportsFloat]) -> None:
        self.f = f
        self.points = [_float32(x) for x in inputs]
        self.labels = [""] * len(self.points)

    def run(self, points: list[float]) -> tuple[Node, Callable[[], list[float]]]:
        """f's output at ``points``, and a reader of the inputs' gradients."""
        nodes = [Node(v) for v in points]
        return _output(self.f(*nodes)), lambda: [node.grad() for node in nodes]


class _Container:
    """f called with a copy of a ``Parameters`` holding the numbers: ``f(p)``."""

    def __init__(self, f: Callable[[Parameters], Node], inputs: Parameters) -> None:
        self.f, self.inputs = f, inputs
        self.points = inputs._flat.tolist()  # already float32 values
        self.labels = inputs.labels()

    def run(self, points: list[float]) -> tuple[Node, Callable[[], list[float]]]:
        copy = self.inputs._with_values(points)
        return _output(self.f(copy)), lambda: copy._gradients().tolist()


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
    inputs: Sequence[SupportsFloat] | Parameters,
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

    ``inputs`` may also be a ``tovelix.params.Parameters``: ``f`` is then
    called as ``f(p)`` with a copy of the container holding the (shifted)
    values, and reads its nodes as a model does (``p.w``, ``p.nodes()``); the
    container passed in is left as it was. Each row is named by its
    parameter (``w``, ``W[0, 1]``).

    Returns a ``GradcheckResult``, true when every input passed; it prints as
    a table of input, value, analytic and numeric gradient, and error. With
    ``verbose`` (the default) the table is also printed here.
    """
    if not eps > 0.0:
        raise ValueError(f"eps must be positive; got {eps!r}")
    if not (atol >= 0.0 and rtol >= 0.0):
        raise ValueError(f"atol and rtol must be at least 0; got {atol!r} and {rtol!r}")
    # A Parameters exists only once tovelix.params (which needs NumPy) was imported.
    params: Any = sys.modules.get("tovelix.params")
    check: _Leaves | _Container
    if params is not None and isinstance(inputs, params.Parameters):
        check = _Container(f, inputs)
    else:
        check = _Leaves(f, cast(Sequence[SupportsFloat], inputs))
    points = check.points
    out, read_gradients = check.run(points)
    out.backward()
    analytic = read_gradients()

    rows = []
    for i, x in enumerate(points):
        h = eps * max(1.0, abs(x))
        above, below = list(points), list(points)
        above[i] = _float32(x + h)
        below[i] = _float32(x - h)
        f_above = check.run(above)[0].data()
        f_below = check.run(below)[0].data()
        numeric = _divide(f_above - f_below, above[i] - below[i])
        error, ok = _matches(analytic[i], numeric, atol, rtol)
        rows.append(GradcheckRow(i, x, analytic[i], numeric, error, ok, check.labels[i]))
    result = GradcheckResult(tuple(rows), eps, atol, rtol)
    if verbose:
        print(result)
    return result
