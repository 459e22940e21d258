"""MLP: construction, forward calls on node lists and arrays, step, text."""

import numpy as np
import pytest
from _tovelix import MLP, Module, Node
from helpers import LEAKY_SLOPE, mlp32, neuron_text, run_python, values
from tovelix._rectifier import rectify


def mlp_text(params, nin, nouts):
    data = values(params)
    text, k, inputs = "MLP(\n", 0, nin
    for nout in nouts:
        text += "Layer(\n"
        for _ in range(nout):
            text += "  " + neuron_text(data[k : k + inputs + 1])
            k += inputs + 1
        inputs = nout
    assert k == len(data)
    return text + f"))\nTotal Parameters: {len(data)}"


# ---- construction and text -------------------------------------------------------


@pytest.mark.parametrize(
    "nin, nouts, total",
    [(2, [3, 1], 13), (4, [5], 25), (2, [16, 16, 1], 337), (3, [0, 2], 2), (0, [2], 2)],
)
def test_parameters_and_text(nin, nouts, total):
    net = MLP(nin, nouts)
    assert isinstance(net, Module)
    params = net.parameters()
    assert len(params) == total
    text = repr(net)
    assert text == mlp_text(params, nin, nouts)
    assert text.startswith("MLP(\n") and text.endswith(f"))\nTotal Parameters: {total}")


def test_text_number_format():
    net = MLP(1, [2])
    w0, b0, w1, b1 = net.parameters()
    # Move the zero biases to chosen values: bias - grad * 1.0.
    (b0 * -1234567.0 + b1 * -1e-5).backward()
    net.step(1.0)
    assert b0.data() == 1234567.0
    lines = repr(net).split("\n")
    assert lines[2].endswith(", b = 1.23457e+06)")
    assert lines[3].endswith(", b = 1e-05)")
    assert lines[4:] == ["))", "Total Parameters: 4"]


def test_sequence_of_sizes():
    assert len(MLP(2, (3, 1)).parameters()) == 13
    assert len(MLP(2, [np.int32(3)]).parameters()) == 9


@pytest.mark.parametrize(
    "nin, nouts, message",
    [
        (2, [], r"."),
        (-1, [2], r"^vector::reserve$"),
        (2, [3, -2], r"^vector::reserve$"),
        (2, [-1], r"negative"),
        (-1, [0], r"negative"),
    ],
)
def test_construction_refuses_sizes(nin, nouts, message):
    with pytest.raises(ValueError, match=message):
        MLP(nin, nouts)


def test_every_layer_is_rectified():
    net = MLP(2, [3, 1])
    (out,) = net([Node(1.0), Node(-1.0)])
    assert out.op() == "LeakyReLU"


# ---- forward calls ------------------------------------------------------------------


def test_node_list_call_follows_the_layers():
    net = MLP(2, [2, 1])
    x = [0.5, -1.25]
    (expected,) = mlp32(values(net.parameters()), x, 2, [2, 1])
    (out,) = net([Node(v) for v in x])
    assert out.data() == expected


def test_gradients_reach_inputs_and_parameters():
    net = MLP(2, [4, 1])
    a, b = Node(1.0), Node(2.0)
    (out,) = net([a, b])
    out.backward()
    params = net.parameters()
    assert params[-1].grad() in (1.0, LEAKY_SLOPE)
    assert any(p.grad() != 0.0 for p in params[:-5])


def chain_by_hand(params, x, nin, nouts):
    """The network's outputs built from the operators, neuron by neuron."""
    at = 0
    for nout in nouts:
        outputs = []
        for _ in range(nout):
            total = params[at + nin]
            for w, v in zip(params[at : at + nin], x):
                total = total + w * v
            outputs.append(total.relu())
            at += nin + 1
        x, nin = outputs, nout
    return x


# Losses over the outputs of two calls: each call alone is a tree below the
# loss only where no layer's outputs feed several neurons.
LOSSES = {
    "first output": lambda a, b: a[0],
    "sum of both calls": lambda a, b: a[0] + b[-1] * 0.5,
    "output used twice": lambda a, b: a[0] * a[0] + b[0],
}


@pytest.mark.parametrize("nouts", [[1], [3, 1], [3, 3, 1], [4, 2, 2]])
@pytest.mark.parametrize("loss", LOSSES.values(), ids=LOSSES.keys())
def test_gradients_are_the_chains_built_by_hand(nouts, loss):
    net = MLP(2, nouts)
    params = net.parameters()
    inputs = ([0.5, -0.25], [-1.5, 2.0])
    loss(*(net([Node(v) for v in x]) for x in inputs)).backward()
    engine = [p.grad() for p in params]
    net.zero_grad()
    loss(*(chain_by_hand(params, [Node(v) for v in x], 2, nouts) for x in inputs)).backward()
    assert engine == [p.grad() for p in params]


def test_results_stay_valid_after_later_calls():
    net, other = MLP(2, [3, 2]), MLP(2, [1])
    a = Node(1.0)
    first = net([a, Node(2.0)])
    before = values(first)
    net([Node(-1.0), Node(-2.0)])
    other(np.array([3.0, 4.0], dtype=np.float32))
    assert values(first) == before
    first[0].backward()
    assert a.grad() != 0.0


def test_results_outlive_the_network():
    a = Node(1.0)
    net = MLP(1, [2, 1])
    (out,) = net([a])
    value = out.data()
    del net
    MLP(1, [1])([Node(0.0)])
    assert out.data() == value
    out.backward()


def test_parameter_lists_are_independent():
    a, b = MLP(2, [2]), MLP(2, [2])
    pa = a.parameters()
    pb = b.parameters()
    assert not any(x is y for x, y in zip(pa, pb))
    assert all(x is y for x, y in zip(pa, a.parameters()))
    pa.clear()
    assert len(a.parameters()) == 6


def test_extra_inputs_are_ignored():
    net = MLP(2, [3, 1])
    a, b, c = Node(0.5), Node(0.25), Node(7.0)
    assert values(net([a, b, c])) == values(net([a, b]))
    net([a, b, c])[0].backward()
    assert c.grad() == 0.0


def base():
    return np.array([0.1, -2.5, 3.75, 0.3, 9.0, -0.7], dtype=np.float64)


@pytest.mark.parametrize(
    "make",
    [
        lambda v: v.astype(np.float32),
        lambda v: v,
        lambda v: list(v),
        lambda v: tuple(float(x) for x in v),
        lambda v: np.repeat(v.astype(np.float32), 2)[::2],
        lambda v: np.ascontiguousarray(np.stack([v, -v]).T.astype(np.float32))[:, 0],
        lambda v: v.astype(np.float32)[::-1][::-1],
        lambda v: v.astype(np.float16).astype(np.float32),
    ],
    ids=["float32", "float64", "list", "tuple", "strided", "column", "reversed-twice", "from-f16"],
)
def test_array_inputs_match_node_inputs(make):
    net = MLP(6, [4, 2])
    arg = make(base())
    expected = values(net([Node(float(x)) for x in np.asarray(arg, dtype=np.float32)]))
    out = net(arg)
    assert values(out) == expected
    assert all(n.op() == "LeakyReLU" for n in out)


def test_float64_rounds_to_single_precision():
    net = MLP(1, [1])
    assert values(net(np.array([0.1]))) == values(net([Node(0.1)]))
    assert values(net([0.1])) == values(net(np.array([0.1], dtype=np.float32)))


@pytest.mark.parametrize("dtype", [np.int8, np.int32, np.int64, np.uint16, np.bool_])
def test_integer_arrays(dtype):
    net = MLP(3, [2])
    arr = np.array([1, 0, 1], dtype=dtype)
    assert values(net(arr)) == values(net([Node(1.0), Node(0.0), Node(1.0)]))


def test_reversed_view_reads_through_the_stride():
    net = MLP(3, [2])
    arr = np.array([1.0, 2.0, 3.0], dtype=np.float32)[::-1]
    assert values(net(arr)) == values(net([Node(3.0), Node(2.0), Node(1.0)]))


def test_node_sequences_of_every_kind():
    net = MLP(2, [2])
    xs = [Node(0.5), Node(1.5)]
    expected = values(net(xs))
    assert values(net(tuple(xs))) == expected
    assert values(net(x for x in xs)) == expected
    assert values(net(map(lambda x: x, xs))) == expected
    # An object array holding nodes is a sequence of nodes, not numbers.
    assert values(net(np.array(xs, dtype=object))) == expected


@pytest.mark.parametrize(
    "arg, message",
    [
        (np.zeros(0, dtype=np.float32), "Input array is empty"),
        (np.zeros((2, 0), dtype=np.float32), "Input array is empty"),
        (np.zeros((0, 3), dtype=np.float64), "Input array is empty"),
        (np.zeros((2, 3), dtype=np.float32), "Expected 1D array, got 2D array"),
        (np.zeros((1, 3), dtype=np.float32), "Expected 1D array, got 2D array"),
        (np.zeros((1, 1, 3)), "Expected 1D array, got 3D array"),
        (np.float32(1.0), "Expected 1D array, got 0D array"),
        (np.array(2.0, dtype=np.float32), "Expected 1D array, got 0D array"),
        (1.5, "Expected 1D array, got 0D array"),
        (7, "Expected 1D array, got 0D array"),
        (np.zeros(4, dtype=np.float32), "Input dimension mismatch: expected 3 but got 4"),
        (np.zeros(1), "Input dimension mismatch: expected 3 but got 1"),
        ([1.0, 2.0], "Input dimension mismatch: expected 3 but got 2"),
    ],
)
def test_array_errors(arg, message):
    net = MLP(3, [2])
    with pytest.raises(ValueError, match=f"^{message}$"):
        net(arg)


@pytest.mark.parametrize(
    "arg, message",
    [
        (np.zeros(0, dtype=np.float32), "Input array is empty"),
        (np.zeros(1, dtype=np.float32), "Input dimension mismatch: expected 0 but got 1"),
        (np.zeros(5), "Input dimension mismatch: expected 0 but got 5"),
    ],
)
def test_no_inputs_refuses_every_array(arg, message):
    net = MLP(0, [2])
    with pytest.raises(ValueError, match=f"^{message}$"):
        net(arg)
    assert values(net([])) == [0.0, 0.0]


def test_first_layer_without_neurons_checks_input_count():
    net = MLP(3, [0, 2])
    out = net(np.ones(3, dtype=np.float32))
    assert values(out) == [0.0, 0.0]
    with pytest.raises(ValueError, match="^Input dimension mismatch: expected 3 but got 2$"):
        net(np.ones(2, dtype=np.float32))
    with pytest.raises(ValueError, match="^Input list too short: expected at least 3 but got 2$"):
        net([Node(1.0), Node(1.0)])


def test_short_node_list():
    net = MLP(3, [2])
    with pytest.raises(ValueError, match="^Input list too short: expected at least 3 but got 0$"):
        net([])


@pytest.mark.parametrize(
    "bad",
    [
        "abc",
        b"abc",
        [Node(1.0), "x", Node(2.0)],
        [Node(1.0), 2.0, 3.0],
        {"a": 1},
        np.array(["a", "b", "c"]),
    ],
    ids=["str", "bytes", "mixed-str", "mixed-number", "dict", "str-array"],
)
def test_call_refuses_other_arguments(bad):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        MLP(3, [2])(bad)


# ---- step and zero_grad ------------------------------------------------------------


@pytest.mark.parametrize("lr", [0.1, 0.0, -0.5])
def test_step(lr):
    net = MLP(2, [3, 1])
    (out,) = net([Node(1.0), Node(-2.0)])
    (out * out).backward()
    params = net.parameters()
    before = [np.float32(p.data()) for p in params]
    grads = [np.float32(p.grad()) for p in params]
    assert any(g != 0.0 for g in grads)
    net.step(lr)
    for p, v, g in zip(params, before, grads):
        assert p.data() == np.float32(v - np.float32(g * np.float32(lr)))
        assert p.grad() == 0.0 and p.prev() == []
    if lr == 0.0:
        assert [p.data() for p in params] == before


def test_step_keyword_and_kinds():
    net = MLP(1, [1])
    net.step(lr=0.5)
    net.step(1)
    with pytest.raises(TypeError):
        net.step("0.1")
    with pytest.raises(TypeError):
        net.step(rate=0.1)
    assert "Performs a step of gradient descent." in MLP.step.__doc__


def test_parameters_survive_the_network():
    net = MLP(2, [2])
    params = net.parameters()
    text = repr(net)
    del net
    # The network handed fresh leaves to its layers when it went; the nodes
    # held here are the old ones and keep their values.
    assert all(p.op() == "" for p in params)
    assert text.count("Neuron(") == 2


# ---- learning -------------------------------------------------------------------------


def train_separable(steps=150):
    """Trains a small network on a linearly separable set; returns the accuracy."""
    rng = np.random.default_rng(7)
    X = rng.uniform(-1.0, 1.0, size=(40, 2)).astype(np.float32)
    X = X[np.abs(X[:, 0] - X[:, 1]) > 0.2]  # keep a margin around the boundary
    y = np.where(X[:, 0] > X[:, 1], 1.0, -1.0)
    net = MLP(2, [8, 1])
    for k in range(steps):
        margins = [net(x)[0] * float(t) for x, t in zip(X, y)]
        losses = [rectify(-m + 1.0) for m in margins]  # the hinge max(0, 1 - m)
        total = losses[0]
        for term in losses[1:]:
            total = total + term
        loss = total * (1.0 / len(losses))
        loss.backward()
        net.step(0.5 * (1.0 - 0.9 * k / steps))
    scores = np.array([net(x)[0].data() for x in X])
    return float(np.mean(np.sign(scores) == y))


def test_training_learns_a_separable_set():
    # Weights are random; a bad start may stall, so allow fresh networks.
    best = 0.0
    for _ in range(5):
        best = max(best, train_separable())
        if best >= 0.95:
            break
    assert best >= 0.95


class ArraySubclass(np.ndarray):
    pass


class NetSubclass(MLP):
    pass


@pytest.mark.parametrize(
    "make",
    [
        lambda v: v,
        lambda v: v.view(ArraySubclass),
        lambda v: v.astype(">f4"),
        lambda v: np.asfortranarray(v),
        lambda v: np.repeat(v, 2)[::2],
        lambda v: v.astype(np.float64),
    ],
    ids=["exact", "array-subclass", "big-endian", "fortran", "strided", "float64"],
)
@pytest.mark.parametrize("cls", [MLP, NetSubclass])
def test_direct_and_general_array_calls_agree(make, cls):
    # Exact float32 vectors on an exact MLP are served without pybind11's
    # dispatch; every other array and receiver goes through it. Both give the
    # values of the node-list call, as objects that come back as themselves.
    net = cls(3, [4, 2])
    arg = make(np.array([0.25, -1.5, 3.0], dtype=np.float32))
    expected = values(net([Node(float(x)) for x in np.asarray(arg, dtype=np.float32)]))
    out = net(arg)
    assert type(out) is list and values(out) == expected
    total = out[0] + out[1]
    assert total.prev()[0] is out[0] and total.prev()[1] is out[1]


def test_calls_beside_the_direct_path_keep_their_messages():
    net = MLP(3, [2])
    x = np.zeros(3, dtype=np.float32)
    for call in (
        lambda: net(x, 1),
        lambda: net(arg0=x),
        lambda: MLP.__call__(Node(1.0), x),
        lambda: MLP.__new__(MLP)(x),
    ):
        with pytest.raises(TypeError, match=r"^__call__\(\): incompatible function arguments"):
            call()
    with pytest.raises(ValueError, match="^Input array is empty$"):
        MLP(0, [1])(np.zeros(0, dtype=np.float32))
    assert MLP.__call__.__doc__.startswith("__call__(*args, **kwargs)\nOverloaded function.")


def test_call_assigned_to_the_class_takes_over():
    out = run_python(
        """
        import numpy as np
        from _tovelix import MLP
        net = MLP(2, [1])
        x = np.ones(2, dtype=np.float32)
        call = MLP.__call__
        MLP.__call__ = lambda self, arg: ["assigned", len(call(self, arg))]
        print(*net(x))
        """
    ).stdout.split()
    assert out == ["assigned", "1"]
