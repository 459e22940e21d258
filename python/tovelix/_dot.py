"""A walked graph written in Graphviz's DOT language.

``dot_text`` writes the boxes and arrows of a ``GraphWalk`` (tovelix._graph):
one box per node with its title, value and gradient, one arrow per edge with
its label. ``tovelix.viz`` draws that text as it is; the trace's stepper
(tovelix._stepper) gives every box and arrow an id that its script finds.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Final, Literal

from _tovelix import Node

from tovelix._graph import (
    GraphWalk,
    check_flag,
    edge_derivatives,
    edge_roles,
    expanded_note,
    number,
    shown_title,
)

__all__ = ["RANKDIRS", "Rankdir", "check_rankdir", "dot_text", "edge_labels"]

Rankdir = Literal["LR", "TB", "RL", "BT"]
RANKDIRS: Final[tuple[Rankdir, ...]] = ("LR", "TB", "RL", "BT")


def check_rankdir(rankdir: object) -> None:
    # It is written into the DOT text as it is: only the four directions pass.
    if not isinstance(rankdir, str) or rankdir not in RANKDIRS:
        raise ValueError(f"rankdir must be one of {', '.join(RANKDIRS)}, got {rankdir!r}")


def _quote(text: str) -> str:
    # DOT strings: backslash and double quote need escaping; a newline inside a
    # label is written as the two characters backslash and n.
    escaped = text.replace("\\", "\\\\").replace('"', '\\"')
    return '"' + escaped.replace("\n", "\\n") + '"'


def edge_labels(graph: GraphWalk, derivatives: bool | None) -> list[str | None]:
    """Each arrow's label: its role (``base``, ``exponent``) and its derivative.

    Derivatives are on every arrow with ``derivatives`` true, on none with it
    false; by default (None) on the arrows into function boxes, whose
    derivative is what the box is made of, and on every arrow once a pass has
    run from the drawn node (``backward()`` set its gradient to 1; before any
    pass it is 0).
    """
    check_flag(derivatives, "derivatives", none_too=True)
    roles = edge_roles(graph)
    if derivatives is False:
        return roles
    every = derivatives or graph.nodes[0].grad() != 0.0
    labels: list[str | None] = []
    for (_, result), role, derivative in zip(graph.edges, roles, edge_derivatives(graph)):
        if not every and result not in graph.boxes:
            labels.append(role)
            continue
        text = "?" if derivative is None else number(derivative)
        labels.append(text if role is None else f"{role} {text}")
    return labels


def dot_text(
    graph: GraphWalk,
    names: Mapping[Node, str],
    max_nodes: int | None,
    rankdir: Rankdir,
    labels: Sequence[str | None],
    id_prefix: str | None = None,
    steps: Mapping[int, int] | None = None,
    gradients: Mapping[int, str] | None = None,
) -> str:
    """The DOT text of a walked graph, ``labels`` on its arrows (None: no label).

    With an ``id_prefix`` p, box i gets the id ``p-n<i>``, its gradient line
    the text ``grad ·`` or ``gradients[i]`` (the stepper's script fills it
    in; the widest text it will hold keeps the box wide enough), and the
    arrow of edge k the id ``p-e<k>``; ``steps`` maps box i to the number of
    its step, written after its title as ``#3`` (see Note [The stepper] in
    tovelix._stepper).
    """
    steps = steps or {}
    gradients = gradients or {}
    lines = [
        "digraph tovelix {",
        f"  rankdir={rankdir};",
        '  node [shape=box, style="rounded", fontname="Helvetica", fontsize=11];',
        '  edge [color="#555555", arrowsize=0.7, fontname="Helvetica", fontsize=9, '
        'fontcolor="#1f5fa8"];',
    ]
    for i, node in enumerate(graph.nodes):
        gradient = f"grad {number(node.grad())}"
        if id_prefix is not None:
            gradient = gradients.get(i, "grad ·")
        head = shown_title(graph, i, names)
        if i in steps:
            head += f" #{steps[i]}"
        label = f"{head}\ndata {number(node.data())}\n{gradient}"
        attributes = [f"label={_quote(label)}"]
        if id_prefix is not None:
            attributes.append(f"id={_quote(f'{id_prefix}-n{i}')}")
        if i == 0:
            attributes.append("peripheries=2")
        if not node.op():
            attributes.append('style="rounded,filled"')
            attributes.append('fillcolor="#eef3fb"')
        elif i in graph.boxes:
            attributes.append('style="rounded,filled"')
            attributes.append('fillcolor="#fdf3e1"')
        lines.append(f"  n{i} [{', '.join(attributes)}];")
    for k, ((operand, result), text) in enumerate(zip(graph.edges, labels)):
        attributes = [] if text is None else [f"label={_quote(text)}"]
        if id_prefix is not None:
            attributes.append(f"id={_quote(f'{id_prefix}-e{k}')}")
        extra = f" [{', '.join(attributes)}]" if attributes else ""
        lines.append(f"  n{operand} -> n{result}{extra};")
    if graph.expanded:
        lines.append(
            f"  expanded [label={_quote(expanded_note(graph))}, shape=note, style=dashed, "
            'fontcolor="#555555"];'
        )
    if graph.omitted:
        noun = "node" if graph.omitted == 1 else "nodes"
        note = f"{graph.omitted} more {noun} not shown\n(max_nodes={max_nodes})"
        lines.append(
            f'  omitted [label={_quote(note)}, shape=note, style=dashed, fontcolor="#555555"];'
        )
        for result in graph.cut:
            lines.append(f"  omitted -> n{result} [style=dashed];")
    lines.append("}")
    return "\n".join(lines) + "\n"
