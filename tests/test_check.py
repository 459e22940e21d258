"""tovelix.check: a backward pass graded node by node against the chain rule, for
this engine and for small engines written in Python with their own spellings."""

import pytest
from _tovelix import MLP, Node
from engines import OPERATIONS, STYLES, AttributeNode, MethodNode, engine
from tovelix import CheckError, check
from tovelix import functional as F
from tovelix.nodelike import Reader


@pytest.mark.parametrize("style", STYLES, ids=lambda s: s.__name__)
@pytest.mark.parametrize("op", OPERATIONS)
def test_each_operation_right_passes_and_wrong_is_found(style, op):
    make = OPERATIONS[op]
    right = engine(style)
    x, y = right(0.7), right(1.3)
    loss = make(x, y)
    result = check(loss, names={x: "x"})
    assert result, str(result)
    assert result.checked == len(loss.order())

    wrong = engine(style, fault=op)
    x, y = wrong(0.7), wrong(1.3)
    loss = make(x, y)
    result = check(loss, names={x: "x"})
    assert not result
    assert result.node is x  # the first operand of the faulty step, nothing before it
    assert result.label.startswith("x #")
    (use,) = result.uses
    assert use.op == op and use.passed_on == pytest.approx(result.expected)
    assert result.actual == pytest.approx(1.5 * result.expected)
    assert f"the step of '{op}'" in result.hint and "local derivative" in result.hint
    text = str(result)
    assert text.startswith(f"check failed at {result.label}")
    assert "arrived" in text and "to pass on" in text


@pytest.mark.parametrize("style", STYLES, ids=lambda s: s.__name__)
def test_a_gradient_assigned_instead_of_added_is_named(style):
    faulty = engine(style, assign=True)
    x, y = faulty(2.0), faulty(-3.0)
    loss = x * y + x  # x is used twice: the second use overwrites the first
    result = check(loss, names={x: "x"})
    assert not result and result.node is x
    assert len(result.uses) == 2
    assert "sets the gradient (grad = ...) where it should add to it" in result.hint


def test_operands_used_twice_in_a_set_and_ordered_by_their_values():
    N = engine(AttributeNode)
    x, y = N(3.0), N(5.0)
    # x * x and x + x keep x once in _prev; y - x and y / x keep their order only in values
    loss = (x * x + x + x) * (y - x) + y / x + x**y
    assert check(loss)
    assert x.grad == pytest.approx(2 * 3 * 2 + 2 * 2 + (9 + 6) * -1 - 5 / 9 + 5 * 3**4)

    same = N(2.0)
    loss = N(2.0) - same  # equal values: the order cannot be read
    with pytest.raises(CheckError, match="do not tell which comes first"):
        check(loss)
    assert same.grad == 0.0  # the pass did not run


def test_the_start_gradient_must_be_set_to_one():
    class Forgetful(engine(MethodNode)):
        def backward(self):
            self.run_backward()
            self.g = 0.0  # as if the pass had never set it

    x = Forgetful(2.0)
    result = check(x * x)
    assert not result and result.uses == () and result.expected == 1.0
    assert "starts by setting the gradient of the node it starts from to 1" in result.hint


def test_steps_in_the_wrong_order_show_that_nothing_arrived():
    class Forward(engine(MethodNode)):
        def run_backward(self):  # each step before those of the nodes made from it
            self.g = 1.0
            for node in self.order():
                if node.step is not None:
                    node.step()

    x = Forward(2.0)
    a = x * 3.0
    loss = (Forward(1.0) + a) * 2.0  # a comes before the leaf 1.0 in the pass
    result = check(loss, names={a: "a"})
    assert not result and result.node is a and result.actual == 0.0
    assert "nothing arrived" in result.hint and "reverse topological order" in result.hint


def test_this_engines_own_graphs_pass():
    net = MLP(3, [4, 4, 1])
    x = [Node(0.5), Node(-1.0), Node(2.0)]
    (out,) = net(x)
    loss = F.tanh(out) ** 2 + out / Node(3.0) + F.sigmoid(x[0] * x[1]) ** Node(1.5)
    result = check(loss)
    assert result and result.checked > 50
    assert "check passed: all" in str(result)
    assert loss.grad() == 1.0


def test_unknown_operations_stop_before_the_pass_and_rules_add_them():
    class Cube(engine(MethodNode)):
        def cube(self):
            return self._make(self.v**3, (self,), "cube", (3 * self.v**2,))

    x = Cube(2.0)
    loss = x.cube() * 4.0
    unknown = r"no rule for the operation 'cube' of cube #3 \(cube, value 8\)"
    with pytest.raises(CheckError, match=unknown):
        check(loss)
    assert x.grad() == 0.0  # the pass did not run
    assert check(loss, rules={"cube": lambda value, operands: [3 * operands[0] ** 2]})
    with pytest.raises(CheckError, match="gave 2 derivatives"):
        check(Cube(1.0).cube(), rules={"cube": lambda value, operands: [1.0, 2.0]})


def test_a_reader_names_what_is_spelled_otherwise():
    class Odd:
        def __init__(self, v, parents=(), kind=""):
            self.number, self.slope, self.parents, self.kind = v, 0.0, parents, kind

        def __mul__(self, other):
            out = Odd(self.number * other.number, (self, other), "mul")
            out.go = lambda: [
                setattr(self, "slope", self.slope + other.number * out.slope),
                setattr(other, "slope", other.slope + self.number * out.slope),
            ]
            return out

        def go_back(self):
            self.slope = 1.0
            self.go()

    a, b = Odd(2.0), Odd(5.0)
    loss = a * b
    with pytest.raises(TypeError, match=r"cannot find the value of Odd .*Reader\(value=\.\.\.\)"):
        check(loss)
    read = Reader(value="number", grad="slope", operands="parents", op="kind", backward="go_back")
    assert check(loss, read=read)
    assert (a.slope, b.slope) == (5.0, 2.0)
    assert check(
        Odd(1.0) * Odd(2.0),
        read=Reader(
            value=lambda n: n.number,
            grad="slope",
            operands="parents",
            op="kind",
            backward=lambda n: n.go_back(),
        ),
    )


@pytest.mark.parametrize(
    "options, error, message",
    [
        (dict(rtol=-1.0), ValueError, "rtol must be a number from 0 up to 1"),
        (dict(rtol=True), ValueError, "rtol must be"),
        (dict(rules=["+"]), TypeError, "rules must map operation labels"),
        (dict(read="data"), TypeError, "read must be a tovelix.nodelike.Reader"),
    ],
)
def test_wrong_options_are_refused(options, error, message):
    with pytest.raises(error, match=message):
        check(Node(1.0) * 2.0, **options)


def test_a_reader_refuses_what_cannot_name_a_way():
    with pytest.raises(TypeError, match="value must be the name of an attribute or method"):
        Reader(value="not a name")
    with pytest.raises(TypeError, match="must be a number; got str"):
        check(
            type(
                "S",
                (),
                {"data": "one", "grad": 0.0, "_prev": (), "_op": "", "backward": lambda self: None},
            )()
        )
