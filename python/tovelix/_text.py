"""A walked graph as indented text, for where no picture can be drawn.

The starting node comes first; below each node, indented, come its operands,
each with its title, value and gradient. A node used more than once is
written out in full the first time with a tag such as ``#2``, and later only
as ``#2 (above)``.
"""

from __future__ import annotations

from collections.abc import Mapping

from _tovelix import Node

from tovelix._graph import GraphWalk, edge_roles, expanded_note, number, shown_title

__all__ = ["graph_text"]


def graph_text(graph: GraphWalk, names: Mapping[Node, str], max_nodes: int | None) -> str:
    """The walked graph as indented text (see ``tovelix.viz.to_text``)."""
    operands: list[list[tuple[int, str | None]]] = [[] for _ in graph.nodes]
    uses = [0] * len(graph.nodes)
    for (operand, result), role in zip(graph.edges, edge_roles(graph)):
        operands[result].append((operand, role))
        uses[operand] += 1
    cut = set(graph.cut)

    lines: list[str] = []
    tags: dict[int, int] = {}  # node index -> its tag, for nodes used more than once
    # Depth-first with an explicit stack, so that deep graphs work: each entry
    # is (node index or -1 for a plain line, text before the line, indentation
    # of the lines below it, role of the operand or the plain line's text).
    stack: list[tuple[int, str, str, str | None]] = [(0, "", "", None)]
    while stack:
        i, head, indent, role = stack.pop()
        if i < 0:
            lines.append(f"{head}{role}")
            continue
        node = graph.nodes[i]
        line = (f"{role}: " if role else "") + shown_title(graph, i, names)
        if i in tags:
            lines.append(f"{head}{line} #{tags[i]} (above)")
            continue
        if uses[i] > 1:
            tags[i] = len(tags) + 1
            line += f" #{tags[i]}"
        lines.append(f"{head}{line}  data {number(node.data())}  grad {number(node.grad())}")

        below: list[tuple[int, str | None]] = list(operands[i])
        if i in cut:
            below.append((-1, "... operands not shown"))
        rows = []
        for n, (k, text) in enumerate(below):
            last = n == len(below) - 1
            rows.append(
                (k, indent + ("└─ " if last else "├─ "), indent + ("   " if last else "│  "), text)
            )
        stack.extend(reversed(rows))
    if graph.omitted:
        noun = "node" if graph.omitted == 1 else "nodes"
        lines.append(f"({graph.omitted} more {noun} not shown, max_nodes={max_nodes})")
    if graph.expanded:
        lines.append("(" + expanded_note(graph).replace("\n", " ") + ")")
    return "\n".join(lines)
