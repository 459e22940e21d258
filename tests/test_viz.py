"""Graph pictures: the DOT text, the cap, and rendering through Graphviz."""

import re
import shutil

import pytest

from _tovelix import MLP, Node
from tovelix.viz import (
    GraphvizNotFoundError,
    render,
    run_dot,
    to_dot,
    walk,
)

BOX = re.compile(r'^\s*(n\d+) \[label="((?:[^"\\]|\\.)*)"', re.M)
EDGE = re.compile(r"^\s*(n\d+) -> (n\d+);", re.M)
HAS_DOT = shutil.which("dot") is not None


def parse(dot: str) -> tuple[dict[str, list[str]], list[tuple[str, str]]]:
    """Boxes (id -> label lines) and operand -> result edges of to_dot's text."""
    boxes = {name: label.split("\\n") for name, label in BOX.findall(dot)}
    return boxes, EDGE.findall(dot)


def reachable(root: Node) -> int:
    """Counts the distinct nodes behind root, independently of the module under test."""
    seen = {id(root): root}
    stack = [root]
    while stack:
        for operand in stack.pop().prev():
            if id(operand) not in seen:
                seen[id(operand)] = operand
                stack.append(operand)
    return len(seen)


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
    total = reachable(loss)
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
