"""Objects whose __init__ never ran hold no native object: using them, as
self or as an argument, raises TypeError instead of touching uninitialised
memory."""

import numpy as np
import pytest
from _tovelix import MLP, Layer, Module, Neuron, Node

CALLS = {
    Node: ["data", "grad", "op", "prev", "backward", "relu", "clear_prev", "__neg__"],
    Neuron: ["parameters", "clear_weights", "zero_grad"],
    Layer: ["parameters", "clear_neurons", "size", "zero_grad"],
    MLP: ["parameters", "zero_grad"],
}


@pytest.mark.parametrize("cls, method", [(c, m) for c, ms in CALLS.items() for m in ms])
def test_methods_refuse_an_object_made_by_new_alone(cls, method):
    bare = cls.__new__(cls)
    with pytest.raises(TypeError):
        getattr(bare, method)()


@pytest.mark.parametrize("cls", [Node, Neuron, Layer, MLP])
def test_text_form_of_an_object_made_by_new_alone(cls):
    # A placeholder, not an error: the message of every refused call quotes
    # the repr of its arguments, so a failing repr would fail again there.
    text = repr(cls.__new__(cls))
    assert text == f"<_tovelix.{cls.__name__} object without a value: __init__ was not called>"
    with pytest.raises(TypeError, match="without a value"):
        Node(cls.__new__(cls))
    with pytest.raises(TypeError):
        cls.__repr__(3)


def test_bare_objects_as_arguments_and_operands():
    bare = Node.__new__(Node)
    x = Node(2.0)
    for call in (
        lambda: x + bare,
        lambda: bare + x,
        lambda: x * bare,
        lambda: x - bare,
        lambda: x / bare,
        lambda: x**bare,
        lambda: 1 + bare,
        lambda: Neuron(1)([bare]),
        lambda: Layer(1, 2)((bare,)),
        lambda: MLP(1, [1])([bare]),
        lambda: MLP.step(MLP.__new__(MLP), 0.1),
        lambda: MLP.__new__(MLP)(np.ones(2, np.float32)),
        lambda: Module.zero_grad(Neuron.__new__(Neuron)),
    ):
        with pytest.raises(TypeError):
            call()
    assert x.grad() == 0.0 and x.prev() == []


def test_init_after_new_gives_a_working_object():
    node = Node.__new__(Node)
    node.__init__(3.0)
    assert (node * 2.0).data() == 6.0
    neuron = Neuron.__new__(Neuron)
    neuron.__init__(2, False)
    assert len(neuron.parameters()) == 3


def test_subclass_that_skips_the_base_init():
    escaped = []

    class Sloppy(Node):
        def __init__(self):
            escaped.append(self)

    with pytest.raises(TypeError):
        Sloppy()
    with pytest.raises(TypeError):
        escaped[0].backward()
    with pytest.raises(TypeError):
        Node(1.0) + escaped[0]


@pytest.mark.parametrize(
    "call",
    [
        lambda: Node.data(None),
        lambda: Node.grad(None),
        lambda: Node.backward(None),
        lambda: Node.clear_prev(None),
        lambda: Node.op(None),
        lambda: Node.prev(None),
        lambda: Node.relu(None),
        lambda: Node.__neg__(None),
        lambda: Module.zero_grad(None),
        lambda: MLP.parameters(None),
        lambda: MLP.step(None, 0.1),
        lambda: Layer.size(None),
        lambda: Neuron.clear_weights(None),
        lambda: MLP.__call__(None, np.ones(2, np.float32)),
    ],
)
def test_methods_refuse_none_as_the_receiver(call):
    # pybind11 would pass None on as a null receiver.
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()
