"""Pictures of the expression graph behind a node.

``to_dot(node)`` describes the graph that produced ``node`` in Graphviz's DOT
language: one box per node showing the label of its operation, its value and
its gradient, and an arrow from each operand to the node computed from it.
``render(node, "graph.svg")`` runs Graphviz's ``dot`` program on that text to
write an SVG or PNG file. Only rendering needs Graphviz; ``to_dot`` works
everywhere.

Training graphs grow quickly (one step of a small network has thousands of
nodes), so the picture is capped at ``max_nodes`` boxes. The boxes kept are
the ones closest to the starting node, and a note in the picture says how many
nodes were left out.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Final, Literal

from _tovelix import Node

__all__ = [
    "DEFAULT_MAX_NODES",
    "GraphWalk",
    "GraphvizError",
    "GraphvizNotFoundError",
    "render",
    "run_dot",
    "to_dot",
    "walk",
]

DEFAULT_MAX_NODES: Final = 200

Format = Literal["svg", "png"]
_FORMATS: Final[tuple[Format, ...]] = ("svg", "png")


class GraphvizError(RuntimeError):
    """Graphviz's ``dot`` program ran but could not draw the graph."""


class GraphvizNotFoundError(FileNotFoundError):
    """Graphviz's ``dot`` program is not installed (or not on PATH)."""

    def __init__(self, program: str = "dot") -> None:
        super().__init__(
            f"Graphviz '{program}' program not found on PATH; install graphviz "
            "(for example 'apt-get install graphviz' or 'brew install graphviz')"
        )
        self.program = program


@dataclass(frozen=True)
class GraphWalk:
    """The part of a graph that a picture shows.

    ``nodes`` are the shown nodes, the starting node first, then the others in
    order of their distance from it. ``edges`` are pairs of indices into
    ``nodes``, (operand, result), one per entry of each shown node's operand
    list whose operand is shown too, so an operand used twice by one node gives
    two edges. ``cut`` lists the indices of shown nodes that have operands left
    out, and ``omitted`` counts the nodes that were left out.
    """

    nodes: tuple[Node, ...]
    edges: tuple[tuple[int, int], ...]
    cut: tuple[int, ...]
    omitted: int


def walk(root: Node, max_nodes: int | None = DEFAULT_MAX_NODES) -> GraphWalk:
    """Finds the nodes and edges of the graph behind ``root``.

    The walk is breadth-first with an explicit queue, so graphs of any depth
    work. Nodes are told apart by Python identity: ``prev()`` returns the same
    Python object for the same native node as long as one is alive, and every
    node found is kept alive here until the walk is over. The whole graph is
    walked even past the cap, so that ``omitted`` is exact.
    """
    if not isinstance(root, Node):
        raise TypeError(f"expected a Node, got {type(root).__name__}")
    if max_nodes is not None and (
        not isinstance(max_nodes, int) or isinstance(max_nodes, bool) or max_nodes < 1
    ):
        raise ValueError(f"max_nodes must be a positive int or None, got {max_nodes!r}")
    limit = sys.maxsize if max_nodes is None else max_nodes

    found: list[Node] = [root]  # discovery order; also keeps every object alive
    index: dict[int, int] = {id(root): 0}
    operands: list[list[Node]] = []  # prev() of each shown node
    head = 0
    while head < len(found):
        prev = found[head].prev()
        for operand in prev:
            if id(operand) not in index:
                index[id(operand)] = len(found)
                found.append(operand)
        if head < limit:
            operands.append(prev)
        head += 1

    shown = min(len(found), limit)
    edges: list[tuple[int, int]] = []
    cut: list[int] = []
    for result, prev in enumerate(operands):
        missing = False
        for operand in prev:
            i = index[id(operand)]
            if i < shown:
                edges.append((i, result))
            else:
                missing = True
        if missing:
            cut.append(result)
    return GraphWalk(
        nodes=tuple(found[:shown]),
        edges=tuple(edges),
        cut=tuple(cut),
        omitted=len(found) - shown,
    )


def _quote(text: str) -> str:
    # DOT strings: backslash and double quote need escaping; a newline inside a
    # label is written as the two characters backslash and n.
    escaped = text.replace("\\", "\\\\").replace('"', '\\"')
    return '"' + escaped.replace("\n", "\\n") + '"'


def _number(value: float) -> str:
    return f"{value:.4g}"


def to_dot(
    root: Node,
    *,
    max_nodes: int | None = DEFAULT_MAX_NODES,
    names: Mapping[Node, str] | None = None,
    rankdir: Literal["LR", "TB", "RL", "BT"] = "LR",
) -> str:
    """Returns the graph behind ``root`` as Graphviz DOT text.

    Each box shows, line by line: the label of the operation that made the node
    (``leaf`` for nodes made directly by ``Node(...)``: inputs, weights, biases
    and number constants, which are also shaded), its value and its gradient.
    A name given for the node in ``names`` heads the box instead, followed by
    the operation's label in parentheses. Values and gradients are read when
    this is called, so call it after ``backward()`` to see the gradients. The
    starting node's box has a double border. At most ``max_nodes`` boxes are drawn
    (``None`` draws all); a dashed note then says how many nodes were left out
    and points at the boxes whose operands are missing.
    """
    graph = walk(root, max_nodes)
    names = names or {}
    lines = [
        "digraph tovelix {",
        f"  rankdir={rankdir};",
        '  node [shape=box, style="rounded", fontname="Helvetica", fontsize=11];',
        '  edge [color="#555555", arrowsize=0.7];',
    ]
    for i, node in enumerate(graph.nodes):
        op = node.op()
        name = names.get(node)
        if name is None:
            title = op or "leaf"
        else:
            title = f"{name} ({op})" if op else name
        label = f"{title}\ndata {_number(node.data())}\ngrad {_number(node.grad())}"
        attributes = [f"label={_quote(label)}"]
        if i == 0:
            attributes.append("peripheries=2")
        if not op:
            attributes.append('style="rounded,filled"')
            attributes.append('fillcolor="#eef3fb"')
        lines.append(f"  n{i} [{', '.join(attributes)}];")
    for operand, result in graph.edges:
        lines.append(f"  n{operand} -> n{result};")
    if graph.omitted:
        noun = "node" if graph.omitted == 1 else "nodes"
        note = f"{graph.omitted} more {noun} not shown\n(max_nodes={max_nodes})"
        lines.append(
            f"  omitted [label={_quote(note)}, shape=note, style=dashed, fontcolor=\"#555555\"];"
        )
        for result in graph.cut:
            lines.append(f"  omitted -> n{result} [style=dashed];")
    lines.append("}")
    return "\n".join(lines) + "\n"


def run_dot(source: str, format: Format) -> bytes:
    """Runs Graphviz's ``dot`` on DOT text and returns the picture's bytes.

    Raises GraphvizNotFoundError when ``dot`` is not on PATH and GraphvizError
    when it fails.
    """
    if format not in _FORMATS:
        raise ValueError(f"format must be one of {', '.join(_FORMATS)}, got {format!r}")
    program = shutil.which("dot")
    if program is None:
        raise GraphvizNotFoundError("dot")
    try:
        completed = subprocess.run(
            [program, f"-T{format}"],
            input=source.encode("utf-8"),
            capture_output=True,
            check=False,
        )
    except FileNotFoundError as error:  # removed between the lookup and the run
        raise GraphvizNotFoundError("dot") from error
    if completed.returncode != 0:
        message = completed.stderr.decode("utf-8", "replace").strip()
        raise GraphvizError(f"Graphviz 'dot' failed (exit {completed.returncode}): {message}")
    return completed.stdout


def render(
    root: Node,
    path: str | os.PathLike[str],
    *,
    format: Format | None = None,
    max_nodes: int | None = DEFAULT_MAX_NODES,
    names: Mapping[Node, str] | None = None,
    rankdir: Literal["LR", "TB", "RL", "BT"] = "LR",
) -> Path:
    """Draws the graph behind ``root`` into an SVG or PNG file.

    The format follows the file's suffix (``.svg`` or ``.png``) unless
    ``format`` is given. The other options are those of ``to_dot``. Returns the
    path written. Needs Graphviz's ``dot`` program (GraphvizNotFoundError
    otherwise); the file is written only when drawing succeeded.
    """
    target = Path(path)
    if format is None:
        suffix = target.suffix.lower().lstrip(".")
        if suffix not in _FORMATS:
            raise ValueError(
                f"cannot tell the picture format from {str(target)!r}; "
                "use a .svg or .png suffix or pass format='svg' or format='png'"
            )
        format = "svg" if suffix == "svg" else "png"
    source = to_dot(root, max_nodes=max_nodes, names=names, rankdir=rankdir)
    target.write_bytes(run_dot(source, format))
    return target
