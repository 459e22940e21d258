"""Node operations: values, labels, operand lists and the operator rows."""

import math

import numpy as np
import pytest
from _tovelix import Node
from helpers import LEAKY_SLOPE, LEAKY_SLOPE32, run_python


def shape(node):
    """The graph below a node as nested (op, data, [operands]) tuples."""
    return (node.op(), node.data(), [shape(p) for p in node.prev()])


def leaf(value):
    return ("", value, [])


X, Y = 1.5, -2.0


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda x, y: x + y, ("+", -0.5, [leaf(X), leaf(Y)])),
        (lambda x, y: x + 2, ("+", 3.5, [leaf(X), leaf(2.0)])),
        (lambda x, y: 2 + x, ("+", 3.5, [leaf(X), leaf(2.0)])),
        (lambda x, y: x + 0.5, ("+", 2.0, [leaf(X), leaf(0.5)])),
        (lambda x, y: x.__radd__(y), ("+", -0.5, [leaf(Y), leaf(X)])),
        (lambda x, y: x * y, ("*", -3.0, [leaf(X), leaf(Y)])),
        (lambda x, y: x * 2.0, ("*", 3.0, [leaf(X), leaf(2.0)])),
        (lambda x, y: 2.0 * x, ("*", 3.0, [leaf(X), leaf(2.0)])),
        (lambda x, y: True * x, ("*", 1.5, [leaf(X), leaf(1.0)])),
        (lambda x, y: x.__rmul__(y), ("*", -3.0, [leaf(Y), leaf(X)])),
        (lambda x, y: -x, ("neg", -1.5, [leaf(X)])),
        (lambda x, y: x - y, ("+", 3.5, [leaf(X), ("neg", 2.0, [leaf(Y)])])),
        (lambda x, y: x.__rsub__(y), ("+", -3.5, [leaf(Y), ("neg", -1.5, [leaf(X)])])),
        (lambda x, y: x / y, ("*", -0.75, [leaf(X), ("pow", -0.5, [leaf(Y)])])),
        (
            lambda x, y: x.__rtruediv__(y),
            ("*", np.float32(Y) * np.float32(1 / 1.5), [leaf(Y), ("pow", 1 / 1.5, [leaf(X)])]),
        ),
        (lambda x, y: x**2, ("pow", 2.25, [leaf(X)])),
        (lambda x, y: y**x, ("pow", math.nan, [leaf(Y), leaf(X)])),
        (lambda x, y: x**y, ("pow", np.float32(1.5) ** np.float32(-2), [leaf(X), leaf(Y)])),
        (lambda x, y: x.relu(), ("LeakyReLU", 1.5, [leaf(X)])),
        (lambda x, y: y.relu(), ("LeakyReLU", np.float32(-2) * LEAKY_SLOPE32, [leaf(Y)])),
    ],
)
def test_operation_structure(build, expected):
    x, y = Node(X), Node(Y)
    result = build(x, y)
    got = shape(result)
    # NaN never equals itself; compare it by position.
    assert repr(got).replace("nan", "N") == repr(_as_f64(expected)).replace("nan", "N")
    # Operations never change their operands.
    assert (x.data(), x.grad(), y.data(), y.grad()) == (X, 0.0, Y, 0.0)


def _as_f64(tree):
    op, value, operands = tree
    return (op, float(np.float32(value)), [_as_f64(t) for t in operands])


def test_operands_are_the_callers_objects():
    x, y = Node(1.0), Node(2.0)
    for z, first, second in [
        (x * y, x, y),
        (x.__rmul__(y), y, x),
        (x.__radd__(y), y, x),
        (x + y, x, y),
    ]:
        assert z.prev()[0] is first and z.prev()[1] is second
    assert (x - y).prev()[0] is x and (x - y).prev()[1].prev()[0] is y
    assert (x / y).prev()[1].prev()[0] is y
    assert (x**y).prev()[1] is y


def test_self_operations_list_the_node_twice():
    x = Node(3.0)
    for z in (x + x, x * x, x**x, x - x, x / x):
        operands = z.prev()
        assert operands[0] is x
        assert operands[1] is x or operands[1].prev() == [x]


@pytest.mark.parametrize(
    "build, value, grads",
    [
        # (result from x, expected value, expected gradient of x after backward)
        (lambda x: x + x, 6.0, 2.0),
        (lambda x: x * x, 9.0, 6.0),
        (lambda x: x.relu(), 3.0, 1.0),
        (lambda x: (x * -1.0).relu() * 5.0, -15.0 * LEAKY_SLOPE, -5.0 * LEAKY_SLOPE),
        (lambda x: x**2, 9.0, 6.0),
    ],
)
def test_simple_gradients(build, value, grads):
    x = Node(3.0)
    z = build(x)
    assert z.data() == pytest.approx(value)
    z.backward()
    assert x.grad() == pytest.approx(grads)


def test_the_leaky_slope_is_one_fifth_in_single_precision():
    # The one test that pins the slope's value; every other one reads it from
    # the package, so they keep passing if the slope is ever changed.
    assert LEAKY_SLOPE == float(np.float32(0.2))
    assert Node(-5.0).relu().data() == -1.0


@pytest.mark.parametrize(
    "start, slope",
    [(3.0, 1.0), (-5.0, LEAKY_SLOPE), (0.0, LEAKY_SLOPE), (-0.0, LEAKY_SLOPE)],
)
def test_relu(start, slope):
    value = float(np.float32(start) * np.float32(slope))
    x = Node(start)
    r = x.relu()
    assert r.data() == value and math.copysign(1, r.data()) == math.copysign(1, value)
    r.backward()
    assert x.grad() == float(np.float32(slope))
    r.backward()
    assert x.grad() == float(np.float32(slope) * 2)


def test_relu_of_nan_and_infinities():
    assert math.isnan(Node(math.nan).relu().data())
    assert Node(math.inf).relu().data() == math.inf
    assert Node(-math.inf).relu().data() == -math.inf


def test_power_with_a_number():
    x = Node(2.0)
    z = x**3
    assert (z.data(), z.op()) == (8.0, "pow")
    z.backward()
    assert x.grad() == 12.0
    assert (Node(0.0) ** -1).data() == 1e9
    assert (Node(6.0) / Node(0.0)).data() == 6e9
    assert math.isnan((Node(-8.0) ** (1 / 3)).data())
    # The offset of 1e-9 is added in double precision, then the result rounded.
    assert (Node(0.0) ** 1).data() == float(np.float32(1e-9))
    assert (Node(4.0) ** 0.5).data() == 2.0


def test_power_with_a_node():
    a, b = Node(2.0), Node(3.0)
    z = a**b
    assert (z.data(), z.op()) == (8.0, "pow")
    z.backward()
    assert b.grad() == float(np.float32(8) * np.float32(math.log(2)))
    assert b.grad() == pytest.approx(5.545, abs=1e-3)
    assert a.grad() == 12.0

    zero, e = Node(0.0), Node(2.0)
    w = zero**e
    w.backward()
    assert w.data() == 0.0 and zero.grad() == 0.0
    assert math.isnan(e.grad())


def test_product_with_a_number():
    x = Node(1.5)
    z = x * 2
    assert repr(z) == "Node(data=3, grad=0, op='*')"
    x2, c = z.prev()
    assert x2 is x and (c.op(), c.data(), c.prev()) == ("", 2.0, [])
    z.backward()
    assert (x.grad(), c.grad()) == (2.0, 1.5)


def test_difference_of_two_nodes():
    x, y = Node(5.0), Node(2.0)
    z = x - y
    assert z.op() == "+" and z.data() == 3.0
    first, m = z.prev()
    assert first is x and m.op() == "neg" and m.prev()[0] is y
    z.backward()
    assert (x.grad(), y.grad(), m.grad()) == (1.0, -1.0, 1.0)


def test_quotient_of_two_nodes():
    x, y = Node(3.0), Node(4.0)
    z = x / y
    assert z.op() == "*"
    first, q = z.prev()
    assert first is x and q.op() == "pow" and q.prev()[0] is y
    assert z.data() == float(np.float32(3.0) * np.float32(1 / (4.0 + 1e-9)))
    z.backward()
    # The reciprocal node receives the dividend's value, the divisor
    # -(y + 1e-9)^-2 times that.
    assert q.grad() == 3.0
    assert y.grad() == float(np.float32(-1.0 * math.pow(4.0 + 1e-9, -2.0) * 3.0))
    assert x.grad() == q.data()


def test_explicit_reflected_forms():
    x, y = Node(2.0), Node(7.0)
    p = x.__rmul__(y)
    p.backward()
    assert y.grad() == 2.0 and x.grad() == 7.0

    d = x.__rsub__(y)
    assert d.data() == 5.0
    assert x.__rtruediv__(y).data() == float(np.float32(7.0) * np.float32(1 / (2.0 + 1e-9)))
    assert x.__radd__(2).prev()[1].data() == 2.0


class Other:
    """An operand that answers every reflected operator."""

    def __radd__(self, other):
        return "radd"

    def __rmul__(self, other):
        return "rmul"

    def __rsub__(self, other):
        return "rsub"

    def __rtruediv__(self, other):
        return "rtruediv"

    def __rpow__(self, other):
        return "rpow"


@pytest.mark.parametrize(
    "call",
    [
        lambda x: x.__add__(None),
        lambda x: x.__add__("a"),
        lambda x: x.__radd__(None),
        lambda x: x.__radd__([1]),
        lambda x: x.__mul__(None),
        lambda x: x.__mul__("a"),
        lambda x: x.__rmul__(None),
        lambda x: x.__rmul__(Other()),
    ],
)
def test_operator_rows_answer_not_implemented(call):
    assert call(Node(1.0)) is NotImplemented


def test_not_implemented_lets_the_other_operand_answer():
    x = Node(1.0)
    assert x + Other() == "radd"
    assert x * Other() == "rmul"


@pytest.mark.parametrize(
    "call",
    [
        lambda x: x + None,
        lambda x: None + x,
        lambda x: x * "a",
        lambda x: x - 1,
        lambda x: x - 1.0,
        lambda x: 1 - x,
        lambda x: x / 2,
        lambda x: 2.0 / x,
        lambda x: 2**x,
        lambda x: x**None,
        lambda x: x ** "2",
        lambda x: pow(x, 2, 3),
        lambda x: x - None,
        lambda x: x.__sub__(1.0),
        lambda x: x.__rsub__(1.0),
        lambda x: x.__truediv__(2.0),
        lambda x: x.__rtruediv__(2.0),
        lambda x: x.__pow__(None),
        # These rows raise at once, so the other operand never gets its turn.
        lambda x: x - Other(),
        lambda x: x / Other(),
        lambda x: x ** Other(),
    ],
)
def test_type_errors(call):
    with pytest.raises(TypeError):
        call(Node(1.0))


@pytest.mark.parametrize(
    "build, value",
    [
        (lambda x: x + 1, 3.0),
        (lambda x: 1 + x, 3.0),
        (lambda x: x * 3, 6.0),
        (lambda x: 3 * x, 6.0),
        (lambda x: x + True, 3.0),
        (lambda x: x * np.float32(0.5), 1.0),
        (lambda x: x**2, 4.0),
        (lambda x: x ** np.int64(3), 8.0),
        (lambda x: x + 1e40, math.inf),
        (lambda x: x * -1e40, -math.inf),
    ],
)
def test_numbers_reach_the_number_rows(build, value):
    assert build(Node(2.0)).data() == pytest.approx(value, rel=1e-6)


def test_nan_and_infinities_propagate():
    inf = Node(math.inf)
    assert math.isnan((inf - inf).data())
    assert math.isnan((inf * 0).data())
    assert math.isnan((Node(-1.0) ** Node(0.5)).data())
    big = Node(3e38)
    assert (big + big).data() == math.inf
    assert (-(big * big)).data() == -math.inf


def test_negation_flips_the_sign_of_zero():
    z = -Node(0.0)
    assert math.copysign(1.0, z.data()) == -1.0
    assert repr(z) == "Node(data=-0, grad=0, op='neg')"
    assert math.copysign(1.0, (-z).data()) == 1.0


class Recording(Node):
    """A subclass whose operator methods note their calls and decline."""

    calls: list[str] = []

    def __add__(self, other):
        Recording.calls.append("add")
        return NotImplemented

    def __radd__(self, other):
        Recording.calls.append("radd")
        return NotImplemented

    def __rmul__(self, other):
        Recording.calls.append("rmul")
        return NotImplemented


@pytest.mark.parametrize(
    "build, calls, expected",
    [
        # A subclass's reflected method has the first turn, then the Node's own.
        (lambda x, r: x + r, ["radd"], ("+", 3.0, [leaf(1.0), leaf(2.0)])),
        (lambda x, r: x * r, ["rmul"], ("*", 2.0, [leaf(1.0), leaf(2.0)])),
        # The subclass's own method first, then the Node's reflected one.
        (lambda x, r: r + x, ["add"], ("+", 3.0, [leaf(2.0), leaf(1.0)])),
        (lambda x, r: r * x, [], ("*", 2.0, [leaf(2.0), leaf(1.0)])),
        (lambda x, r: r + 1.0, ["add"], None),
        (lambda x, r: x - r, [], ("+", -1.0, [leaf(1.0), ("neg", -2.0, [leaf(2.0)])])),
        (lambda x, r: r - x, [], ("+", 1.0, [leaf(2.0), ("neg", -1.0, [leaf(1.0)])])),
    ],
)
def test_operators_between_a_node_and_a_subclass(build, calls, expected):
    # Each method is called once at most, in the order of Python's operator
    # protocol for a subclass operand.
    Recording.calls = []
    x, r = Node(1.0), Recording(2.0)
    if expected is None:
        with pytest.raises(TypeError):
            build(x, r)
    else:
        assert shape(build(x, r)) == _as_f64(expected)
    assert Recording.calls == calls


def test_init_assigned_to_the_class_takes_over():
    out = run_python(
        """
        from _tovelix import Node
        init = Node.__init__
        def doubled(self, value):
            init(self, 2 * value)
        print(Node(1.5).data())
        Node.__init__ = doubled
        print(Node(1.5).data(), Node(2).data())
        """
    ).stdout.split()
    assert out == ["1.5", "3.0", "4.0"]


def test_operator_methods_assigned_to_the_class_take_over():
    out = run_python(
        """
        from _tovelix import Node
        x, y = Node(2.0), Node(3.0)
        Node.__mul__ = lambda self, other: "mul"
        Node.__radd__ = lambda self, other: "radd"
        Node.__neg__ = lambda self: "neg"
        print(x * y, x * 2, 1 + x, -x, (x + y).data(), (x ** 2).data())
        """
    ).stdout.split()
    assert out == ["mul", "mul", "radd", "neg", "5.0", "4.0"]


class Accessing(Node):
    """A subclass that overrides one accessor and inherits the others."""

    def data(self):
        return "own"


def test_accessors_on_subclasses_and_through_the_class():
    s = Accessing(3.0)
    (s * s).backward()
    assert (s.data(), s.grad(), Node.data(s)) == ("own", 6.0, 3.0)
    x = Node(2.0)
    assert (Node.data(x), Node.grad(x), Node.backward(x), x.grad()) == (2.0, 0.0, None, 1.0)


@pytest.mark.parametrize("name", ["data", "grad", "backward"])
@pytest.mark.parametrize(
    "call, invoked",
    [
        (lambda m: m(Node(1.0), 2), "Node(data=1, grad=0, op=''), 2"),
        (lambda m: m(Node(1.0), x=1), "Node(data=1, grad=0, op=''); kwargs: x=1"),
        (lambda m: m(3.0), "3.0"),
        (
            lambda m: m(Node.__new__(Node)),
            "<_tovelix.Node object without a value: __init__ was not called>",
        ),
    ],
    ids=["argument", "keyword", "float", "bare"],
)
def test_accessors_refuse_other_calls_as_before(name, call, invoked):
    result = "None" if name == "backward" else "float"
    message = (
        f"{name}(): incompatible function arguments. The following argument types are "
        f"supported:\n    1. (self: _tovelix.Node) -> {result}\n\nInvoked with: {invoked}"
    )
    with pytest.raises(TypeError) as error:
        call(getattr(Node, name))
    assert str(error.value) == message


def test_accessors_assigned_to_the_class_take_over():
    out = run_python(
        """
        from _tovelix import Node
        x = Node(2.0)
        Node.data = lambda self: "data"
        Node.grad = lambda self: "grad"
        Node.backward = lambda self: print("backward")
        x.backward()
        print(x.data(), x.grad(), (x * x).data())
        """
    ).stdout.split()
    assert out == ["backward", "data", "grad", "data"]
