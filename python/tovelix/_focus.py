"""The stepper's focus view: the node being handled and its neighbours, at every step.

Note [The focus view]
~~~~~~~~~~~~~~~~~~~~~
A picture of the whole graph teaches while it fits on a screen; a training
step's graph (tens of thousands of nodes) does not. The focus view draws,
for the step shown, only the node being handled, its operands (left, with
the derivative along each arrow and what the step passes along it) and its
consumers (right, the steps that passed it gradient earlier), each box sized
to its own text. The page's script draws it afresh at every step from a
compact table of the steps (``focus_data``: each step's node and, for each
operand, the local derivative), so its cost does not grow with the graph.
Everything else (the gradient each step holds and passes, which steps pass
into a node, the gradient of a box at any step and the running sum it is
made of) the script works out in one pass when the page loads, with the
engine's float32 arithmetic, so that the quiz compares an answer with the
engine's own number. On the demo network's loss (66,514 steps) the page is
3 MB; in headless Chromium its script has run 0.4 to 0.7 s after the page was
asked for, and a step takes 15 to 40 ms.

A neuron (the sum ``b + w0 * x0 + w1 * x1 + ...`` that ``LeakyReLU`` ends) is
one box: its name (from the bias's name, ``L1.N3``, where the network named
its parameters) and its rows, the bias and one ``w * x`` per input. Every
node of the neuron is still a step of its own; the row being handled is
marked in the box.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence

from _tovelix import Node

from tovelix._rules import f32, in_double
from tovelix._step import Step

__all__ = ["focus_data"]


class _Neurons:
    """The neurons of a graph, found from the LeakyReLU nodes that end them."""

    def __init__(self, names: Mapping[Node, str]) -> None:
        self.names = names
        self.boxes: list[tuple[str, Node]] = []  # (name, result)

    def find(self, result: Node) -> None:
        """Takes ``result`` as a neuron's if it ends b + w0 * x0 + w1 * x1 + ..."""
        if result.op() != "LeakyReLU":
            return
        (node,) = result.prev()
        terms = 0
        while node.op() == "+":
            left, right = node.prev()
            if right.op() != "*" or len(right.prev()) != 2:
                return
            weight = right.prev()[0]
            if weight.op() != "" or weight.prev():
                return
            terms += 1
            node = left
        if node.op() != "" or not terms:
            return  # the chain must start at the bias, a leaf
        name = self.names.get(node, "")  # the bias's: L1.N3.b
        self.boxes.append((name[:-2] if name.endswith(".b") else "neuron", result))


def focus_data(
    start: Node, steps: Sequence[Step], names: Mapping[Node, str], *, exact: bool = False
) -> tuple[dict[str, object], dict[int, int]]:
    """The table of steps that the focus view is drawn from (Note [The focus view]).

    Also the place of each node (by id) in that table's nodes. The table is
    kept small, so that a training step's trace loads at once:

    - ``titles``: the distinct titles; ``title[i]``: node i's, by place in
      ``titles``, to which the script adds the tag of node i's step;
    - ``values``: each node's value; ``initial``: the gradients that were
      not 0 before the pass, by node;
    - ``steps``: each step as ``[node, contributions]``, followed by its note
      and its number where the number is not one more than the step's before
      (a box's contribution that arrives late is a step of its own with the
      box's number). A contribution is the operand's place where its local
      derivative is 1, else ``[operand, derivative]``, and ``[operand,
      derivative, amount]`` where the amount is not derivative × gradient
      rounded to float32 (the first pass of a function box's inside, or a
      power with a number, whose step adds in double precision: ``double``
      lists those steps). The script works out every gradient from these,
      with the engine's float32 arithmetic (``Math.fround``).

    With ``exact`` (another engine's steps, computed in Python's floats) the
    numbers are written in full and ``exact`` tells the script to compute
    in double precision throughout.
    """
    # float32 numbers need nine digits to read back as themselves; doubles all of repr's.
    write = _json if exact else _float32
    index: dict[int, int] = {}
    title_of: dict[str, int] = {}
    titles: list[str] = []
    title: list[int] = []
    values: list[float | str] = []  # as shown: four digits
    initial: dict[int, float | str] = {}
    neurons = _Neurons(names)
    for step in steps:
        neurons.find(step.node)

    def node_index(node: Node, label: str) -> int:
        i = index.get(id(node))
        if i is None:
            i = index[id(node)] = len(values)
            base = label.rsplit(" #", 1)[0]
            t = title_of.get(base)
            if t is None:
                t = title_of[base] = len(titles)
                titles.append(base)
            title.append(t)
            values.append(_json(float(f"{node.data():.4g}")))
        return i

    table_steps: list[list[object]] = []
    double: list[int] = []
    received: set[int] = set()
    number = 0
    for position, step in enumerate(steps, 1):
        i = node_index(step.node, step.label)
        g = step.gradient
        is_double = exact or (in_double(step.node, step.node.prev()) if step.op == "pow" else False)
        if is_double and not exact:
            double.append(position)
        contributions: list[object] = []
        for c in step.contributions:
            j = node_index(c.operand, c.label)
            if j not in received:
                received.add(j)
                if c.before != 0.0:
                    initial[j] = write(c.before)
            d = _json(c.derivative) if is_double else _float32(c.derivative)
            plain = c.amount == (c.derivative * g if is_double else f32(c.derivative * g))
            if not plain:
                contributions.append([j, d, write(c.amount)])
            elif c.derivative == 1.0:
                contributions.append(j)
            else:
                contributions.append([j, d])
        row: list[object] = [i, contributions]
        note = step.note  # a step that passes nothing and says nothing is a leaf's
        if step.number != number + 1:
            row += [note, step.number]
        elif note:
            row.append(note)
        number = step.number
        table_steps.append(row)

    table = {
        "titles": titles,
        "title": title,
        "values": values,
        "initial": initial,
        # Each neuron's name and result; the script finds the rest from the steps.
        "neurons": [[name, index[id(result)]] for name, result in neurons.boxes],
        "steps": table_steps,
        "double": double,
        "exact": exact,
    }
    return table, index


def _json(x: float) -> float | str:
    """``x`` for JSON, which has no NaN or infinities: those as the text JavaScript's
    ``Number`` reads as them."""
    return x if math.isfinite(x) else repr(x).replace("inf", "Infinity").replace("nan", "NaN")


def _float32(x: float) -> float | str:
    """The float32 number ``x`` for JSON, short: nine digits read back as it in float32."""
    return _json(float(f"{x:.9g}"))
