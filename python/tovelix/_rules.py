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
import weakref
from collections.abc import Callable, Sequence
from typing import Final

from _tovelix import Node

from tovelix._rectifier import LEAKY_SLOPE

__all__ = [
    "POW_OFFSET",
    "RULES",
    "ExponentUnknownError",
    "Rule",
    "engine_order",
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


# ---- the engine's order ---------------------------------------------------------


def engine_order(start: Node) -> tuple[list[Node], list[list[Node]]]:
    """The nodes in the order backward() puts them, and each one's ``prev()``.

    Depth-first post-order with an explicit stack: a node is entered at its
    first occurrence, its operands are visited first to last, and it is
    appended after them; the pass runs the steps in the reverse order. The
    list keeps every Python object alive, so ids stay unique.
    """
    order: list[Node] = []
    operands: list[list[Node]] = []
    entered: set[int] = {id(start)}
    keep: list[Node] = [start]
    # Each entry: a node, its prev(), and the place of the next operand to visit.
    stack: list[tuple[Node, list[Node], int]] = [(start, start.prev(), 0)]
    while stack:
        node, prev, k = stack[-1]
        while k < len(prev) and id(prev[k]) in entered:
            k += 1
        if k < len(prev):
            stack[-1] = (node, prev, k + 1)
            operand = prev[k]
            entered.add(id(operand))
            keep.append(operand)
            stack.append((operand, operand.prev(), 0))
        else:
            stack.pop()
            order.append(node)
            operands.append(prev)
    return order, operands


# ---- exponents of powers with a number ----------------------------------------------

# Note [Reading a power's exponent]
# ~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~
# A power with a number exponent keeps only its base as an operand; the
# exponent lives in the node's step, where Python cannot read it. Its value
# ``(a + 1e-9) ** e`` tells it only sometimes: every exponent gives 1 from a
# base of 1, and near 1 a float32 value fits many exponents. So the exponent is
# read from the one thing that uses it, the step, through public operations:
#
# 1. Probe. A pass is run from ``P * Node(s)`` (s a power of two that keeps the
#    numbers near 1): P's step adds ``e * (a + 1e-9) ** (e - 1) * s`` into the
#    base's gradient, which held 0, and the base's gradient is read (c1). A
#    second pass, from ``P * Node(s) + B * Node(k)`` with k = -3 c1, first puts
#    c1 + k into the base's gradient and then lets P add twice as much as
#    before: what is read now is about 2 (c - c1), the part of the double
#    precision sum that float32 rounded away in c1. The two readings leave
#    exactly one float32 exponent that gives both, computed as the engine does
#    (the rules below); that is the exponent.
# 2. Undo. The probes changed the gradients of P and every node below it. A
#    pass from the sum of ``n * Node(-grad of n)`` over those nodes brings every
#    gradient back to exactly 0: each node receives minus what it holds, and
#    every step then runs with gradient 0, so it passes on exactly 0.
#
# That only works where every gradient below P is 0 to begin with (the undo
# can only return to 0), no step below P can turn 0 into NaN (every local
# derivative finite) or overflow, and no node below P had its operands
# released by ``clear_prev()`` (its step would add into nodes the undo cannot
# reach). These are checked before anything runs. Otherwise the value is used,
# and only where exactly one float32 exponent gives it; else the exponent is
# unknown (None), and pictures say so.
#
# An exponent once read is kept for as long as the Python object of its node
# lives, so that a trace, which holds its nodes, can still name them after the
# real pass has filled the gradients.

_known: weakref.WeakKeyDictionary[Node, float] = weakref.WeakKeyDictionary()

# Gradients below a probed power must stay below this, far from float32's overflow.
_SAFE_MAGNITUDE: Final = 1e30
# float32 neighbours of an estimate searched for the exponent, each way.
_SEARCH: Final = 64
# Exponents read from a changed base are only trusted with this many decimals.
_EXPONENT_DECIMALS: Final = 4
# The smallest float32 number above 0.
_SMALLEST: Final = 2.0**-149
# Exponents below this are told from 0 only by contributions far below float32's.
_TINY: Final = 2.0**-100


def power_exponent(node: Node) -> float | None:
    """The number exponent of a power node such as ``x ** 3``, or None.

    Exact where it is known (Note [Reading a power's exponent]); None where
    it cannot be known: on a graph that already holds gradients, from a
    value that fits more than one exponent (a base of 1 or -1), is NaN (a
    negative base to a fraction), or overflowed or underflowed. Returns None
    also for a power whose exponent is a node (``x ** y``): that exponent is
    ``node.prev()[1]``.
    """
    if node.op() != "pow":
        raise ValueError(f"expected a node made by **, got one with op {node.op()!r}")
    known = _known.get(node)
    if known is not None:
        return known
    operands = node.prev()
    if len(operands) != 1:
        return None
    base = operands[0]
    exponent = _probe(node, base)
    if exponent is None:
        exponent = _from_value(node, base)
    if exponent is not None:
        _known[node] = exponent
    return exponent


def _value_bounds(node: Node, base: Node) -> tuple[float, float] | None:
    """x = a + 1e-9 and a bound on |e|, from a finite, non-zero value; else None."""
    x, v = base.data() + POW_OFFSET, node.data()
    if not (math.isfinite(x) and math.isfinite(v) and v != 0.0 and x != 0.0):
        return None
    log_x = abs(math.log(abs(x)))
    if log_x == 0.0:
        return None
    # |e ln|x|| is within float32's rounding of |ln|v||.
    return x, (abs(math.log(abs(v))) + 2.0**-23) / log_x + 1.0


def _derivative_bound(node: Node, operands: Sequence[Node]) -> list[float] | None:
    """A bound on each local derivative's size, or None where one may not be finite."""
    if not operands:
        return []
    if node.op() == "pow" and len(operands) == 1:
        bounds = _value_bounds(node, operands[0])
        if bounds is None:
            return None
        x, e_bound = bounds
        return [e_bound * abs(node.data() / x)]
    sizes = [abs(d) for d in RULES[node.op()](node, operands)]
    return sizes if all(math.isfinite(d) for d in sizes) else None


def _probe(node: Node, base: Node) -> float | None:
    """Reads the exponent by running the node's step (Note [Reading a power's exponent])."""
    bounds = _value_bounds(node, base)
    if bounds is None:
        return None
    x, e_bound = bounds
    order, operands = engine_order(node)
    sizes: list[list[float]] = []
    for n, prev in zip(order, operands):
        if n.op() and not prev:  # released operands: the undo could not reach them
            return None
        g = n.grad()
        if g != 0.0 or math.copysign(1.0, g) < 0.0:
            return None
        found = _derivative_bound(n, prev)
        if found is None:
            return None
        sizes.append(found)

    # s brings e * (a + 1e-9) ** (e - 1), about e_bound * |v / x| at most, near 1.
    largest = e_bound * abs(node.data() / x)
    s = 2.0 ** -max(-100, min(100, math.floor(math.log2(largest)))) if largest > 0 else 1.0
    if not _flow_stays_small(order, operands, sizes, 4.0 * largest * s):
        return None

    try:
        (node * Node(s)).backward()
        c1 = base.grad()
        k = f32(-3.0 * c1)
        (node * Node(s) + base * Node(k)).backward()
        r = base.grad()
    finally:
        _undo(order)
    if not (math.isfinite(c1) and math.isfinite(r)):
        return None
    b2 = f32(c1 + k)

    def gives(e: float) -> bool:
        step = e * _c_math()[2](x, f32(e - 1.0))
        return f32(0.0 + step * s) == c1 and f32(b2 + step * (2.0 * s)) == r

    derivative = (r - b2) / 2.0 / s
    # The sign of e: that of the derivative, times that of x^(e-1) for a negative
    # base (whose exponent is whole, or the value would be NaN): minus that of v.
    sign = math.copysign(1.0, derivative) * (1.0 if x > 0 else -math.copysign(1.0, node.data()))
    guesses = _roots(derivative, x, sign)
    found = sorted({e for guess in guesses for e in _neighbours(f32(guess), 8) if gives(e)})
    if len(found) > 1 and 0.0 in found and all(abs(e) < _TINY for e in found):
        # The contribution of an exponent this small rounds to 0 like that of 0
        # itself; of the exponents that fit, 0 is the one people write.
        return 0.0
    return found[0] if len(found) == 1 else None


def _roots(derivative: float, x: float, sign: float) -> list[float]:
    """Every e of ``sign`` with |e| |x| ** (e - 1) = |``derivative``|: one or two.

    For u = |e| the equation is h(u) = ln u + (sign u - 1) ln|x| - ln|d| = 0.
    h' = 1/u + sign ln|x|: h rises everywhere, or rises up to u* = -1/(sign
    ln|x|) and falls after it; each stretch where h rises or falls holds at
    most one root, found by bisection. (At a base of 0.5, both e = 1 and
    e = 2 give a derivative near 1: the probe's two readings tell them apart.)
    """
    if derivative == 0.0:
        return [0.0]
    k = sign * math.log(abs(x))
    shift = -math.log(abs(x)) - math.log(abs(derivative))

    def h(u: float) -> float:
        return math.log(u) + k * u + shift

    low, high = 2.0**-160, 2.0**130
    stretches = [(low, high)] if k >= 0.0 else [(low, -1.0 / k), (-1.0 / k, high)]
    roots = []
    for a, b in stretches:
        ha, hb = h(a), h(b)
        if (ha > 0.0) == (hb > 0.0):
            continue
        for _ in range(400):
            middle = math.sqrt(a * b) if b > 2.0 * a else (a + b) / 2.0
            if middle in (a, b):
                break
            if (h(middle) > 0.0) == (ha > 0.0):
                a = middle
            else:
                b = middle
        roots.append(sign * a)
    return roots


def _flow_stays_small(
    order: list[Node], operands: list[list[Node]], sizes: list[list[float]], seed: float
) -> bool:
    """Whether a pass from the last node, seeded with ``seed``, keeps gradients small."""
    position = {id(n): i for i, n in enumerate(order)}
    flow = [0.0] * len(order)
    flow[-1] = seed
    for i in range(len(order) - 1, -1, -1):
        if flow[i] > _SAFE_MAGNITUDE:
            return False
        for operand, size in zip(operands[i], sizes[i]):
            flow[position[id(operand)]] += size * flow[i]
    return True


def _undo(order: list[Node]) -> None:
    """Brings the gradients of ``order`` back to 0 with one pass (see the Note)."""
    terms = [n * Node(-n.grad()) for n in order if n.grad() != 0.0]
    if not terms:
        return
    while len(terms) > 1:  # a balanced sum, however many terms
        paired = [a + b for a, b in zip(terms[::2], terms[1::2])]
        terms = paired + ([terms[-1]] if len(terms) % 2 else [])
    terms[0].backward()
    if any(n.grad() != 0.0 for n in order):  # cannot happen after the checks above
        raise RuntimeError("reading a power's exponent left gradients changed")


def _neighbours(x: float, count: int) -> list[float]:
    """The float32 number x and ``count`` float32 numbers on each side of it, in order."""
    if not math.isfinite(x):
        return []
    below, above = [x], [x]
    for _ in range(count):
        below.append(_f32_next(below[-1], -1))
        above.append(_f32_next(above[-1], 1))
    return [*reversed(below[1:]), *above]


def _f32_next(x: float, direction: int) -> float:
    """The float32 number next to the float32 number ``x``, up (1) or down (-1)."""
    if x == 0.0:
        return math.copysign(_SMALLEST, direction)
    (bits,) = struct.unpack("<i", struct.pack("<f", x))
    bits += direction if x > 0.0 else -direction
    return struct.unpack("<f", struct.pack("<i", bits))[0]  # type: ignore[no-any-return]


def _from_value(node: Node, base: Node) -> float | None:
    """The exponent where exactly one float32 exponent gives the node's value."""
    bounds = _value_bounds(node, base)
    if bounds is None:
        return None
    x, v = bounds[0], node.data()
    log_x = math.log(abs(x))
    estimate = f32(math.log(abs(v)) / log_x)
    # v, rounded to float32, pins e ln|x| down to about 2^-24: near |x| = 1 that
    # leaves many exponents, which the search below would not all see.
    if 2.0**-22 / abs(log_x) > 16.0 * abs(_f32_next(estimate, 1) - estimate):
        return None
    searched = _neighbours(estimate, _SEARCH)
    found = [e for e in searched if f32(_c_math()[2](x, e)) == v]
    # One that fits at an edge of the search may have neighbours beyond it that fit too.
    if len(found) != 1 or found[0] in (searched[0], searched[-1]):
        return None
    (exponent,) = found
    if not base.op() and f32(round(exponent, _EXPONENT_DECIMALS)) != exponent:
        # A leaf's value may have changed since (an optimizer's step), and then
        # some odd exponent fits the new value: only short ones are trusted.
        return None
    return exponent + 0.0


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
    """The exponent of a power with a number cannot be known (Note [Reading a power's exponent])."""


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
            "cannot be known: the graph below it already holds gradients (a pass ran "
            "and they were not reset), or its value overflowed, underflowed or is NaN, "
            "and the value fits more than one exponent"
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
