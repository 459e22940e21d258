"""Dropping every reference frees every node.

Checking builds (./run.sh sanitize, or any build with TOVELIX_DEBUG_COUNTERS)
export the live-node counter as tovelix_live_nodes(); elsewhere these tests
are skipped. The static result objects of Neuron, Layer and MLP keep their
last results alive until the next call of the same kind, so every count is
taken after flushing them with calls on tiny anchor modules.
"""

import gc

import numpy as np
import pytest
from _tovelix import MLP, Layer, Neuron, Node
from helpers import flush_static_results, live_nodes

pytestmark = pytest.mark.skipif(
    live_nodes is None, reason="needs a build that exports tovelix_live_nodes (./run.sh sanitize)"
)


@pytest.fixture
def counted():
    """Fails the test unless the node count returns to where it started."""
    flush_static_results()
    # No automatic collection in between: it could free nodes that earlier
    # tests left in reference cycles and make the count drop.
    gc.disable()
    try:
        start = live_nodes()
        yield start
        flush_static_results()
        assert live_nodes() == start
    finally:
        gc.enable()


def test_counter_counts_constructions_and_destructions(counted):
    x = Node(1.0)
    y = x * 2.0  # the product and its constant
    assert live_nodes() == counted + 3
    del x
    assert live_nodes() == counted + 3  # y still owns x
    del y
    assert live_nodes() == counted


def expression_graph():
    a, b, c = Node(2.0), Node(-3.0), Node(0.0)
    z = ((a * b + 1) * (a - b) / c) ** 2.0 + (a**b).relu() - (-c) + 3 * a + b.__rsub__(a)
    z = z + a.__rtruediv__(b) + a.__radd__(b) + a.__rmul__(b)
    z.backward()
    kept = [n.prev() for n in z.prev()]  # Python objects for inner nodes
    z.backward()
    del kept


def cleared_operands_then_backward():
    # clear_prev drops operands that the node's step still knows about; the
    # bookkeeping for them must go away with the node.
    a, b = Node(3.0), Node(4.0)
    m = (a * b) * (a + b)
    inner = m.prev()[0]
    m.clear_prev()
    inner.clear_prev()
    del a
    m.backward()
    inner.backward()
    del inner


def released_nodes_sharing_an_operand():
    # Many released nodes on the lists of the same operands, some dying
    # before the operand, some after it.
    x = Node(3.0)
    products = [x * x if i % 2 else x * 2.0 for i in range(200)]
    for p in products:
        p.clear_prev()
    del products[50:150:3]
    del x
    products[0].backward()
    del products


def node_among_other_bases():
    # pybind11's deallocator frees these objects, Node part and all.
    class NeuronNode(Neuron, Node):
        def __init__(self):
            Neuron.__init__(self, 2)
            Node.__init__(self, 1.0)

    objects = [NeuronNode() for _ in range(10)]
    y = objects[0] * objects[1]
    del objects
    y.backward()


def neuron_training():
    n = Neuron(5)
    xs = [Node(float(i)) for i in range(5)]
    for _ in range(3):
        out = n(xs)
        (out * out).backward()
        n.zero_grad()
    n.clear_weights()
    out = n(tuple(xs))
    out.backward()
    n.clear_weights()
    del n  # out still holds the old parameters
    out.backward()


def layer_training():
    layer = Layer(3, 4)
    xs = [Node(0.5), Node(-1.0), Node(2.0), Node(9.0)]
    outs = layer(xs)
    loss = outs[0]
    for o in outs[1:]:
        loss = loss + o * o
    loss.backward()
    layer.clear_neurons()
    params = layer.parameters()
    layer.zero_grad()
    outs = layer(x for x in xs)
    del layer
    sum(outs).backward()
    del params


def mlp_training_steps():
    model = MLP(3, [4, 4, 1])
    for _ in range(5):
        loss = Node(0.0)
        for x in (
            [1.0, -2.0, 0.5],
            np.array([0.1, 0.2, 0.3], dtype=np.float32),
            np.arange(6, dtype=np.float64)[::2],
        ):
            out = model(x)[0]
            loss = loss + ((-out) + 1).relu()
        loss = loss + sum(p * p for p in model.parameters()) * 1e-3
        loss.backward()
        model.step(0.05)
    outs = model([Node(1.0), Node(2.0), Node(3.0)])
    del model  # destroying a network gives its neurons fresh leaves; outs keep the old ones
    outs[0].backward()


def failed_calls():
    model = MLP(2, [3])
    layer = Layer(2, 2)
    x = [Node(1.0)]
    for call, arg in [
        (model, x),
        (model, np.zeros(3, np.float32)),
        (model, np.zeros((2, 2))),
        (layer, x),
        (layer, [Node(1.0), None]),
        (Neuron(4), x),
        (model, "ab"),
    ]:
        with pytest.raises((TypeError, ValueError)):
            call(arg)
    for build in (
        lambda: Neuron(-1),
        lambda: Layer(-2, 3),
        lambda: MLP(2, [3, -1]),
        lambda: MLP(2, []),
    ):
        with pytest.raises(ValueError):
            build()


def deep_python_chain():
    x = Node(1.0)
    s = x
    for _ in range(100_000):
        s = s + x
    s.backward()
    assert x.grad() == 100_001.0


def lopsided_graphs_past_the_teardown_stack():
    # Right-leaning chains and full binary trees overflow the teardown's fixed
    # work stack, which then takes the rest apart in place; some nodes are
    # shared, some held from Python, some used twice by one node.
    x = Node(1.0)
    right = Node(0.0)
    for i in range(5_000):
        right = (Node(float(i)) if i % 3 else x) + right
    level = [Node(float(i)) for i in range(4096)]
    kept = level[::7]
    while len(level) > 1:
        level = [a * b if i % 5 else a + a for i, (a, b) in enumerate(zip(level[::2], level[1::2]))]
    tree = level[0]
    mixed = right * tree + (tree + right)
    del right, tree, level
    mixed.backward()
    del mixed, kept


def powers_in_a_chain_past_the_teardown_stack():
    # A power with a number has one operand, its second slot holding the
    # exponent; in a right-leaning chain that overflows the teardown's stack
    # such powers are rotated in place as roots and as second operands, some
    # of them released.
    x = Node(1.0)
    right = Node(0.5)
    for i in range(3_000):
        if i % 4 == 0:
            right = x + right**1.0
        elif i % 4 == 1:
            right = Node(float(i)) ** 2.0 + right
        elif i % 4 == 2:
            right = (right ** (-1.0)) ** 0.0 + x
        else:
            right = Node(0.25) + right
    powers = [right**e for e in (0.0, -0.0, 2.0, float("nan"), float("inf"))]
    for p in powers[::2]:
        p.clear_prev()
    total = right
    for p in powers:
        total = total + p
    del right, powers
    total.backward()
    del total


def shared_parameters_across_graphs():
    # Parameters and outputs of one network fed into another, then dropped in
    # an order that leaves each graph's last owner somewhere unexpected.
    first, second = MLP(2, [2]), Neuron(2)
    params = first.parameters()
    out = second(first([Node(1.0), Node(2.0)]))
    again = second(params)
    del first, second
    (out + again).backward()
    del out
    del params
    again.clear_prev()


@pytest.mark.parametrize(
    "scenario",
    [
        expression_graph,
        cleared_operands_then_backward,
        released_nodes_sharing_an_operand,
        node_among_other_bases,
        neuron_training,
        layer_training,
        mlp_training_steps,
        failed_calls,
        deep_python_chain,
        lopsided_graphs_past_the_teardown_stack,
        powers_in_a_chain_past_the_teardown_stack,
        shared_parameters_across_graphs,
    ],
)
def test_every_node_is_freed(counted, scenario):
    scenario()
