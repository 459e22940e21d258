"""The graph behind a node as the pictures and the trace see it.

Both ``tovelix.viz`` (pictures and text of a graph) and the trace of
``backward()`` (tovelix._trace) show the same things the same way: which
nodes are shown and how they are connected (``walk``), what each box is
called (``title``), how a number is written (``number``), and which arrows
have a role (``edge_roles``). They are here, once, so that neither needs the
other's private parts.

A node of another engine comes as a ``Foreign`` (tovelix._foreign), which
answers as this engine's nodes do; it is never a function box, its label is
shown as it is, and its derivatives are its own.

Nothing here needs NumPy: pictures work without it.
"""

from __future__ import annotations

import sys
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Final

from _tovelix import Node

from tovelix._boxes import FunctionBox, check_shown_text, function_box
from tovelix._foreign import Foreign
from tovelix._rules import ExponentUnknownError, f32, local_derivatives, power_exponent

__all__ = [
    "DEFAULT_MAX_NODES",
    "GraphWalk",
    "check_flag",
    "check_max_nodes",
    "check_names",
    "edge_derivatives",
    "edge_roles",
    "expanded_note",
    "number",
    "shown_title",
    "title",
    "walk",
]

DEFAULT_MAX_NODES: Final = 200


@dataclass(frozen=True)
class GraphWalk:
    """The part of a graph that a picture shows.

    ``nodes`` are the shown nodes, the starting node first, then the others in
    order of their distance from it. ``operands[i]`` are the operands of
    ``nodes[i]`` as the picture has them: its ``prev()``, or for a function
    box the function's inputs. ``edges`` are pairs of indices into ``nodes``,
    (operand, result), one per operand of each shown node that is shown too,
    so an operand used twice by one node gives two edges; ``slots`` gives for
    each edge the operand's place in ``operands[result]``. ``cut`` lists the
    indices of shown nodes that have operands left out, ``omitted`` counts the
    nodes that were left out, and ``boxes`` maps the index of each shown
    function box to what it is made of. With ``expand_functions``,
    ``expanded`` maps the index of each shown result of a function to the
    function's name.
    """

    nodes: tuple[Node, ...]
    edges: tuple[tuple[int, int], ...]
    cut: tuple[int, ...]
    omitted: int
    operands: tuple[tuple[Node, ...], ...] = ()
    slots: tuple[int, ...] = ()
    boxes: Mapping[int, FunctionBox] = field(default_factory=dict)
    expanded: Mapping[int, str] = field(default_factory=dict)


# ---- checking the options every picture takes ---------------------------------------


def check_max_nodes(max_nodes: object) -> int:
    """The cap as a number (None: no cap); ValueError for anything but a positive int."""
    if max_nodes is None:
        return sys.maxsize
    if not isinstance(max_nodes, int) or isinstance(max_nodes, bool) or max_nodes < 1:
        raise ValueError(f"max_nodes must be a positive int or None, got {max_nodes!r}")
    return max_nodes


def check_flag(value: object, what: str, none_too: bool = False) -> None:
    if not (isinstance(value, bool) or (none_too and value is None)):
        expected = "True, False or None" if none_too else "True or False"
        raise TypeError(f"{what} must be {expected}, got {value!r}")


def check_names(names: object) -> Mapping[Node, str]:
    """The names given for nodes (None: none), checked to map nodes to str."""
    if names is None:
        return {}
    if not isinstance(names, Mapping):
        raise TypeError(
            f"names must be a mapping from nodes to str, such as {{x: 'x'}}; "
            f"got {type(names).__name__}"
        )
    for key, value in names.items():
        if not isinstance(key, Node | Foreign):
            raise TypeError(
                f"names must map nodes to str; a key is {type(key).__name__} {key!r}, not a Node"
            )
        if not isinstance(value, str):
            raise TypeError(
                f"names must map nodes to str; the name of {key!r} is "
                f"{type(value).__name__} {value!r} (write it as str, for example {str(value)!r})"
            )
        check_shown_text(value, f"names must be text that can be shown; the name of {key!r},")
    return names


# ---- walking ----------------------------------------------------------------------


def walk(
    root: Node,
    max_nodes: int | None = DEFAULT_MAX_NODES,
    *,
    expand_functions: bool = False,
) -> GraphWalk:
    """Finds the nodes and edges of the graph behind ``root``.

    The walk is breadth-first with an explicit queue, so graphs of any depth
    work. Nodes are told apart by Python identity: ``prev()`` returns the same
    Python object for the same native node as long as one is alive, and every
    node found is kept alive here until the walk is over. The whole graph is
    walked even past the cap, so that ``omitted`` is exact. A function box's
    inputs are its operands, and the nodes inside it are not walked, unless
    ``expand_functions`` is true.
    """
    if not isinstance(root, Node | Foreign):
        raise TypeError(f"expected a Node, got {type(root).__name__}")
    limit = check_max_nodes(max_nodes)
    check_flag(expand_functions, "expand_functions")

    found: list[Node] = [root]  # discovery order; also keeps every object alive
    index: dict[int, int] = {id(root): 0}
    operands: list[tuple[Node, ...]] = []  # of each shown node
    boxes: dict[int, FunctionBox] = {}
    head = 0
    while head < len(found):
        node = found[head]
        box = None if expand_functions else function_box(node)
        prev = tuple(node.prev()) if box is None else box.inputs
        for operand in prev:
            if id(operand) not in index:
                index[id(operand)] = len(found)
                found.append(operand)
        if head < limit:
            operands.append(prev)
            if box is not None:
                boxes[head] = box
        head += 1

    shown = min(len(found), limit)
    edges: list[tuple[int, int]] = []
    slots: list[int] = []
    cut: list[int] = []
    for result, prev in enumerate(operands):
        missing = False
        for slot, operand in enumerate(prev):
            i = index[id(operand)]
            if i < shown:
                edges.append((i, result))
                slots.append(slot)
            else:
                missing = True
        if missing:
            cut.append(result)
    # Drawn expanded, a function's result keeps its function's name.
    expanded: dict[int, str] = {}
    if expand_functions:
        for i, node in enumerate(found[:shown]):
            box = function_box(node)
            if box is not None:
                expanded[i] = box.name
    return GraphWalk(
        nodes=tuple(found[:shown]),
        edges=tuple(edges),
        cut=tuple(cut),
        omitted=len(found) - shown,
        operands=tuple(operands),
        slots=tuple(slots),
        boxes=boxes,
        expanded=expanded,
    )


# ---- naming and numbers -------------------------------------------------------------


def number(value: float) -> str:
    """A value or gradient as a box or an arrow shows it: four significant digits."""
    return f"{value:.4g}"


def _exponent_text(exponent: float) -> str:
    """The shortest decimal that float32 rounds to ``exponent``: 0.1, not 0.100000001."""
    if exponent.is_integer() and abs(exponent) < 1e15:
        return str(int(exponent))
    for digits in range(1, 10):
        text = f"{exponent:.{digits}g}"
        if f32(float(text)) == exponent:
            return text
    return repr(exponent)


def _operation(node: Node, box: FunctionBox | None) -> str:
    """What made ``node``: a function's name, an operation's label or '' for a leaf."""
    if box is not None:
        return box.name
    op = node.op()
    if op == "pow" and not isinstance(node, Foreign):  # another engine's label is as it is
        if len(node.prev()) == 2:
            return "**"
        exponent = power_exponent(node)
        return "** " + ("?" if exponent is None else _exponent_text(exponent))
    return op


def shown_title(graph: GraphWalk, i: int, names: Mapping[Node, str]) -> str:
    """The title of box i of a picture; a function's result drawn expanded says so."""
    head = title(graph.nodes[i], graph.boxes.get(i), names)
    name = graph.expanded.get(i)
    return head if name is None else f"{head}: {name}'s result"


def expanded_note(graph: GraphWalk) -> str:
    """What a picture with ``expand_functions`` shows, said in the picture."""
    functions = ", ".join(sorted(set(graph.expanded.values())))
    return (
        f"expand_functions=True: {functions} drawn as the nodes that\n"
        "F.custom wraps a function's value and derivative in\n"
        "(both computed in NumPy), not as the function's own arithmetic"
    )


def title(node: Node, box: FunctionBox | None, names: Mapping[Node, str]) -> str:
    """The first line of a node's box: its name and what made it."""
    op = _operation(node, box)
    name = names.get(node)
    if name is None:
        return op or "leaf"
    return f"{name} ({op})" if op else name


# ---- the arrows ---------------------------------------------------------------------


def edge_roles(graph: GraphWalk) -> list[str | None]:
    """A label for each of ``graph.edges`` whose operand order matters, else None.

    Only a power with a node exponent (``x ** y``) has such operands: its
    first operand is the base, its second the exponent.
    """
    roles: list[str | None] = []
    for (_, result), slot in zip(graph.edges, graph.slots):
        node = graph.nodes[result]
        pair = result not in graph.boxes and node.op() == "pow" and len(graph.operands[result]) == 2
        roles.append(("base", "exponent")[slot] if pair else None)
    return roles


def edge_derivatives(graph: GraphWalk) -> list[float | None]:
    """The local derivative along each of ``graph.edges``, read now; None where unknown."""
    by_result: dict[int, list[float] | None] = {}
    for result in {r for _, r in graph.edges}:
        box = graph.boxes.get(result)
        if box is not None:
            by_result[result] = list(box.derivatives)
            continue
        node = graph.nodes[result]
        if isinstance(node, Foreign):
            by_result[result] = node.derivatives()
            continue
        try:
            by_result[result] = local_derivatives(graph.nodes[result], graph.operands[result])
        except ExponentUnknownError:
            by_result[result] = None
    out: list[float | None] = []
    for (_, result), slot in zip(graph.edges, graph.slots):
        found = by_result[result]
        out.append(None if found is None else found[slot])
    return out
