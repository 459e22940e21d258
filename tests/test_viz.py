"""Graph pictures: the DOT text, the cap, and rendering through Graphviz."""

import re
import shutil

import pytest
from _tovelix import MLP, Layer, Neuron, Node
from helpers import reachable
from tovelix.viz import (
    GraphvizNotFoundError,
    draw,
    names,
    power_exponent,
    render,
    run_dot,
    to_dot,
    to_text,
    walk,
)

BOX = re.compile(r'^\s*(n\d+) \[label="((?:[^"\\]|\\.)*)"', re.M)
EDGE = re.compile(r"^\s*(n\d+) -> (n\d+);", re.M)
HAS_DOT = shutil.which("dot") is not None


def parse(dot: str) -> tuple[dict[str, list[str]], list[tuple[str, str]]]:
    """Boxes (id -> label lines) and operand -> result edges of to_dot's text."""
    boxes = {name: label.split("\\n") for name, label in BOX.findall(dot)}
    return boxes, EDGE.findall(dot)


def test_small_expression_structure_and_labels():
    x, y = Node(2.0), Node(-3.0)
    s = x + x  # x twice in one operand list
    z = x * y + s  # and x again through the product
    z.backward()

    boxes, edges = parse(to_dot(z, names={x: "x", z: "z"}))

    # z, the product, s, x, y: x appears in one box however often it is used.
    assert len(boxes) == 5
    by_title = {lines[0]: name for name, lines in boxes.items()}
    assert set(by_title) == {"z (+)", "*", "+", "x", "leaf"}
    assert boxes[by_title["z (+)"]] == ["z (+)", "data -2", "grad 1"]
    assert boxes[by_title["x"]] == ["x", "data 2", "grad -1"]  # y + 2 from x + x
    assert boxes[by_title["leaf"]] == ["leaf", "data -3", "grad 2"]

    zb, mul, add, xb, yb = (by_title[t] for t in ("z (+)", "*", "+", "x", "leaf"))
    assert sorted(edges) == sorted(
        [(mul, zb), (add, zb), (xb, mul), (yb, mul), (xb, add), (xb, add)]
    )
    assert zb == "n0"  # the starting node comes first


def test_walk_returns_the_callers_own_objects():
    x, y = Node(1.0), Node(4.0)
    z = x * y + x
    graph = walk(z)
    assert graph.nodes[0] is z
    assert sum(n is x for n in graph.nodes) == 1
    assert sum(n is y for n in graph.nodes) == 1
    assert graph.omitted == 0 and graph.cut == ()


def test_labels_are_escaped_for_dot():
    x = Node(1.0)
    dot = to_dot(x, names={x: 'say "hi" \\ bye'})
    assert 'label="say \\"hi\\" \\\\ bye\\ndata 1\\ngrad 0"' in dot


def test_training_step_graph_is_capped_with_a_count_of_what_is_left_out():
    net = MLP(2, [16, 16, 1])
    loss = Node(0.0)
    for point, target in [([0.5, -1.0], 1.0), ([-0.25, 0.75], 0.0)]:
        (out,) = net([Node(v) for v in point])
        diff = out - Node(target)
        loss = loss + diff * diff
    loss.backward()
    net.step(0.01)
    total = len(reachable(loss))
    assert total > 1000

    dot = to_dot(loss, max_nodes=40)
    boxes, edges = parse(dot)

    assert sorted(boxes, key=lambda n: int(n[1:])) == [f"n{i}" for i in range(40)]
    assert all(a in boxes and b in boxes for a, b in edges)
    assert f'"{total - 40} more nodes not shown\\n(max_nodes=40)"' in dot
    pointed = re.findall(r"^\s*omitted -> (n\d+) \[style=dashed\];", dot, re.M)
    assert pointed and set(pointed) <= set(boxes)
    # Every shown box whose operands are all shown has one edge per operand.
    graph = walk(loss, 40)
    for i in set(range(40)) - set(graph.cut):
        assert sum(1 for _, r in graph.edges if r == i) == len(graph.nodes[i].prev())


def test_deep_chain_is_walked_without_recursion():
    x = Node(1.0)
    total = x
    for _ in range(30_000):  # deeper than any Python recursion limit
        total = total + x
    graph = walk(total, max_nodes=3)
    assert len(graph.nodes) == 3
    assert graph.omitted == 30_000 + 1 - 3  # the sums and x


@pytest.mark.parametrize("bad", [0, -1, 2.5, True])
def test_max_nodes_must_be_a_positive_int(bad):
    with pytest.raises(ValueError, match="max_nodes"):
        to_dot(Node(1.0), max_nodes=bad)


def test_root_must_be_a_node():
    with pytest.raises(TypeError, match="expected a Node"):
        to_dot(1.0)


def test_missing_dot_program_is_named(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    target = tmp_path / "graph.svg"
    with pytest.raises(GraphvizNotFoundError) as caught:
        render(Node(1.0), target)
    assert isinstance(caught.value, FileNotFoundError)
    assert "Graphviz 'dot' program not found on PATH; install graphviz" in str(caught.value)
    assert not target.exists()


def test_unknown_suffix_needs_a_format(tmp_path):
    with pytest.raises(ValueError, match="svg"):
        render(Node(1.0), tmp_path / "graph.gif")


@pytest.mark.skipif(not HAS_DOT, reason="Graphviz 'dot' is not installed")
def test_render_svg_and_png(tmp_path):
    x = Node(3.0)
    y = (x * x).relu()
    y.backward()
    svg = render(y, tmp_path / "g.svg", names={x: 'x "input"'})
    text = svg.read_text()
    assert "<svg" in text and "LeakyReLU" in text and "grad 6" in text
    png = render(y, tmp_path / "picture", format="png")
    assert png.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


@pytest.mark.skipif(not HAS_DOT, reason="Graphviz 'dot' is not installed")
def test_dot_failure_is_reported():
    with pytest.raises(RuntimeError, match="Graphviz 'dot' failed"):
        run_dot("digraph {", "svg")


# ---- power nodes -------------------------------------------------------------


def box_titles(dot: str) -> list[str]:
    return [lines[0] for lines in parse(dot)[0].values()]


@pytest.mark.parametrize(
    "base, exponent, shown",
    [
        (2.0, 3, "** 3"),
        (-2.0, 3, "** 3"),
        (-0.5, 2, "** 2"),
        (4.0, 0.5, "** 0.5"),
        (0.25, -2, "** -2"),
        (1.5, -1, "** -1"),
        (0.0, -1, "** -1"),  # 1e-9 ** -1 = 1e9: the division by zero of the README
        (123.4, 0.1234, "** 0.1234"),
        (1e4, -0.25, "** -0.25"),
        (0.999, 10, "** 10"),
        # The values cannot tell: "?" rather than a wrong number.
        (1.0, 3, "** ?"),  # every exponent gives 1
        (-4.0, 0.5, "** ?"),  # NaN
        (1e4, 10, "** ?"),  # overflows to inf
        (0.0, 10, "** ?"),  # underflows to 0
    ],
)
def test_power_node_shows_its_exponent(base, exponent, shown):
    x = Node(base)
    p = x**exponent
    assert _title_of(p) == shown
    assert power_exponent(p) == (None if shown == "** ?" else exponent)


def _title_of(node: Node) -> str:
    return box_titles(to_dot(node, max_nodes=1))[0]


def test_division_shows_the_reciprocal_and_a_changed_base_is_not_guessed():
    a, b = Node(3.0), Node(4.0)
    q = a / b
    assert "** -1" in box_titles(to_dot(q))

    net = MLP(1, [1])
    w = net.parameters()[0]
    square = w**2
    net([Node(1.0)])[0].backward()
    net.step(0.5)  # w changed after square was computed
    assert _title_of(square) == "** ?"


def test_power_with_a_node_exponent_labels_base_and_exponent():
    x, y = Node(2.0), Node(3.0)
    dot = to_dot(x**y, names={x: "x", y: "y"})
    boxes, _ = parse(dot)
    ids = {lines[0]: name for name, lines in boxes.items()}
    assert ids["**"] == "n0"
    assert re.search(rf'{ids["x"]} -> n0 \[label="base"', dot)
    assert re.search(rf'{ids["y"]} -> n0 \[label="exponent"', dot)

    both = to_dot(x**x, names={x: "x"})  # one node in both roles: one arrow each
    assert re.findall(r'-> n0 \[label="(\w+)"', both) == ["base", "exponent"]
    assert "base: x" in to_text(x**y, names={x: "x", y: "y"})


def test_power_exponent_needs_a_power_node():
    with pytest.raises(ValueError, match="op '\\+'"):
        power_exponent(Node(1.0) + Node(2.0))
    assert power_exponent(Node(2.0) ** Node(3.0)) is None


# ---- names of a network's parameters -------------------------------------------


def test_names_follow_the_parameter_order_of_each_module():
    net = MLP(2, [3, 1])
    named = names(net)
    params = net.parameters()
    assert [named[p] for p in params] == [
        "L0.N0.w0", "L0.N0.w1", "L0.N0.b",
        "L0.N1.w0", "L0.N1.w1", "L0.N1.b",
        "L0.N2.w0", "L0.N2.w1", "L0.N2.b",
        "L1.N0.w0", "L1.N0.w1", "L1.N0.w2", "L1.N0.b",
    ]  # fmt: skip
    layer = Layer(3, 2)
    assert list(names(layer).values()) == [
        "N0.w0", "N0.w1", "N0.w2", "N0.b", "N1.w0", "N1.w1", "N1.w2", "N1.b",
    ]  # fmt: skip
    assert list(names(Neuron(2)).values()) == ["w0", "w1", "b"]
    with pytest.raises(TypeError, match="expected an MLP"):
        names(Node(1.0))


def network_loss(net: MLP) -> Node:
    (out,) = net([Node(0.5), Node(-1.0)])
    diff = out - Node(1.0)
    return diff * diff


def test_draw_with_net_names_every_parameter_and_given_names_win():
    net = MLP(2, [4, 1])
    loss = network_loss(net)
    loss.backward()
    w = net.parameters()[3 * 3 + 1]  # layer 0, neuron 3, weight of input 1
    drawing = draw(loss, net=net, names={loss: "loss", net.parameters()[-1]: "out bias"})
    titles = box_titles(drawing.dot)
    assert "L0.N3.w1" in titles and "L1.N0.w3" in titles
    assert "out bias" in titles and "L1.N0.b" not in titles
    assert "loss (*)" in titles and "leaf" in titles  # the constant 1.0 has no name
    assert f"L0.N3.w1  data {w.data():.4g}" in drawing.text


@pytest.mark.skipif(not HAS_DOT, reason="Graphviz 'dot' is not installed")
def test_drawing_shows_as_svg_in_a_notebook_with_named_parameters():
    from IPython.core.formatters import DisplayFormatter

    net = MLP(2, [4, 1])
    loss = network_loss(net)
    loss.backward()
    drawing = draw(loss, net=net)
    data, _ = DisplayFormatter().format(drawing)  # what a notebook cell does
    svg = data["image/svg+xml"]
    assert svg.lstrip().startswith("<?xml") or "<svg" in svg
    assert "L0.N3.w1" in svg and "L1.N0.b" in svg
    assert drawing._repr_svg_() is svg  # dot ran once
    assert "install graphviz" not in data["text/plain"]


def test_drawing_without_graphviz_falls_back_to_text(tmp_path, monkeypatch):
    from IPython.core.formatters import DisplayFormatter

    monkeypatch.setenv("PATH", str(tmp_path))  # no dot anywhere
    x = Node(2.0)
    loss = (x * x) ** 2
    loss.backward()
    drawing = draw(loss, names={x: "x"})
    data, _ = DisplayFormatter().format(drawing)
    assert "image/svg+xml" not in data
    lines = data["text/plain"].splitlines()
    assert lines[:3] == [
        "** 2  data 16  grad 1",
        "└─ *  data 4  grad 8",
        "   ├─ x #1  data 2  grad 32",
    ]
    assert lines[3] == "   └─ x #1 (above)"
    (note,) = lines[4:]
    assert "Graphviz 'dot' program not found on PATH; install graphviz" in note
    with pytest.raises(GraphvizNotFoundError):
        drawing.svg()


def test_text_form_of_the_readme_graph():
    x, w, b = Node(2.0), Node(-0.5), Node(1.5)
    y = (w * x + b).relu()
    loss = y * y + x
    loss.backward()
    text = to_text(loss, names={x: "x", w: "w", b: "b", y: "y", loss: "loss"})
    assert text.splitlines() == [
        "loss (+)  data 2.25  grad 1",
        "├─ *  data 0.25  grad 1",
        "│  ├─ y (LeakyReLU) #1  data 0.5  grad 1",
        "│  │  └─ +  data 0.5  grad 1",
        "│  │     ├─ *  data -1  grad 1",
        "│  │     │  ├─ w  data -0.5  grad 2",
        "│  │     │  └─ x #2  data 2  grad 0.5",
        "│  │     └─ b  data 1.5  grad 1",
        "│  └─ y (LeakyReLU) #1 (above)",
        "└─ x #2 (above)",
    ]


def test_text_form_is_capped_like_the_picture():
    x = Node(1.0)
    total = x
    for _ in range(30_000):  # no recursion on deep graphs
        total = total + x
    assert to_text(total, max_nodes=3).splitlines() == [
        "+  data 3e+04  grad 0",
        "├─ +  data 3e+04  grad 0",
        "│  ├─ leaf #1  data 1  grad 0",
        "│  └─ ... operands not shown",
        "└─ leaf #1 (above)",
        f"({30_001 - 3} more nodes not shown, max_nodes=3)",
    ]
