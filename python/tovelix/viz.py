"""Pictures of the expression graph behind a node.

``to_dot(node)`` describes the graph that produced ``node`` in Graphviz's DOT
language: one box per node showing the label of its operation, its value and
its gradient, and an arrow from each operand to the node computed from it.
``render(node, "graph.svg")`` runs Graphviz's ``dot`` program on that text to
write an SVG or PNG file. Only rendering needs Graphviz; ``to_dot`` works
everywhere.

``draw(node)`` is the one to use in a notebook: the object it returns shows
itself as the picture (through Graphviz) when it is the value of a cell, and
as an indented text of the graph where Graphviz is missing. ``names(net)``
gives every weight and bias of a network a name such as ``L0.N3.w1`` (layer
0, neuron 3, weight of input 1) or ``L0.N3.b`` (its bias), and
``draw(loss, net=net)`` puts those names into the picture.

Training graphs grow quickly (one step of a small network has thousands of
nodes), so the picture is capped at ``max_nodes`` boxes. The boxes kept are
the ones closest to the starting node, and a note in the picture says how many
nodes were left out.

A power node shows its exponent. With a number exponent (``x ** 3``, and the
``** -1`` inside every division) the node keeps only its base as an operand,
so the exponent is worked out from the two values: see ``power_exponent``.
With a node exponent (``x ** y``) the two arrows are labelled ``base`` and
``exponent``.
"""

from __future__ import annotations

import math
import os
import shutil
import subprocess
import sys
from collections.abc import Mapping
from dataclasses import dataclass
from pathlib import Path
from typing import Final, Literal

from _tovelix import MLP, Layer, Module, Neuron, Node

__all__ = [
    "DEFAULT_MAX_NODES",
    "Drawing",
    "GraphWalk",
    "GraphvizError",
    "GraphvizNotFoundError",
    "draw",
    "names",
    "power_exponent",
    "render",
    "run_dot",
    "to_dot",
    "to_text",
    "walk",
]

DEFAULT_MAX_NODES: Final = 200

Format = Literal["svg", "png"]
Rankdir = Literal["LR", "TB", "RL", "BT"]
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


# Exponents are looked for with at most this many decimal places.
_EXPONENT_DECIMALS: Final = 4


def _same_value(a: float, b: float) -> bool:
    return a == b or (math.isnan(a) and math.isnan(b))


def power_exponent(node: Node) -> float | None:
    """The number exponent of a power node such as ``x ** 3``, or None.

    A power with a number exponent keeps only its base as an operand; the
    exponent is kept where Python cannot read it. What can be read are the
    base's value a and the node's value v = (a + 1e-9) ** e, rounded to
    float32. So the exponent is estimated as log|v| / log|a + 1e-9| and then
    checked: the answer is the estimate rounded to the fewest decimal places
    (0 to 4) for which ``Node(a) ** e`` gives exactly v again while e plus or
    minus one unit in its last place does not. Whole and short exponents are
    what people write, so this finds them.

    On a table of bases from -3 to 10,000 and the exponents 3, 2, -1, -2, 0.5,
    0.1, 1.5, -0.25, 10 and 0.1234, it finds every exponent, except where the
    values do not tell it (the answer is then None, never a wrong number):

    - the base is 1 (then every exponent gives 1);
    - a negative base with a fractional exponent (the value is NaN);
    - the value overflows to infinity or underflows to 0 (``10000 ** 10``,
      ``0 ** 10``);
    - the base was changed after the power was computed (by ``step``).

    Returns None also for a power whose exponent is a node (``x ** y``): that
    exponent is ``node.prev()[1]``.
    """
    if node.op() != "pow":
        raise ValueError(f"expected a node made by **, got one with op {node.op()!r}")
    operands = node.prev()
    if len(operands) != 1:
        return None
    base, value = operands[0].data(), node.data()
    a, v = abs(base + 1e-9), abs(value)
    if not (0.0 < a < math.inf and 0.0 < v < math.inf) or math.log(a) == 0.0:
        return None
    estimate = math.log(v) / math.log(a)

    def gives_value(exponent: float) -> bool:
        return _same_value((Node(base) ** exponent).data(), value)

    for places in range(_EXPONENT_DECIMALS + 1):
        candidate = round(estimate, places) + 0.0  # + 0.0 turns -0.0 into 0.0
        unit = 10.0**-places
        if (
            gives_value(candidate)
            and not gives_value(candidate + unit)
            and not gives_value(candidate - unit)
        ):
            return candidate
    return None


def _exponent_text(exponent: float) -> str:
    if exponent.is_integer() and abs(exponent) < 1e15:
        return str(int(exponent))
    return repr(exponent)


def _title(node: Node, names: Mapping[Node, str]) -> str:
    """The first line of a node's box: its name and what made it."""
    op = node.op()
    if op == "pow":
        if len(node.prev()) == 2:
            op = "**"
        else:
            exponent = power_exponent(node)
            op = "** " + ("?" if exponent is None else _exponent_text(exponent))
    name = names.get(node)
    if name is None:
        return op or "leaf"
    return f"{name} ({op})" if op else name


def _edge_roles(graph: GraphWalk) -> list[str | None]:
    """A label for each of ``graph.edges`` whose operand order matters, else None.

    Only a power with a node exponent (``x ** y``) has such operands: its
    first operand is the base, its second the exponent. In ``x ** x`` both are
    the same node; its two edges come in ``prev()`` order.
    """
    roles: list[str | None] = []
    repeats: dict[tuple[int, int], int] = {}
    for operand, result in graph.edges:
        node = graph.nodes[result]
        prev = node.prev() if node.op() == "pow" else []
        if len(prev) != 2:
            roles.append(None)
            continue
        places = [i for i, p in enumerate(prev) if p is graph.nodes[operand]]
        k = repeats.get((operand, result), 0)
        repeats[(operand, result)] = k + 1
        roles.append(("base", "exponent")[places[min(k, len(places) - 1)]])
    return roles


def to_dot(
    root: Node,
    *,
    max_nodes: int | None = DEFAULT_MAX_NODES,
    names: Mapping[Node, str] | None = None,
    rankdir: Rankdir = "LR",
) -> str:
    """Returns the graph behind ``root`` as Graphviz DOT text.

    Each box shows, line by line: the label of the operation that made the node
    (``leaf`` for nodes made directly by ``Node(...)``: inputs, weights, biases
    and number constants, which are also shaded; ``** 3`` for a power), its
    value and its gradient. A name given for the node in ``names`` heads the
    box instead, followed by the operation's label in parentheses. Values and
    gradients are read when this is called, so call it after ``backward()`` to
    see the gradients. The starting node's box has a double border. At most
    ``max_nodes`` boxes are drawn (``None`` draws all); a dashed note then says
    how many nodes were left out and points at the boxes whose operands are
    missing.
    """
    return _dot_text(walk(root, max_nodes), names or {}, max_nodes, rankdir)


def _dot_text(
    graph: GraphWalk, names: Mapping[Node, str], max_nodes: int | None, rankdir: Rankdir
) -> str:
    lines = [
        "digraph tovelix {",
        f"  rankdir={rankdir};",
        '  node [shape=box, style="rounded", fontname="Helvetica", fontsize=11];',
        '  edge [color="#555555", arrowsize=0.7, fontname="Helvetica"];',
    ]
    for i, node in enumerate(graph.nodes):
        title = _title(node, names)
        label = f"{title}\ndata {_number(node.data())}\ngrad {_number(node.grad())}"
        attributes = [f"label={_quote(label)}"]
        if i == 0:
            attributes.append("peripheries=2")
        if not node.op():
            attributes.append('style="rounded,filled"')
            attributes.append('fillcolor="#eef3fb"')
        lines.append(f"  n{i} [{', '.join(attributes)}];")
    for (operand, result), role in zip(graph.edges, _edge_roles(graph)):
        if role is None:
            lines.append(f"  n{operand} -> n{result};")
        else:
            lines.append(
                f"  n{operand} -> n{result} [label={_quote(role)}, fontsize=9, "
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
    rankdir: Rankdir = "LR",
) -> Path:
    """Draws the graph behind ``root`` into an SVG or PNG file.

    The format follows the file's suffix (``.svg`` or ``.png``) unless
    ``format`` is given. The other options are those of ``to_dot``. Returns the
    path written. Needs Graphviz's ``dot`` program (GraphvizNotFoundError
    otherwise); the file is written only when drawing succeeded.
    """
    target = Path(path)
    format = _format_of(target, format)
    source = to_dot(root, max_nodes=max_nodes, names=names, rankdir=rankdir)
    target.write_bytes(run_dot(source, format))
    return target


def _format_of(target: Path, format: Format | None) -> Format:
    if format is not None:
        return format
    suffix = target.suffix.lower().lstrip(".")
    if suffix not in _FORMATS:
        raise ValueError(
            f"cannot tell the picture format from {str(target)!r}; "
            "use a .svg or .png suffix or pass format='svg' or format='png'"
        )
    return "svg" if suffix == "svg" else "png"


def to_text(
    root: Node,
    *,
    max_nodes: int | None = DEFAULT_MAX_NODES,
    names: Mapping[Node, str] | None = None,
) -> str:
    """The graph behind ``root`` as indented text, for where no picture can be drawn.

    The starting node comes first; below each node, indented, come its
    operands, each with its title (as in ``to_dot``), value and gradient. A
    node used more than once is written out in full the first time with a tag
    such as ``#2``, and later only as ``#2 (above)``. The cap of ``max_nodes``
    works as in ``to_dot``.
    """
    return _text(walk(root, max_nodes), names or {}, max_nodes)


def _text(graph: GraphWalk, names: Mapping[Node, str], max_nodes: int | None) -> str:
    operands: list[list[tuple[int, str | None]]] = [[] for _ in graph.nodes]
    uses = [0] * len(graph.nodes)
    for (operand, result), role in zip(graph.edges, _edge_roles(graph)):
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
        title = (f"{role}: " if role else "") + _title(node, names)
        if i in tags:
            lines.append(f"{head}{title} #{tags[i]} (above)")
            continue
        if uses[i] > 1:
            tags[i] = len(tags) + 1
            title += f" #{tags[i]}"
        lines.append(f"{head}{title}  data {_number(node.data())}  grad {_number(node.grad())}")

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
    return "\n".join(lines)


def names(net: Module) -> dict[Node, str]:
    """A name for every weight and bias of a network, for ``draw`` and ``to_dot``.

    In an ``MLP`` the weight of input k of neuron j in layer l is called
    ``Ll.Nj.wk`` and that neuron's bias ``Ll.Nj.b``, all counted from 0: in
    ``MLP(2, [16, 16, 1])``, ``L2.N0.b`` is the bias of the output neuron. A
    ``Layer`` names its parameters ``Nj.wk`` and ``Nj.b``, a ``Neuron`` ``wk``
    and ``b``. The keys are the nodes ``net.parameters()`` returns, which stay
    the network's own nodes as long as the dictionary holds them; after
    ``clear_weights()`` or ``clear_neurons()`` ask again.
    """
    return _parameter_names(net)


def _parameter_names(net: Module) -> dict[Node, str]:
    if isinstance(net, MLP):
        # The network's sizes are read from its text form; that module needs
        # NumPy, which drawing pictures otherwise does not.
        from tovelix.params import shape

        network = shape(net)
        inputs = [network.nin or 0, *network.nouts[:-1]]
        labels = [
            f"L{layer}.{label}"
            for layer, (nin, nout) in enumerate(zip(inputs, network.nouts))
            for label in _layer_labels([nin] * nout)
        ]
    elif isinstance(net, Layer):
        labels = _layer_labels([net.input_size(j) for j in range(net.size())])
    elif isinstance(net, Neuron):
        labels = _neuron_labels(len(net.parameters()) - 1)
    else:
        raise TypeError(f"expected an MLP, a Layer or a Neuron, got {type(net).__name__}")
    parameters = net.parameters()
    if len(parameters) != len(labels):  # the network's text form did not match it
        raise ValueError(
            f"{type(net).__name__} has {len(parameters)} parameters but its sizes "
            f"give {len(labels)}"
        )
    return dict(zip(parameters, labels))


def _neuron_labels(nin: int) -> list[str]:
    return [f"w{k}" for k in range(nin)] + ["b"]


def _layer_labels(inputs_per_neuron: list[int]) -> list[str]:
    return [
        f"N{j}.{label}" for j, nin in enumerate(inputs_per_neuron) for label in _neuron_labels(nin)
    ]


class Drawing:
    """The picture of a graph, as ``draw`` returns it.

    In a notebook, a cell whose value is a Drawing shows the picture (an SVG
    made by Graphviz's ``dot``, once, then kept). Without Graphviz it shows the
    indented text of ``to_text`` and one line saying what to install; showing
    it never raises. ``dot`` and ``text`` hold the two forms; ``svg()`` and
    ``save(path)`` give the picture itself and raise GraphvizNotFoundError
    without Graphviz.
    """

    def __init__(self, dot: str, text: str) -> None:
        self.dot = dot
        self.text = text
        self._svg: str | None = None
        self._problem: str | None = None  # why the picture could not be made

    def svg(self) -> str:
        """The picture as SVG text."""
        if self._svg is None:
            self._svg = run_dot(self.dot, "svg").decode("utf-8")
        return self._svg

    def save(self, path: str | os.PathLike[str], *, format: Format | None = None) -> Path:
        """Writes the picture to an ``.svg`` or ``.png`` file, as ``render`` does."""
        target = Path(path)
        format = _format_of(target, format)
        data = self.svg().encode("utf-8") if format == "svg" else run_dot(self.dot, format)
        target.write_bytes(data)
        return target

    def _repr_svg_(self) -> str | None:
        # Notebooks ask for this; None makes them show the text form instead.
        try:
            return self.svg()
        except (GraphvizError, OSError) as error:
            self._problem = str(error)
            return None

    def __repr__(self) -> str:
        problem = self._problem
        if problem is None and self._svg is None and shutil.which("dot") is None:
            problem = str(GraphvizNotFoundError("dot"))
        return self.text if problem is None else f"{self.text}\n[{problem}]"


def draw(
    root: Node,
    *,
    net: Module | None = None,
    names: Mapping[Node, str] | None = None,
    max_nodes: int | None = DEFAULT_MAX_NODES,
    rankdir: Rankdir = "LR",
) -> Drawing:
    """The graph behind ``root`` as a Drawing, which a notebook shows as a picture.

    ``net`` names the parameters of that network in the picture (see
    ``names``); ``names`` gives further names, and wins where both name a
    node. The other options are those of ``to_dot``. Values and gradients are
    read now: draw after ``backward()`` to see the gradients.
    """
    given = _parameter_names(net) if net is not None else {}
    given.update(names or {})
    graph = walk(root, max_nodes)
    return Drawing(_dot_text(graph, given, max_nodes, rankdir), _text(graph, given, max_nodes))
