"""Pictures, text and traces of other engines' graphs: a student's engine, read
through the common spellings or a Reader (tovelix.nodelike, tovelix._foreign)."""

import re

import pytest
from _tovelix import Node
from engines import STYLES, AttributeNode, MethodNode, OtherNode, engine
from tovelix.nodelike import Reader
from tovelix.viz import TraceError, TraceMismatchError, draw, to_dot, to_text, trace


def expression(style):
    N = engine(style)
    x, y = N(3.0), N(5.0)
    loss = (x * x + y / x).tanh() * y
    return loss, x, y


TEXT = """\
*  data 5  grad 0
├─ tanh  data 1  grad 0
│  └─ +  data 10.67  grad 0
│     ├─ *  data 9  grad 0
│     │  ├─ x #1  data 3  grad 0
│     │  └─ x #1 (above)
│     └─ /  data 1.667  grad 0
│        ├─ y #2  data 5  grad 0
│        └─ x #1 (above)
└─ y #2 (above)"""


def lines(text):
    """The lines of a text form without tree drawing and tags: the same whatever
    order a set gave the operands in."""
    return sorted(
        re.sub(r"^[│├└─ ]+", "", re.sub(r" #\d+( \(above\))?", "", line))
        for line in text.splitlines()
    )


@pytest.mark.parametrize("style", STYLES, ids=lambda s: s.__name__)
def test_every_spelling_draws_the_same_graph_with_its_own_labels(style):
    loss, x, y = expression(style)
    text = to_text(loss, names={x: "x", y: "y"})
    if style is not AttributeNode:  # operands in order; in a set, in the set's order
        assert text == TEXT
    # x * x keeps x once where operands are a set; y / x is put in order by the values
    assert lines(text) == lines(TEXT)
    loss.backward()
    dot = draw(loss, names={x: "x", y: "y"}).dot
    # check's derivatives on the arrows: 2x by x in x * x (x on each arrow), 1/x and -y/x² in y / x
    labels = set(re.findall(r'-> n\d+ \[label="([^"]*)"\]', dot))
    assert {"3", "0.3333", "-0.5556", "5"} <= labels
    assert 'label="x\\ndata 3\\ngrad' in dot and "peripheries=2" in dot


@pytest.mark.parametrize("style", STYLES, ids=lambda s: s.__name__)
def test_a_trace_of_a_right_engine_matches_its_gradients(style):
    loss, x, y = expression(style)
    result = trace(loss, names={x: "x", y: "y"})
    by_label = {s.label.split(" #")[0]: s for s in result.steps}
    read = Reader().resolve(x)
    assert by_label["x"].gradient == pytest.approx(read.grad(x), rel=1e-12)
    assert by_label["y"].gradient == pytest.approx(read.grad(y), rel=1e-12)
    assert result.steps[0].label.startswith("*") and len(result) == 7


def test_a_trace_of_a_faulty_engine_names_the_node_that_differs():
    N = engine(MethodNode, fault="*")
    a, b = N(2.0), N(3.0)
    with pytest.raises(TraceMismatchError) as caught:
        trace(a * b + a, names={a: "a"})
    error = caught.value
    assert error.node.node is a  # the Foreign standing for a
    assert (error.expected, error.actual) == (4.0, 5.5)
    assert "node a #4" in str(error)


def test_an_operation_without_a_rule_stops_the_trace_before_the_pass():
    class Cube(engine(OtherNode)):
        def cube(self):
            return self._make(self.v**3, (self,), "cube", (3 * self.v**2,))

    x = Cube(2.0)
    loss = x.cube() + x
    with pytest.raises(TraceError, match="no rule is known for the operation 'cube'"):
        trace(loss)
    assert x.gradient == 0.0
    # pictures draw it all the same, with '?' on the arrow that has no rule
    loss.backward()
    dot = to_dot(loss, derivatives=True)
    assert 'label="cube\\ndata 8\\ngrad 1"' in dot and 'label="?"' in dot


def test_a_reader_names_other_spellings_and_this_engines_nodes_are_unchanged():
    class Odd:
        def __init__(self, v, parents=(), kind=""):
            self.number, self.slope, self.parents, self.kind = v, 0.0, parents, kind

    a, b = Odd(2.0), Odd(5.0)
    product = Odd(10.0, (a, b), "mul")
    with pytest.raises(TypeError, match=r"Reader\(value=\.\.\.\)"):
        to_text(product)
    read = Reader(value="number", grad="slope", operands="parents", op="kind")
    assert to_text(product, read=read, names={a: "a"}) == "\n".join(
        ["mul  data 10  grad 0", "├─ a  data 2  grad 0", "└─ leaf  data 5  grad 0"]
    )
    x = Node(2.0)
    assert to_text(x * x) == to_text(x * x, read=None)
    with pytest.raises(TypeError, match="read must be a tovelix.nodelike.Reader"):
        to_text(x, read="data")
