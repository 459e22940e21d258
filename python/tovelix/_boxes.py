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

__all__ = ["FunctionBox", "function_box", "name_tag"]

# Numbers of names: small whole numbers, exact in float32. Beyond the last
# one a name is not remembered and the box is called "custom".
_LAST_NUMBER: Final = 2**24
_GENERIC: Final = "custom"
_numbers: dict[str, int] = {_GENERIC: 1}
_names: list[str] = ["", _GENERIC]  # index = number; 0 is never handed out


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


def _operands(node: Node, op: str, count: int) -> list[Node] | None:
    if node.op() != op:
        return None
    prev = node.prev()
    return prev if len(prev) == count else None


def _leaf(node: Node) -> bool:
    return node.op() == "" and not node.prev()


def function_box(node: Node) -> FunctionBox | None:
    """The function box whose result is ``node``, or None for any other node."""
    # node = c + neg(tag + neg(product)), c the value
    top = _operands(node, "+", 2)
    if top is None or not _leaf(top[0]):
        return None
    minus = _operands(top[1], "neg", 1)
    inner = None if minus is None else _operands(minus[0], "+", 2)
    if inner is None:
        return None
    tag = _operands(inner[0], "pow", 2)
    negated = _operands(inner[1], "neg", 1)
    if tag is None or negated is None or not (_leaf(tag[0]) and _leaf(tag[1])):
        return None
    number = tag[1].data()
    if tag[0].data() != 1.0 or not (number.is_integer() and 0 < number < len(_names)):
        return None
    inside = [top[0], top[1], minus[0], inner[0], *tag, inner[1], negated[0]]

    # The product of the factors one ** d, multiplied pairwise.
    factors: list[Node] = []
    pending = [negated[0]]
    while pending:
        product = pending.pop()
        if product.op() == "*":
            pair = product.prev()
            if len(pair) != 2:
                return None
            pending.extend(reversed(pair))
            inside.append(product)
        elif product.op() == "pow":
            factors.append(product)
        else:
            return None

    inputs: list[Node] = []
    derivatives: list[float] = []
    receivers: list[Node] = []
    for factor in factors:
        # one ** d, one = (x + neg(Node(x))) + 1.0
        power = _operands(factor, "pow", 2)
        one = None if power is None else _operands(power[0], "+", 2)
        if one is None or not (_leaf(power[1]) and _leaf(one[1]) and one[1].data() == 1.0):
            return None
        difference = _operands(one[0], "+", 2)
        back = None if difference is None else _operands(difference[1], "neg", 1)
        if back is None or not _leaf(back[0]):
            return None
        inputs.append(difference[0])
        derivatives.append(power[1].data())
        receivers.append(one[0])
        inside += [factor, power[0], power[1], one[1], one[0], difference[1], back[0]]
    if not inputs:
        return None
    return FunctionBox(
        name=_names[int(number)],
        inputs=tuple(inputs),
        derivatives=tuple(derivatives),
        receivers=tuple(receivers),
        inside=tuple(inside),
    )
