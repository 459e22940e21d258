"""The engine's local derivative rules, computed in Python as the engine computes them.

For each kind of node, ``local_derivatives`` gives the derivative of the node
by each of its operands, the number its step multiplies the node's gradient
by. The pictures write them on the arrows; the trace of ``backward()``
(tovelix._trace) multiplies and adds with them and must agree with the engine
bit for bit, so the arithmetic here is the engine's own:

- values and gradients are float32; a product or sum of two float32 numbers
  is computed in double precision and rounded once, which gives the float32
  result exactly (double has more than twice float32's digits);
- a power with a number exponent computes in double precision: its step adds
  ``e * (a + 1e-9) ** (e - 1) * g`` to the widened gradient, with ``e - 1``
  taken in float32, and rounds the sum once (``Rule.in_double``);
- a power with a node exponent calls the C library's ``powf`` and ``logf``,
  which are called here too (through ctypes), so that their last bits agree.

Nothing here needs NumPy.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import functools
import math
import struct
from collections.abc import Callable, Sequence
from typing import Final

from _tovelix import Node

from tovelix._rectifier import LEAKY_SLOPE

__all__ = [
    "POW_OFFSET",
    "RULES",
    "ExponentUnknownError",
    "Rule",
    "f32",
    "in_double",
    "local_derivatives",
    "power_exponent",
]

# Added by the engine to the base of a power with a number exponent, so that a
# division by zero gives a large finite value. The offset lives in the engine
# alone and is read here from its behaviour, as the rectifier's slope is
# (tovelix._rectifier): 0 ** -1 is 1 / offset, which for the engine's 1e-9 is
# exactly 1e9 in float32, so the reading is exact.
POW_OFFSET: Final[float] = 1.0 / (Node(0.0) ** -1.0).data()

_INF: Final = math.inf


def f32(x: float) -> float:
    """``x`` rounded to float32 (to nearest, ties to even), as a Python float."""
    try:
        return struct.unpack("f", struct.pack("f", x))[0]  # type: ignore[no-any-return]
    except OverflowError:  # rounds beyond the largest float32
        return math.copysign(_INF, x)


@functools.cache
def _c_math() -> tuple[
    Callable[[float, float], float], Callable[[float], float], Callable[[float, float], float]
]:
    """The C library's ``powf``, ``logf`` and ``pow``, which the engine calls.

    The library is loaded when a rule first needs it, not at import.
    """
    try:
        try:
            libm = ctypes.CDLL("libm.so.6")  # glibc's, found at once
        except OSError:
            libm = ctypes.CDLL(ctypes.util.find_library("m"))
        powf, logf, pow_ = libm.powf, libm.logf, libm.pow
    except (OSError, AttributeError, TypeError):  # no C math library to call
        return _powf_fallback, _logf_fallback, _pow_fallback
    powf.argtypes, powf.restype = [ctypes.c_float, ctypes.c_float], ctypes.c_float
    logf.argtypes, logf.restype = [ctypes.c_float], ctypes.c_float
    pow_.argtypes, pow_.restype = [ctypes.c_double, ctypes.c_double], ctypes.c_double
    return powf, logf, pow_


# Stand-ins where no C math library can be loaded: Python's, with C's answers
# where Python raises instead.
def _pow_fallback(base: float, exponent: float) -> float:
    try:
        return math.pow(base, exponent)
    except OverflowError:
        odd = exponent.is_integer() and exponent % 2 == 1
        return -_INF if base < 0 and odd else _INF
    except (ValueError, ZeroDivisionError):  # negative base to a fraction; 0 ** negative
        if base == 0:
            odd = exponent.is_integer() and exponent % 2 == 1
            return math.copysign(_INF, base) if odd else _INF
        return math.nan


def _powf_fallback(a: float, b: float) -> float:
    return f32(_pow_fallback(a, b))


def _logf_fallback(a: float) -> float:
    if a > 0:
        return f32(math.log(a))
    return -_INF if a == 0 else math.nan


# ---- exponents of powers with a number ------------------------------------------

# Exponents are looked for with at most this many decimal places.
_EXPONENT_DECIMALS: Final = 4


def _same_value(a: float, b: float) -> bool:
    return a == b or (math.isnan(a) and math.isnan(b))


def power_exponent(node: Node) -> float | None:
    """The number exponent of a power node such as ``x ** 3``, or None.

    A power with a number exponent keeps only its base as an operand; the
    exponent is kept where Python cannot read it. What can be read are the
    base's value a and the node's value v = (a + 1e-9) ** e, rounded to
    float32. So the exponent is estimated as log|v| / log|a + 1e-9| and then
    checked: the answer is the estimate rounded to the fewest decimal places
    (0 to 4) for which ``Node(a) ** e`` gives exactly v again while e plus or
    minus one unit in its last place does not. Whole and short exponents are
    what people write, so this finds them.

    On a table of bases from -3 to 10,000 and the exponents 3, 2, -1, -2, 0.5,
    0.1, 1.5, -0.25, 10 and 0.1234, it finds every exponent, except where the
    values do not tell it (the answer is then None, never a wrong number):

    - the base is 1 (then every exponent gives 1);
    - a negative base with a fractional exponent (the value is NaN);
    - the value overflows to infinity or underflows to 0 (``10000 ** 10``,
      ``0 ** 10``);
    - the base was changed after the power was computed (by ``step``).

    Returns None also for a power whose exponent is a node (``x ** y``): that
    exponent is ``node.prev()[1]``.
    """
    if node.op() != "pow":
        raise ValueError(f"expected a node made by **, got one with op {node.op()!r}")
    operands = node.prev()
    if len(operands) != 1:
        return None
    base, value = operands[0].data(), node.data()
    a, v = abs(base + POW_OFFSET), abs(value)
    if not (0.0 < a < math.inf and 0.0 < v < math.inf) or math.log(a) == 0.0:
        return None
    estimate = math.log(v) / math.log(a)

    def gives_value(exponent: float) -> bool:
        return _same_value((Node(base) ** exponent).data(), value)

    for places in range(_EXPONENT_DECIMALS + 1):
        candidate = round(estimate, places) + 0.0  # + 0.0 turns -0.0 into 0.0
        unit = 10.0**-places
        if (
            gives_value(candidate)
            and not gives_value(candidate + unit)
            and not gives_value(candidate - unit)
        ):
            return candidate
    return None


# ---- the rules ---------------------------------------------------------------------


# A rule gives the local derivative of a node by each of its operands, in
# ``prev`` order, from the values the nodes hold now (as the engine's step
# reads them when it runs).
Rule = Callable[[Node, Sequence[Node]], list[float]]


def _add(node: Node, operands: Sequence[Node]) -> list[float]:
    return [1.0, 1.0]


def _mul(node: Node, operands: Sequence[Node]) -> list[float]:
    a, b = operands
    return [b.data(), a.data()]


def _neg(node: Node, operands: Sequence[Node]) -> list[float]:
    return [-1.0]


def _leaky(node: Node, operands: Sequence[Node]) -> list[float]:
    return [1.0 if node.data() > 0.0 else f32(LEAKY_SLOPE)]


class ExponentUnknownError(ValueError):
    """The exponent of a power with a number cannot be read from the values."""


def _pow(node: Node, operands: Sequence[Node]) -> list[float]:
    if len(operands) == 2:  # x ** y, in float32 through the C library
        powf, logf, _ = _c_math()
        a, b = operands[0].data(), operands[1].data()
        base = f32(b * powf(a, f32(b - 1.0)))
        return [base, f32(powf(a, b) * logf(a))]
    base = operands[0].data() + POW_OFFSET
    if math.isnan(node.data()) and -math.inf < base < 0:
        # A negative base to a fraction: the derivative is NaN for every such exponent.
        return [math.nan]
    exponent = power_exponent(node)
    if exponent is None:
        raise ExponentUnknownError(
            f"the exponent of the power node {node!r} (base {operands[0].data()!r}) "
            "cannot be read from the values: every exponent gives this value, or the "
            "value is not finite, or the base changed after the power was computed"
        )
    e = f32(exponent)
    e_minus_1 = f32(e - 1.0)
    _, _, c_pow = _c_math()
    power = base if e_minus_1 == 1.0 else c_pow(base, e_minus_1)
    return [e * power]


# Rules by the label of the operation (``op()``). A leaf has no operands.
#
# Every label an operation of the engine can produce has its rule here: the
# trace multiplies and adds with these rules and checks itself against the
# engine, and the pictures write them on the arrows. An operation added to the
# engine needs its rule here too; tests/test_rules.py builds every operation
# the engine offers and fails for a label without one.
RULES: Final[dict[str, Rule]] = {
    "+": _add,
    "*": _mul,
    "neg": _neg,
    "LeakyReLU": _leaky,
    "pow": _pow,
}


def local_derivatives(node: Node, operands: Sequence[Node]) -> list[float]:
    """The derivative of ``node`` by each of ``operands`` (its ``prev()``)."""
    if not operands:
        return []
    return RULES[node.op()](node, operands)


def in_double(node: Node, operands: Sequence[Node]) -> bool:
    """Whether the node's step adds in double precision (a power with a number)."""
    return node.op() == "pow" and len(operands) == 1
