"""Layer: a row of rectified neurons over the same inputs."""

import pytest
from _tovelix import Layer, Module, Node
from helpers import LEAKY_SLOPE, leaky32, neuron32, neuron_text, values


def layer_text(params, nin):
    """The text a layer shows for its parameter list, neuron by neuron."""
    text = "Layer(\n"
    data = values(params)
    for k in range(0, len(data), nin + 1):
        text += "  " + neuron_text(data[k : k + nin + 1])
    return text


def test_is_module():
    layer = Layer(2, 3)
    assert isinstance(layer, Module)


def test_sizes_and_parameter_order():
    layer = Layer(2, 3)
    assert layer.size() == 3
    assert [layer.input_size(i) for i in range(3)] == [2, 2, 2]
    params = layer.parameters()
    assert len(params) == 9
    assert [params[i].data() for i in (2, 5, 8)] == [0.0, 0.0, 0.0]
    assert all(params[i].data() != 0.0 for i in (0, 1, 3, 4, 6, 7))
    assert repr(layer) == layer_text(params, 2)


def test_repr_has_no_closing_line():
    text = repr(Layer(1, 2))
    lines = text.split("\n")
    assert lines[0] == "Layer("
    assert lines[1].startswith("  Neuron(") and lines[2].startswith("  Neuron(")
    assert lines[3] == "" and text.endswith(")\n")


def test_empty_layer():
    layer = Layer(3, 0)
    assert layer.size() == 0
    assert layer([]) == [] and layer([Node(1.0)]) == []
    assert layer.parameters() == []
    assert repr(layer) == "Layer(\n"
    layer.zero_grad()
    layer.clear_neurons()


def test_layer_without_inputs():
    layer = Layer(0, 2)
    out = layer([])
    biases = layer.parameters()
    assert len(out) == 2 and out[0] is not out[1]
    for node, bias in zip(out, biases):
        assert node.data() == 0.0 and node.op() == "LeakyReLU"
        assert node.prev()[0] is bias


def test_call_graph_and_gradients():
    layer = Layer(2, 3)
    a, b = Node(0.75), Node(-1.5)
    out = layer([a, b])
    assert len(out) == 3 and len({id(n) for n in out}) == 3
    assert all(n.op() == "LeakyReLU" for n in out)

    params = values(layer.parameters())
    expected_a = expected_b = 0.0
    for j in range(3):
        w0, w1, bias = params[3 * j : 3 * j + 3]
        s = neuron32([w0, w1, bias], [a.data(), b.data()], nonlin=False)
        assert out[j].data() == leaky32(s)
        slope = 1.0 if s > 0 else LEAKY_SLOPE
        expected_a += slope * w0
        expected_b += slope * w1

    (out[0] + out[1] + out[2]).backward()
    # Each input collects the gradient of all three neurons.
    assert a.grad() == pytest.approx(expected_a, rel=1e-5)
    assert b.grad() == pytest.approx(expected_b, rel=1e-5)


def test_results_stay_valid_after_later_calls():
    layer, other = Layer(2, 2), Layer(2, 4)
    first = layer([Node(1.0), Node(2.0)])
    before = values(first)
    second = layer([Node(-3.0), Node(0.5)])
    other([Node(5.0), Node(5.0)])
    assert first is not second
    assert values(first) == before
    first[0].backward()
    assert layer.parameters()[2].grad() != 0.0


def test_parameter_lists_are_snapshots():
    layer, other = Layer(2, 2), Layer(2, 2)
    first = layer.parameters()
    first.clear()
    other.parameters()
    again = layer.parameters()
    assert len(again) == 6
    assert all(x is y for x, y in zip(again, layer.parameters()))
    assert not any(x is y for x, y in zip(again, other.parameters()))


def test_clear_neurons():
    layer = Layer(2, 2)
    xs = [Node(1.0), Node(2.0)]
    text = repr(layer)
    old = layer.parameters()
    out = layer(xs)
    (out[0] + out[1]).backward()
    old_grads = [p.grad() for p in old]

    layer.clear_neurons()
    new = layer.parameters()
    assert repr(layer) == text
    assert values(new) == values(old)
    assert not any(x is y for x, y in zip(old, new))
    assert all(p.grad() == 0.0 and p.prev() == [] for p in new)
    assert [p.grad() for p in old] == old_grads
    assert values(layer(xs)) == values(out)


def test_neurons_have_their_own_weights():
    weights = values(Layer(4, 3).parameters())
    assert weights[0:4] != weights[5:9] != weights[10:14]


@pytest.mark.parametrize(
    "nin, nout, message",
    [
        (-1, 1, r"^vector::reserve$"),
        (-5, 3, r"^vector::reserve$"),
        (2, -2, r"^vector::reserve$"),
        (-1, -2, r"^vector::reserve$"),
        # Sizes the reservation alone would let through are refused as well.
        (2, -1, r"negative"),
        (-1, -1, r"negative"),
        (-3, 0, r"negative"),
    ],
)
def test_negative_sizes(nin, nout, message):
    with pytest.raises(ValueError, match=message):
        Layer(nin, nout)


def test_input_size_index():
    layer = Layer(2, 3)
    with pytest.raises(TypeError):
        layer.input_size(-1)
    with pytest.raises(IndexError):
        layer.input_size(3)
    with pytest.raises(IndexError):
        Layer(2, 0).input_size(0)


def test_input_errors():
    layer = Layer(3, 2)
    with pytest.raises(ValueError, match=r"^Input list too short: expected at least 3 but got 2$"):
        layer([Node(1.0), Node(2.0)])
    with pytest.raises(TypeError):
        layer("abc")
    assert len(layer((Node(1.0), Node(2.0), Node(3.0), Node(4.0)))) == 2
