"""Checking any engine's backward pass against the chain rule: ``tovelix.check``.

Note [How a pass is checked]
~~~~~~~~~~~~~~~~~~~~~~~~~~~~
``check(loss)`` grades the backward pass of an engine, this one's or one
written in Python by a student, node by node:

1. It reads the graph behind ``loss`` through a ``Reader``
   (tovelix.nodelike) and orders it as a backward pass handles it:
   depth-first from ``loss``, each node after its operands; the pass runs in
   the reverse of that order, and nodes are numbered in it (``loss`` is #1).
2. It works out every node's local derivative by each operand from the
   values, with this engine's rules (tovelix._rules) for the operations it
   has, and a few more for operations small engines often have (``relu``,
   ``tanh``, ``exp``, ``log``, ``sigmoid``, ``-``, ``/``); ``rules`` adds
   others. An operation it has no rule for stops the check here, before the
   pass runs, as does anything else that cannot be read.
3. It reads every gradient, runs the engine's backward pass from ``loss``
   and reads them again.
4. In the order of the pass it compares each node's gradient with what the
   chain rule says it should be, given the gradients the engine left in the
   nodes that use it: what the node held before the pass plus, for each use,
   the user's gradient (what arrived there) times the local derivative. That
   of ``loss`` itself should be 1. The first node that differs is reported
   with every use, and a hint at the likely fault.

Each node is measured against its users' gradients as the engine left them,
which were checked before it, so a faulty step shows at the first operand
it feeds, not as wrong gradients all the way down.

Gradients are compared in proportion to their size: they agree when they
differ by at most ``rtol`` times the sum of the sizes of what went into them
(float32 engines round every step; float64 ones add in another order).
"""

from __future__ import annotations

import math
import re
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Final

from _tovelix import Node

from tovelix._rules import RULES, ExponentUnknownError, local_derivatives
from tovelix.nodelike import Reader

__all__ = ["CheckError", "CheckResult", "Use", "check"]

# Gradients agree when they differ by at most this much of their size: a float32
# engine's steps each round by up to 6e-8, and a node's gradient is a sum of many.
DEFAULT_RTOL: Final = 1e-5


class CheckError(ValueError):
    """The pass cannot be checked; the engine's backward pass was not run."""


# ---- the rules ------------------------------------------------------------------------


class _Values:
    """A node of another engine as this engine's rules read one (``data()``,
    ``op()``, ``prev()``), so that they give its local derivatives."""

    __slots__ = ("_value", "_op", "_prev")

    def __init__(self, value: float, op: str = "", prev: Sequence[_Values] = ()) -> None:
        self._value, self._op, self._prev = value, op, list(prev)

    def data(self) -> float:
        return self._value

    def op(self) -> str:
        return self._op

    def prev(self) -> list[_Values]:
        return self._prev


def _by_this_engine(op: str) -> ValueRule:
    rule = RULES[op]

    def by_rule(value: float, operands: Sequence[float]) -> list[float]:
        prev = [_Values(v) for v in operands]
        return rule(_Values(value, op, prev), prev)  # type: ignore[arg-type]

    return by_rule


def _sub(value: float, operands: Sequence[float]) -> list[float]:
    return [1.0, -1.0] if len(operands) == 2 else [-1.0]


def _div(value: float, operands: Sequence[float]) -> list[float]:
    a, b = operands
    return [1.0 / b, -a / (b * b)]


def _relu(value: float, operands: Sequence[float]) -> list[float]:
    return [1.0 if value > 0.0 else 0.0]


def _tanh(value: float, operands: Sequence[float]) -> list[float]:
    return [1.0 - value * value]


def _exp(value: float, operands: Sequence[float]) -> list[float]:
    return [value]


def _log(value: float, operands: Sequence[float]) -> list[float]:
    return [1.0 / operands[0]]


def _sigmoid(value: float, operands: Sequence[float]) -> list[float]:
    return [value * (1.0 - value)]


def _power(base: float, exponent: float) -> list[float]:
    """The derivative of base ** exponent by the base, for a number exponent.

    This engine's rule reads the exponent back from float32 values; here it
    is known (from the label or the values) and the arithmetic is Python's.
    """
    try:
        return [exponent * math.pow(base, exponent - 1.0)]
    except ValueError:  # a negative base to a fraction
        return [math.nan]
    except ZeroDivisionError:  # 0 to a negative power
        return [math.copysign(math.inf, exponent)]


# A rule on numbers: the node's value and its operands' values give the local
# derivative by each operand.
ValueRule = Callable[[float, Sequence[float]], list[float]]

# This engine's rules (tovelix._rules) for its own operations, and more for
# operations that small engines often have.
_RULES: Final[dict[str, ValueRule]] = {
    **{op: _by_this_engine(op) for op in RULES},
    "-": _sub,
    "/": _div,
    "relu": _relu,
    "tanh": _tanh,
    "exp": _exp,
    "log": _log,
    "sigmoid": _sigmoid,
}

# How engines spell each operation, in lower case without spaces or underscores.
_SPELLINGS: Final = {
    "+": "+",
    "add": "+",
    "*": "*",
    "mul": "*",
    "neg": "neg",
    "-": "-",
    "sub": "-",
    "/": "/",
    "div": "/",
    "**": "pow",
    "^": "pow",
    "pow": "pow",
    "leakyrelu": "LeakyReLU",
    "relu": "relu",
    "tanh": "tanh",
    "exp": "exp",
    "log": "log",
    "sigmoid": "sigmoid",
}

# Operations of two operands whose order matters, and how each makes its value.
_ORDERED_PAIRS: Final[dict[str, Callable[[float, float], float]]] = {
    "-": lambda a, b: a - b,
    "/": lambda a, b: a / b,
    "pow": math.pow,
}
_PAIRS: Final = {"+", "*", *_ORDERED_PAIRS}

# A power written with its exponent: "**2", "** -1", "^0.5", "pow(3)".
_POWER_LABEL: Final = re.compile(
    r"^(?:\*\*|\^|pow)\s*\(?\s*([-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)\s*\)?$"
)

# Exponents are read from values with at most this many decimal places.
_EXPONENT_DECIMALS: Final = 4

StudentRule = Callable[[float, Sequence[float]], Sequence[float]]


def _canonical(label: str) -> str | None:
    return _SPELLINGS.get(label.strip().lower().replace(" ", "").replace("_", ""))


def _exponent_from_values(base: float, value: float) -> float | None:
    """The exponent e with base ** e == value, with at most 4 decimals; None if none."""
    a, v = abs(base), abs(value)
    if not (0.0 < a < math.inf and 0.0 < v < math.inf) or math.log(a) == 0.0:
        return None
    estimate = math.log(v) / math.log(a)
    for places in range(_EXPONENT_DECIMALS + 1):
        e = round(estimate, places) + 0.0
        try:
            power = math.pow(base, e)
        except (ValueError, OverflowError):
            continue
        if math.isclose(power, value, rel_tol=1e-6):
            return e
    return None


class _Node:
    """What the check knows about one node of the graph, by its place in the order."""

    __slots__ = ("node", "label", "op", "value", "operands", "derivatives")

    def __init__(self, node: Any, op: str, value: float) -> None:
        self.node = node
        self.op = op
        self.value = value
        self.label = ""
        self.operands: list[int] = []
        self.derivatives: list[float] = []


def _where(item: _Node) -> str:
    return f"{item.label} ({item.op or 'leaf'}, value {item.value:.6g})"


def foreign_derivatives(
    item: _Node, values: list[float], ordered: bool, rules: Mapping[str, StudentRule]
) -> tuple[list[float], list[int]]:
    """The local derivatives of a node of another engine, and for each the place of
    its operand among those read: an operand used twice but kept once in a set
    stands for both, and two kept in a set are put in order by the values."""
    label = item.op
    places = list(range(len(values)))
    if label in rules:
        found = [float(d) for d in rules[label](item.value, list(values))]
        if len(found) != len(values):
            raise CheckError(
                f"the rule given for {label!r} gave {len(found)} derivatives for "
                f"{_where(item)}, which has {len(values)} operands"
            )
        return found, places
    exponent: float | None = None
    power = _POWER_LABEL.match(label.strip())
    if power is not None:
        op, exponent = "pow", float(power.group(1))
    else:
        op_found = _canonical(label)
        if op_found is None:
            known = ", ".join(sorted({*_SPELLINGS, "**k"}))
            raise CheckError(
                f"no rule for the operation {label!r} of {_where(item)}; the rules known are "
                f"for {known}; give one with rules={{{label!r}: lambda value, operands: [...]}} "
                "(the derivative by each operand)"
            )
        op = op_found
    if not ordered and len(values) == 1 and op in _PAIRS:
        if not (op in {"-", "pow"} and _single_operand_fits(op, item.value, values[0])):
            places = [0, 0]
    elif not ordered and len(values) == 2 and op in _ORDERED_PAIRS:
        places = _in_order(op, item, values)
    values = [values[k] for k in places]
    if op == "pow" and len(values) == 1 and exponent is None:
        exponent = _exponent_from_values(values[0], item.value)
        if exponent is None:
            raise CheckError(
                f"cannot tell the exponent of {_where(item)} from its values; write it into "
                "the operation's label, such as '**3', or give a rule for it with rules="
            )
    if op == "neg" or (op == "-" and len(values) == 1):
        op = "neg"
    if exponent is not None:
        if len(values) != 1:
            raise CheckError(
                f"{_where(item)} has {len(values)} operands; a power of a number has 1"
            )
        return _power(values[0], exponent), places
    try:
        return _RULES[op](item.value, values), places
    except (ValueError, TypeError):
        raise CheckError(
            f"{_where(item)} has {len(values)} operand(s), which its operation does not take"
        ) from None
    except ZeroDivisionError:
        raise CheckError(f"the local derivatives of {_where(item)} divide by zero") from None


def _single_operand_fits(op: str, value: float, operand: float) -> bool:
    """Whether ``op`` of one operand (a negation, a power with a number) made ``value``."""
    if op == "-":
        return math.isclose(value, -operand, rel_tol=1e-6)
    return True  # a power with one operand has a number exponent


def _in_order(op: str, item: _Node, values: list[float]) -> list[int]:
    """The places of two operands that came in a set, in the order that makes the
    node's value."""
    make = _ORDERED_PAIRS[op]
    fits = []
    for pair in (values, values[::-1]):
        try:
            fits.append(math.isclose(make(*pair), item.value, rel_tol=1e-6))
        except (ArithmeticError, ValueError, TypeError):
            fits.append(False)
    if fits == [True, False]:
        return [0, 1]
    if fits == [False, True]:
        return [1, 0]
    raise CheckError(
        f"the operands of {_where(item)} come in a set, and their values do not tell which "
        "comes first; keep them in a tuple or list, in order"
    )


# ---- the result ------------------------------------------------------------------------


@dataclass(frozen=True)
class Use:
    """One use of the reported node by a node made from it.

    ``arrived`` is the gradient the engine left in ``user``, ``derivative``
    the local derivative of ``user`` by the node, and ``passed_on`` their
    product: what ``user``'s step should have passed on to the node.
    """

    user: Any
    label: str
    op: str
    arrived: float
    derivative: float
    passed_on: float


@dataclass(frozen=True)
class CheckResult:
    """The outcome of ``check``: true when every gradient agreed with the chain rule.

    When one did not, ``node`` is the first such node in the order of the
    pass (``label`` names it), ``actual`` its gradient after the pass,
    ``expected`` the chain rule's, ``before`` what it held before the pass,
    ``uses`` every use of it and ``hint`` the likely fault. ``print`` shows
    the report.
    """

    checked: int
    rtol: float
    node: Any = None
    label: str = ""
    actual: float = 0.0
    expected: float = 0.0
    before: float = 0.0
    uses: tuple[Use, ...] = ()
    hint: str = ""

    @property
    def passed(self) -> bool:
        return self.node is None

    def __bool__(self) -> bool:
        return self.passed

    def __repr__(self) -> str:
        if self.passed:
            return f"<CheckResult: passed, {self.checked} gradients agree>"
        return f"<CheckResult: failed at {self.label}; print() it for the report>"

    def __str__(self) -> str:
        if self.passed:
            return (
                f"check passed: all {self.checked} gradients agree with the chain rule "
                f"(within {self.rtol:g} of their size)."
            )
        lines = [
            f"check failed at {self.label}, the first node whose gradient is wrong "
            f"({self.checked - 1} before it in the pass agree).",
            f"  It holds {_num(self.actual)} after backward(); the chain rule gives "
            f"{_num(self.expected)}:",
        ]
        if not self.uses:
            lines.append("  the pass starts from it, so its gradient should be set to 1.")
        for use in self.uses:
            lines.append(
                f"  from {use.label}: arrived {_num(use.arrived)} × local derivative "
                f"{_num(use.derivative)} = {_num(use.passed_on)} to pass on"
            )
        if self.before != 0.0:
            lines.append(f"  plus the {_num(self.before)} it held before the pass")
        lines.append(f"Hint: {self.hint}")
        return "\n".join(lines)


def _num(x: float) -> str:
    return f"{x:.6g}"


def gradients_agree(actual: float, expected: float, size: float, rtol: float) -> bool:
    """Whether two gradients agree within ``rtol`` of ``size`` (what went into them)."""
    if math.isnan(actual) or math.isnan(expected):
        return math.isnan(actual) and math.isnan(expected)
    if math.isinf(actual) or math.isinf(expected):
        return actual == expected
    return abs(actual - expected) <= rtol * max(size, abs(expected))


def _hint(start: bool, actual: float, before: float, uses: list[Use], rtol: float) -> str:
    if start:
        return (
            "a backward pass starts by setting the gradient of the node it starts from to 1 "
            "(d loss / d loss)."
        )
    got = actual - before
    scale = sum(abs(u.passed_on) for u in uses)
    ops = sorted({u.op for u in uses})
    steps = " and ".join(f"'{op}'" for op in ops)
    if gradients_agree(got, 0.0, scale, rtol):
        return (
            f"nothing arrived: the step of {steps} passes nothing to this operand, or it ran "
            "before its own gradient had arrived (a node's step must run after those of "
            "every node made from it: in reverse topological order)."
        )
    if len(uses) > 1:
        for use in uses:
            if gradients_agree(got, use.passed_on, abs(use.passed_on), rtol):
                return (
                    f"only the contribution from {use.label} is there, of the {len(uses)} uses: "
                    "a step sets the gradient (grad = ...) where it should add to it "
                    "(grad += ...), so each use overwrites the one before."
                )
    if len(uses) == 1 and uses[0].arrived != 0.0:
        use = uses[0]
        implied = got / use.arrived
        return (
            f"the step of '{use.op}' ({use.label}) passed on {_num(got)}, as if the local "
            f"derivative by this operand were {_num(implied)} instead of "
            f"{_num(use.derivative)}: its derivative is wrong, or the step ran before all of "
            f"{use.label}'s gradient had arrived."
        )
    return (
        f"the steps of {steps} pass on the wrong amounts to this operand: compare each "
        "contribution above with what the engine adds."
    )


# ---- the check ---------------------------------------------------------------------------


def check(
    loss: Any,
    *,
    read: Reader | None = None,
    rules: Mapping[str, StudentRule] | None = None,
    names: Mapping[Any, str] | None = None,
    rtol: float = DEFAULT_RTOL,
) -> CheckResult:
    """Runs the backward pass from ``loss`` and checks every gradient with the chain rule.

    ``loss`` is a node of any engine: this one's, or one written in Python
    whose nodes hold a value, a gradient, operands and an operation label
    under common names (``data``, ``grad``, ``_prev``, ``_op`` and the like,
    as attributes or methods); ``read`` says which names where they differ
    (a ``tovelix.nodelike.Reader``). ``rules`` gives local derivatives for
    operations not known here: ``{"cube": lambda value, operands: [3 *
    operands[0] ** 2]}``, a derivative for each operand. ``names`` names
    nodes in the report (a node's ``label`` attribute, if it has a non-empty
    one, names it otherwise).

    Returns a ``CheckResult``, true when every gradient agreed; otherwise it
    names the first node whose gradient is wrong, what arrived from each use
    of it, the local derivative and what should have been passed on (Note
    [How a pass is checked]). Raises CheckError, without running the pass,
    when the graph cannot be checked.
    """
    if not (isinstance(rtol, float | int) and not isinstance(rtol, bool) and 0 <= rtol < 1):
        raise ValueError(f"rtol must be a number from 0 up to 1, got {rtol!r}")
    if rules is not None and not isinstance(rules, Mapping):
        raise TypeError(f"rules must map operation labels to functions; got {rules!r}")
    if read is not None and not isinstance(read, Reader):
        raise TypeError(f"read must be a tovelix.nodelike.Reader; got {type(read).__name__}")
    reader = (read or Reader()).resolve(loss)
    native = isinstance(loss, Node)
    given = {id(node): name for node, name in (names or {}).items()}

    items, operand_nodes = _ordered_graph(loss, reader)
    place = {id(item.node): i for i, item in enumerate(items)}
    count = len(items)
    for i, item in enumerate(items):
        number = count - i
        name = given.get(id(item.node))
        if name is None and not native:
            own = getattr(item.node, "label", None)
            name = own if isinstance(own, str) and own else None
        item.label = f"{name or item.op or 'leaf'} #{number}"
    for i, item in enumerate(items):
        operands, ordered = operand_nodes[i]
        if not operands:
            continue
        found = [place[id(node)] for node in operands]
        item.operands = found
        if native:
            try:
                item.derivatives = local_derivatives(item.node, list(operands))
            except ExponentUnknownError as error:
                raise CheckError(f"cannot check this pass: {error}") from None
            continue
        values = [items[j].value for j in found]
        item.derivatives, places = foreign_derivatives(item, values, ordered, rules or {})
        item.operands = [found[k] for k in places]

    before = [reader.grad(item.node) for item in items]
    reader.backward(loss)
    after = [reader.grad(item.node) for item in items]

    uses: list[list[tuple[int, float]]] = [[] for _ in items]
    for i, item in enumerate(items):
        for j, d in zip(item.operands, item.derivatives):
            uses[j].append((i, d))
    rtol = float(rtol)
    for j in range(count - 1, -1, -1):
        start = j == count - 1
        arrivals = [
            Use(items[i].node, items[i].label, items[i].op, after[i], d, d * after[i])
            for i, d in sorted(uses[j], reverse=True)
        ]
        expected = 1.0 if start else before[j] + sum(u.passed_on for u in arrivals)
        size = abs(before[j]) + sum(abs(u.passed_on) for u in arrivals)
        if not gradients_agree(after[j], expected, size, rtol):
            return CheckResult(
                checked=count - j,
                rtol=rtol,
                node=items[j].node,
                label=_where(items[j]),
                actual=after[j],
                expected=expected,
                before=0.0 if start else before[j],
                uses=tuple(arrivals),
                hint=_hint(start, after[j], before[j], arrivals, rtol),
            )
    return CheckResult(checked=count, rtol=rtol)


def _ordered_graph(
    start: Any, reader: Reader
) -> tuple[list[_Node], list[tuple[tuple[Any, ...], bool]]]:
    """The nodes in the order of a backward pass, reversed, with each one's operands.

    Depth-first post-order with an explicit stack, so deep graphs work: each
    node after its operands, entered at its first occurrence. Nodes are told
    apart by identity; the list keeps every object alive.
    """
    items: list[_Node] = []
    operands: list[tuple[tuple[Any, ...], bool]] = []
    entered: set[int] = {id(start)}
    keep: list[Any] = [start]
    first = reader.operands(start)
    stack: list[tuple[Any, tuple[Any, ...], bool, int]] = [(start, first.nodes, first.ordered, 0)]
    while stack:
        node, prev, ordered, k = stack[-1]
        while k < len(prev) and id(prev[k]) in entered:
            k += 1
        if k < len(prev):
            stack[-1] = (node, prev, ordered, k + 1)
            operand = prev[k]
            entered.add(id(operand))
            keep.append(operand)
            found = reader.operands(operand)
            stack.append((operand, found.nodes, found.ordered, 0))
        else:
            stack.pop()
            items.append(_Node(node, reader.op(node) if prev else "", reader.value(node)))
            operands.append((prev, ordered))
    return items, operands
