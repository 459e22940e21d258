"""Folding function boxes: the steps of a trace as a reader sees them.

A function box (Note [Function boxes] in tovelix._boxes) is traced node by
node like any other part of the graph, and then shown as one step, at the
place of its result: its inputs' contributions are those that the nodes
inside it pass on, read from the full trace, so they are exact. On a first
pass each is the derivative times the gradient; on a later pass without
resetting, the nodes inside the box still hold gradients from the earlier
pass and pass on more, as every node does (the step then says so).

Note [When a box's contribution arrives]
~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~
The engine passes a box's contribution to input x on through the nodes
inside the box, so it reaches x at the step of one of those nodes (x's
receiver), a little after the box's result. The box's step shows it, as long
as no other step adds into x in between; otherwise (inputs that depend on one
another, or one input listed twice) it is shown where it arrives, as a
continuation of the box's step, so that every gradient's before and after
follow one another as they did in the engine.
"""

from __future__ import annotations

import bisect
from collections.abc import Mapping

from _tovelix import Node

from tovelix._boxes import FunctionBox, function_box
from tovelix._graph import title
from tovelix._rules import f32
from tovelix._step import RELEASED_NOTE, Contribution, Step, released, same_bits

__all__ = ["Event", "fold_steps"]

# What one node's step did to one operand: (the operand's place in the order,
# derivative, amount, gradient before, gradient after).
Event = tuple[int, float, float, float, float]
# An event shown in a step: the event, the operand's slot, and the place in the
# order of the step where it arrives.
_Row = tuple[int, float, float, float, float, int, int]


def fold_steps(
    order: list[Node],
    operands: list[list[Node]],
    held: list[float],
    events: list[list[Event]],
    names: Mapping[Node, str],
    expand_functions: bool,
) -> tuple[Step, ...]:
    """The steps to show, in the engine's order, with function boxes folded.

    ``order`` is the engine's order of the nodes (the steps run from its end),
    ``operands[i]`` is ``order[i].prev()``, ``held[i]`` the gradient
    ``order[i]`` held when its step ran, and ``events[i]`` what that step
    passed on. With ``expand_functions`` every node is a step of its own.
    """
    boxes: dict[int, FunctionBox] = {}
    hidden: set[int] = set()
    if not expand_functions:
        for i, node in enumerate(order):
            if id(node) in hidden:
                continue
            box = function_box(node)
            if box is not None:
                boxes[i] = box
                hidden.update(id(n) for n in box.inside)
    place = {id(node): i for i, node in enumerate(order)}
    number: dict[int, int] = {}
    for i in range(len(order) - 1, -1, -1):
        if id(order[i]) not in hidden:
            number[i] = len(number) + 1

    # Rows of each shown step, then, for each operand, where its rows arrive.
    rows: dict[int, list[_Row]] = {}
    for i in number:
        box = boxes.get(i)
        if box is None:
            rows[i] = [(*event, slot, i) for slot, event in enumerate(events[i])]
        else:
            receivers = [place[id(receiver)] for receiver in box.receivers]
            rows[i] = [
                (events[r][0][0], d, *events[r][0][2:], slot, r)
                for slot, (r, d) in enumerate(zip(receivers, box.derivatives))
            ]
    arrivals: dict[int, list[int]] = {}
    for found in rows.values():
        for row in found:
            arrivals.setdefault(row[0], []).append(row[6])
    for places in arrivals.values():
        places.sort()

    def on_time(operand: int, arrives: int, shown_at: int) -> bool:
        places = arrivals[operand]
        k = bisect.bisect_right(places, arrives)
        return k == len(places) or places[k] >= shown_at

    def label(i: int) -> str:
        return f"{title(order[i], boxes.get(i), names)} #{number[i]}"

    def contribution(row: _Row) -> Contribution:
        j, d, amount, before, after, slot, _ = row
        return Contribution(order[j], label(j), d, amount, before, after, slot)

    late: dict[int, tuple[int, _Row]] = {}
    steps: list[Step] = []
    for i in range(len(order) - 1, -1, -1):
        if i in late:  # a box's contribution arriving now
            r, row = late.pop(i)
            name = boxes[r].name
            note = (
                f"continued: {name}'s contribution to {label(row[0])} arrives only now, "
                f"passed on through the nodes inside {name}"
            )
            steps.append(
                Step(number[r], order[r], label(r), name, held[r], (contribution(row),), note)
            )
        if i not in number:
            continue
        node, box = order[i], boxes.get(i)
        note = ""
        shown = rows[i]
        if box is None:
            if released(node, operands[i]):
                note = RELEASED_NOTE
        else:
            shown = [row for row in rows[i] if on_time(row[0], row[6], i)]
            for row in rows[i]:
                if row not in shown:
                    late[row[6]] = (i, row)
            if any(not same_bits(f32(row[1] * held[i]), row[2]) for row in rows[i]):
                note = (
                    f"the nodes inside {box.name} still hold gradients from an earlier pass, "
                    "so it passes on more than derivative × gradient"
                )
        op = box.name if box is not None else node.op()
        contributions = tuple(contribution(row) for row in shown)
        steps.append(Step(number[i], node, label(i), op, held[i], contributions, note))
    return tuple(steps)
