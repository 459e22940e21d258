"""Which nodes are results of ``tovelix.functional``, and of which function.

Note [Function boxes]
~~~~~~~~~~~~~~~~~~~~~
A function of ``tovelix.functional`` is built by ``custom`` from ordinary node
arithmetic (see its docstring): about five nodes per input and four more. The
pictures and the trace show such a result as one box named for the function,
with one arrow per input carrying its local derivative, so they need to know,
for a node they meet while walking a graph, whether ``custom`` made it, from
which inputs, with which derivatives and under which name.

Inputs and derivatives can be read from the graph itself: ``custom``'s shape
is fixed and unmistakable (``function_box`` checks every node of it). The name
cannot, and a table keyed by the result's Python object would not do: that
object is not the node. When the last Python reference to ``F.tanh(z)`` goes
(as in ``(F.tanh(z) - t) ** 2``), the native node lives on inside the larger
graph, and ``prev()`` later hands out a new Python object for it, which such a
table has never seen. So the name travels inside the graph, as a number: the
constant 1 that ``custom`` subtracts its product from is made as
``Node(1.0) ** Node(k)``, exactly 1 for every k, where k is the name's number
in the table below. That table holds strings only: it never keeps a node, let
alone a graph, alive. The power's step adds only into its two private leaves,
so values and gradients are those of the plain constant, bit for bit.

This module needs nothing but ``_tovelix``: ``tovelix.viz`` imports it, and
pictures work without NumPy.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Final

from _tovelix import Node

__all__ = ["FunctionBox", "check_shown_text", "function_box", "name_tag"]

# Numbers of names: small whole numbers, exact in float32. Beyond the last
# one a name is not remembered and the box is called "custom".
_LAST_NUMBER: Final = 2**24
_GENERIC: Final = "custom"
_numbers: dict[str, int] = {_GENERIC: 1}
_names: list[str] = ["", _GENERIC]  # index = number; 0 is never handed out


def check_shown_text(text: str, what: str) -> None:
    """ValueError unless ``text`` can be written into a picture, a page or a file.

    Those hold UTF-8, which has no code for a lone surrogate ('\\ud800', a
    half of a pair that a str can hold on its own); such a name is refused
    where it is given, not when something is drawn or saved later.
    """
    try:
        text.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(
            f"{what} {text!r} holds the lone surrogate {text[error.start]!r} at index "
            f"{error.start}, which no picture, page or file can hold; give the character "
            "itself (a pair of surrogates is one character) or leave it out"
        ) from None


def name_tag(name: str) -> Node:
    """The constant 1 that carries ``name`` for ``custom`` (see Note [Function boxes])."""
    number = _numbers.get(name)
    if number is None:
        if len(_names) > _LAST_NUMBER:
            number = _numbers[_GENERIC]
        else:
            number = len(_names)
            _numbers[name] = number
            _names.append(name)
    return Node(1.0) ** Node(float(number))


@dataclass(frozen=True)
class FunctionBox:
    """A node made by ``tovelix.functional.custom``, seen as one operation.

    ``inputs`` and ``derivatives`` are the pairs given to ``custom`` (inputs
    whose value was not finite were left out there and are missing here);
    ``receivers[i]`` is the node through whose step ``inputs[i]`` receives
    its gradient; ``inside`` lists every node of the construction except the
    result and the inputs.
    """

    name: str
    inputs: tuple[Node, ...]
    derivatives: tuple[float, ...]
    receivers: tuple[Node, ...]
    inside: tuple[Node, ...]


class _NotABox(Exception):
    """Raised inside function_box where the graph departs from custom's shape."""


def _operands(node: Node, op: str, count: int) -> list[Node]:
    if node.op() != op:
        raise _NotABox
    prev = node.prev()
    if len(prev) != count:
        raise _NotABox
    return prev


def _leaf(node: Node, value: float | None = None) -> Node:
    if node.op() != "" or node.prev() or (value is not None and node.data() != value):
        raise _NotABox
    return node


def function_box(node: Node) -> FunctionBox | None:
    """The function box whose result is ``node``, or None for any other node.

    Only this engine's nodes are results of ``tovelix.functional``: a node of
    another engine (tovelix._foreign) never is.
    """
    if not isinstance(node, Node):
        return None
    try:
        return _match(node)
    except _NotABox:
        return None


def _match(node: Node) -> FunctionBox:
    # node = c + neg(tag + neg(product)), c the value, tag = Node(1.0) ** Node(k)
    value, minus = _operands(node, "+", 2)
    _leaf(value)
    (inner,) = _operands(minus, "neg", 1)
    tag, negated = _operands(inner, "+", 2)
    one, number = (_leaf(n) for n in _operands(tag, "pow", 2))
    _leaf(one, 1.0)
    k = number.data()
    if not (k.is_integer() and 0 < k < len(_names)):
        raise _NotABox
    (product,) = _operands(negated, "neg", 1)
    inside = [value, minus, inner, tag, one, number, negated]

    # The product of the factors one ** d, multiplied pairwise, left to right.
    factors: list[Node] = []
    pending = [product]
    while pending:
        factor = pending.pop()
        if factor.op() == "*":
            pending.extend(reversed(_operands(factor, "*", 2)))
            inside.append(factor)
        else:
            factors.append(factor)

    inputs: list[Node] = []
    derivatives: list[float] = []
    receivers: list[Node] = []
    for factor in factors:
        # factor = ones ** Node(d), ones = (x + neg(Node(x))) + 1.0
        ones, slope = _operands(factor, "pow", 2)
        difference, plus_one = _operands(ones, "+", 2)
        x, back = _operands(difference, "+", 2)
        (copy,) = _operands(back, "neg", 1)
        _leaf(slope), _leaf(plus_one, 1.0), _leaf(copy)
        inputs.append(x)
        derivatives.append(slope.data())
        receivers.append(difference)
        inside += [factor, ones, slope, plus_one, difference, back, copy]
    return FunctionBox(
        name=_names[int(k)],
        inputs=tuple(inputs),
        derivatives=tuple(derivatives),
        receivers=tuple(receivers),
        inside=tuple(inside),
    )
