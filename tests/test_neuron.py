"""Module and Neuron: construction, forward graph, gradients, parameters, text."""

import numpy as np
import pytest
from _tovelix import Module, Neuron, Node
from helpers import LEAKY_SLOPE32, leaky32, neuron32, neuron_text, values


def weighted_sum(params, inputs):
    """The neuron's pre-activation, accumulated in single precision in its order."""
    return neuron32(values(params), inputs, nonlin=False)


# ---- construction ----------------------------------------------------------


def test_module_is_abstract_base():
    with pytest.raises(TypeError, match=r"_tovelix\.Module: No constructor defined!"):
        Module()
    n = Neuron(2)
    assert isinstance(n, Module)
    n.zero_grad()


@pytest.mark.parametrize(
    "args, kwargs, nin, nonlin",
    [
        ((3,), {}, 3, True),
        ((True,), {}, 1, True),
        ((3, 0), {}, 3, False),
        ((3, None), {}, 3, False),
        ((3, False), {}, 3, False),
        ((3, 1), {}, 3, True),
        ((), {"nin": 3, "nonlin": False}, 3, False),
        ((2,), {"nonlin": False}, 2, False),
        ((0,), {}, 0, True),
        ((np.int64(2),), {}, 2, True),
    ],
)
def test_construction_arguments(args, kwargs, nin, nonlin):
    n = Neuron(*args, **kwargs)
    assert len(n.parameters()) == nin + 1
    out = n([Node(1.0)] * nin)
    if nonlin:
        assert out.op() == "LeakyReLU"
    else:
        assert out.op() == ("+" if nin else "")


@pytest.mark.parametrize("nin", [-1, -2, -(2**31)])
def test_negative_input_count(nin):
    with pytest.raises(ValueError, match=r"^vector::reserve$"):
        Neuron(nin)


@pytest.mark.parametrize("nin", [0, 1, 2, 7, 1000])
def test_initial_weights_within_bound(nin):
    g = np.float32(np.sqrt(np.float32(6.0) / np.float32(nin + 1)))
    n = Neuron(nin)
    *weights, bias = values(n.parameters())
    assert bias == 0.0
    for w in weights:
        assert np.float32(w) == w  # single precision values
        assert -g <= w < g
    if nin >= 1000:
        # The draws spread over the whole interval.
        assert min(weights) < -g / 2 and max(weights) > g / 2


def test_bound_values_for_small_inputs():
    # The bound as the construction computes it, in single precision.
    assert np.float32(np.sqrt(np.float32(6.0) / np.float32(1))) == np.float32(2.4494898)
    assert np.float32(np.sqrt(np.float32(6.0) / np.float32(2))) == np.float32(1.7320508)
    assert np.float32(np.sqrt(np.float32(6.0) / np.float32(3))) == np.float32(1.4142135)


def test_two_neurons_differ():
    a, b = Neuron(5), Neuron(5)
    assert values(a.parameters())[:5] != values(b.parameters())[:5]


def test_parameters_are_leaves():
    for p in Neuron(3).parameters():
        assert p.op() == "" and p.prev() == [] and p.grad() == 0.0


# ---- forward graph and gradients ---------------------------------------------


def test_linear_neuron_graph_and_gradients():
    n = Neuron(2, False)
    w0, w1, bias = n.parameters()
    a, b = Node(1.5), Node(-2.0)
    out = n([a, b])
    assert out.op() == "+"
    assert out.data() == weighted_sum(n.parameters(), [1.5, -2.0])

    # (((bias + w0*a) + w1*b): a left-leaning chain over the caller's nodes
    first, p1 = out.prev()
    assert first.op() == "+" and p1.op() == "*"
    assert p1.prev()[0] is w1 and p1.prev()[1] is b
    start, p0 = first.prev()
    assert start is bias
    assert p0.prev()[0] is w0 and p0.prev()[1] is a

    out.backward()
    assert w0.grad() == a.data() and w1.grad() == b.data()
    assert bias.grad() == 1.0
    assert a.grad() == w0.data() and b.grad() == w1.data()


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_rectifier_is_leaky(sign):
    n = Neuron(1)
    (w, bias) = n.parameters()
    x = Node(sign * 2.0 * np.sign(w.data()))  # sum of the requested sign
    out = n([x])
    s = weighted_sum(n.parameters(), [x.data()])
    assert (s > 0) == (sign > 0)
    assert out.op() == "LeakyReLU"
    assert out.data() == leaky32(s)
    out.backward()
    slope = 1.0 if s > 0 else LEAKY_SLOPE32
    assert bias.grad() == pytest.approx(slope)
    assert w.grad() == pytest.approx(slope * x.data())


def test_zero_inputs():
    n = Neuron(0)
    (bias,) = n.parameters()
    assert repr(n) == "Neuron(b = 0)\n"
    out = n([])
    assert out.op() == "LeakyReLU" and out.data() == 0.0
    assert out.prev()[0] is bias

    linear = Neuron(0, False)
    assert linear([]) is linear.parameters()[0]
    # Extra inputs are never read.
    assert linear([Node(3.0)]) is linear.parameters()[0]


def test_extra_inputs_are_ignored():
    n = Neuron(2)
    a, b, c = Node(0.5), Node(-0.25), Node(9.0)
    short = n([a, b])
    long = n([a, b, c])
    assert long.data() == short.data()
    long.backward()
    assert c.grad() == 0.0 and a.grad() != 0.0


@pytest.mark.parametrize(
    "make",
    [
        lambda xs: xs,
        lambda xs: tuple(xs),
        lambda xs: (x for x in xs),
        lambda xs: dict.fromkeys(xs).keys(),
        lambda xs: map(lambda x: x, xs),
    ],
    ids=["list", "tuple", "generator", "dict-keys", "map"],
)
def test_input_sequence_kinds(make):
    n = Neuron(3)
    xs = [Node(0.5), Node(-1.0), Node(2.0)]
    assert n(make(xs)).data() == n(xs).data()


@pytest.mark.parametrize(
    "bad",
    ["abc", b"ab", [1.0, 2.0, 3.0], np.ones(3, dtype=np.float32), Node(1.0), None, 3],
    ids=["str", "bytes", "numbers", "array", "node", "none", "int"],
)
def test_call_refuses_non_nodes(bad):
    with pytest.raises(TypeError):
        Neuron(3)(bad)


@pytest.mark.parametrize("given", [0, 1, 2])
def test_short_input_list(given):
    n = Neuron(3)
    with pytest.raises(
        ValueError, match=rf"^Input list too short: expected at least 3 but got {given}$"
    ):
        n([Node(1.0)] * given)
    # The neuron is still usable.
    assert n([Node(1.0)] * 3).op() == "LeakyReLU"


# ---- results outlive later calls ------------------------------------------------


def test_call_results_stay_valid():
    n, m = Neuron(2), Neuron(2)
    a, b = Node(1.0), Node(2.0)
    first = n([a, b])
    value, ops = first.data(), [p.op() for p in first.prev()]
    m([Node(-1.0), Node(-2.0)])
    n([b, a])
    assert first.data() == value
    assert [p.op() for p in first.prev()] == ops
    first.backward()
    assert a.grad() != 0.0


def test_result_outlives_neuron():
    a = Node(1.0)
    n = Neuron(1)
    w = n.parameters()[0]
    out = n([a])
    del n
    Neuron(1)([Node(3.0)])
    out.backward()
    assert a.grad() != 0.0 and w.grad() == a.data() * (1.0 if out.data() > 0 else LEAKY_SLOPE32)


def test_parameters_lists():
    n, m = Neuron(3), Neuron(3)
    first = n.parameters()
    second = n.parameters()
    assert first is not second
    assert len(first) == 4
    assert all(x is y for x, y in zip(first, second))
    first.append(Node(0.0))
    first.clear()
    m.parameters()
    third = n.parameters()
    assert len(third) == 4 and all(x is y for x, y in zip(second, third))
    assert not any(x is y for x, y in zip(third, m.parameters()))


def test_clear_weights():
    n = Neuron(3)
    xs = [Node(1.0), Node(2.0), Node(3.0)]
    text = repr(n)
    value = n(xs).data()
    old = n.parameters()
    n(xs).backward()
    old_grads = [p.grad() for p in old]
    assert old_grads[-1] != 0.0

    n.clear_weights()
    new = n.parameters()
    assert repr(n) == text
    assert values(new) == values(old)
    assert not any(x is y for x, y in zip(old, new))
    assert all(p.grad() == 0.0 and p.prev() == [] and p.op() == "" for p in new)
    assert [p.grad() for p in old] == old_grads
    assert n(xs).data() == value


def test_repr_lists_weights_then_bias():
    for nin in (0, 1, 4):
        n = Neuron(nin)
        text = repr(n)
        assert text == neuron_text(values(n.parameters()))
        assert text.endswith(")\n")
