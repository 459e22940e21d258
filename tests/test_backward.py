"""The backward pass: accumulation rules, deep graphs and released operands."""

import math

import numpy as np
import pytest
from _tovelix import MLP, Neuron, Node
from helpers import run_python


def grads(*nodes):
    return tuple(n.grad() for n in nodes)


def test_leaf():
    x, other = Node(5.0), Node(1.0)
    assert x.backward() is None
    assert (x.grad(), x.data(), other.grad()) == (1.0, 5.0, 0.0)


def test_product_accumulates_over_passes():
    x, y = Node(2.0), Node(3.0)
    z = x * y
    z.backward()
    assert grads(z, x, y) == (1.0, 3.0, 2.0)
    z.backward()
    assert grads(z, x, y) == (1.0, 6.0, 4.0)


def test_intermediate_passes_its_accumulated_gradient():
    a, b, c = Node(1.0), Node(1.0), Node(1.0)
    u = a + b
    v = u + c
    v.backward()
    assert grads(v, u, c, a, b) == (1.0, 1.0, 1.0, 1.0, 1.0)
    v.backward()
    assert grads(v, u, c, a, b) == (1.0, 2.0, 2.0, 3.0, 3.0)


def test_node_used_on_two_paths():
    a = Node(2.0)
    b = a * a
    c = a + b
    c.backward()
    assert grads(c, b, a) == (1.0, 1.0, 5.0)


def test_start_node_is_set_not_added():
    x = Node(2.0)
    y = x * x
    z = y * 7.0
    z.backward()
    assert grads(z, y, x) == (1.0, 7.0, 28.0)
    y.backward()
    # The start node goes back to 1; its own step passes 1 on, so x gains 4.
    assert grads(y, x) == (1.0, 32.0)
    # Nodes above the start node are left alone.
    assert z.grad() == 1.0 and z.prev()[1].grad() == 4.0


def test_two_results_sharing_a_subexpression():
    a = Node(2.0)
    s = a * a
    r1 = s * 3.0
    r2 = s + 1.0
    r1.backward()
    assert grads(s, a) == (3.0, 12.0)
    r2.backward()
    # s now holds 3 + 1 and passes all of it on, twice (a is used twice).
    assert grads(r1, r2, s, a) == (1.0, 1.0, 4.0, 28.0)


def test_graph_is_unchanged_by_backward():
    x, y = Node(2.0), Node(3.0)
    z = (x - y) / (x * y) + x**2

    def structure(node):
        return (node.op(), node.data(), [structure(p) for p in node.prev()])

    before = structure(z)
    z.backward()
    z.backward()
    assert structure(z) == before


def test_steps_run_in_reverse_post_order():
    # With shared nodes at different depths, a step that ran before all users
    # of its node had contributed would pass on a partial gradient.
    a = Node(3.0)
    b = a * 2.0
    c = b * a
    d = c + b
    e = d * c
    e.backward()
    # e = (2a^2 + 2a) * 2a^2 = 4a^4 + 4a^3; de/da = 16a^3 + 12a^2
    assert a.grad() == 16 * 27 + 12 * 9


def _released_product(x, y, z):
    p, q = x * y, x * y
    q.clear_prev()
    return p + q


def _square_plus(x, y, z):
    q = x * y
    return (q + x * z) * q


def _times_other(x, y, z):
    w = x * z
    return (x * y + w) * w


# Graphs built again and again, as in training, each with the gradients of
# x = 3, y = 5, z = 7. A graph of the same shape as the one before reuses its
# order; every other shape must send the pass back to a full search, leaving
# no node marked (a node left marked would lose its step in the search).
SHAPES = {
    "two products": (lambda x, y, z: x * y + x * y, (10.0, 6.0, 0.0)),
    "one product twice": (lambda x, y, z: (lambda p: p + p)(x * y), (10.0, 6.0, 0.0)),
    "a product released": (_released_product, (10.0, 6.0, 0.0)),
    "a leaf for a product": (lambda x, y, z: x * y + x, (6.0, 3.0, 0.0)),
    "square plus": (_square_plus, (360.0, 153.0, 45.0)),
    "times the other": (_times_other, (504.0, 63.0, 171.0)),
}


@pytest.mark.parametrize("first", SHAPES)
@pytest.mark.parametrize("then", SHAPES)
def test_rebuilt_graphs_of_another_shape(first, then):
    def run(name):
        x, y, z = Node(3.0), Node(5.0), Node(7.0)
        build, expected = SHAPES[name]
        build(x, y, z).backward()
        assert grads(x, y, z) == expected, name

    for name in [first] * 3 + [then] * 3 + [first] * 3:
        run(name)


def test_rebuilt_graph_after_one_of_millions_of_nodes():
    # The pass's lists grow past what they keep for the next pass and are cut
    # back; the order recorded before stays in use and must still be right.
    def run():
        x, y, z = Node(3.0), Node(5.0), Node(7.0)
        _square_plus(x, y, z).backward()
        assert grads(x, y, z) == SHAPES["square plus"][1]

    run()
    run()
    x = Node(1.0)
    neuron = Neuron(700_000, False)
    big = neuron([x] * 700_000)  # 1.4 million nodes, in one chain
    big.backward()
    weights = sum(w.data() for w in neuron.parameters()[:-1])
    assert x.grad() == pytest.approx(weights, rel=1e-3, abs=0.5)
    del big
    run()
    run()


# A loop that makes the same graph again and again: whatever happens to the
# graph on the way, its gradients must be those of a search.
def _repeated(x, y, z, twist):
    p = x * y
    if twist == "a node dropped":
        t = x * z  # made, then dropped
        del t
    q = x * z
    if twist == "a pass in between":
        (Node(2.0) * Node(4.0)).backward()  # a pass in the middle of the graph
    s = p + q
    if twist == "a node released":
        q.clear_prev()  # its step still reaches x and z
    out = s * p
    if twist == "a node more":
        out * x
    if twist == "another start":
        return s, (12.0, 3.0, 3.0)
    if twist == "two graphs":
        other = _repeated(x, y, z, None)[0]
        out.backward()
        return other, (720.0, 306.0, 90.0)
    return out, SHAPES["square plus"][1]


@pytest.mark.parametrize(
    "twist",
    [
        "a node dropped",
        "a pass in between",
        "a node released",
        "a node more",
        "another start",
        "two graphs",
    ],
)
def test_repeated_graphs_with_a_twist(twist):
    for t in [None] * 4 + [twist] * 2 + [None] * 2 + [twist, None]:
        x, y, z = Node(3.0), Node(5.0), Node(7.0)
        start, expected = _repeated(x, y, z, t)
        start.backward()
        assert grads(x, y, z) == expected, t


def test_network_gradients_stay_those_of_a_search():
    # No step is taken, so every pass must give the first pass's gradients,
    # bit for bit, whatever came in between.
    net = MLP(3, [5, 4, 1])
    inputs = np.array([[0.5, -1.0, 2.0], [1.5, 0.25, -0.75], [-2.0, 1.0, 0.5]], np.float32)

    def loss():
        total = net(inputs[0])[0]
        for x in inputs[1:]:
            total = total + net(x)[0]
        return total * total

    def gradients():
        net.zero_grad()
        loss().backward()
        return [p.grad() for p in net.parameters()]

    first = gradients()
    twists = {
        "evaluation": lambda: net(inputs[1]),
        "part of a loss": lambda: net(inputs[0])[0] + net(inputs[1])[0],
        "a tree's pass": lambda: (Node(2.0) * Node(3.0)).backward(),
        "an error": lambda: pytest.raises(ValueError, net, np.ones(2, np.float32)),
    }
    for name, twist in [(None, None)] * 4 + list(twists.items()) * 2:
        if twist is not None:
            twist()
        assert gradients() == first, name
        assert gradients() == first, f"after {name}"


def test_network_on_other_inputs_of_the_same_shape():
    # Called with the same computed input twice (the other one made and left
    # unused), then on both: every node is made as before, but one product
    # reads another input.
    net = MLP(2, [3, 1])

    def gradients(both):
        u, v, w = Node(0.5), Node(-1.5), Node(2.0)
        a, b = u * v, u * w
        out = net([a, b if both else a])[0]
        net.zero_grad()
        (out * out).backward()
        return [n.grad() for n in (u, v, w, *net.parameters())]

    expected = gradients(True)
    for _ in range(4):
        gradients(False)
    assert gradients(True) == expected


# Deep graphs: ordering and teardown must not recurse natively per node.


def test_running_sum_of_a_million_terms():
    x = Node(1.0)
    s = Node(0.0)
    for _ in range(1_000_000):
        s = s + x
    assert s.data() == 1_000_000.0
    s.backward()
    assert x.grad() == 1_000_000.0
    del s
    assert x.grad() == 1_000_000.0 and x.prev() == []


@pytest.mark.parametrize("n", [100, 5_000, 300_000])
@pytest.mark.parametrize("held", [False, True], ids=["tree", "first product held"])
@pytest.mark.parametrize("side", ["sum first", "product first"])
def test_running_sum_of_products(n, held, side):
    # As a tree, the graph is walked without a search; a product first waits
    # on the walk's stack while the rest of the sum is walked, so the stack
    # grows as deep as the graph. Held twice, the first product makes it no
    # tree, and the search orders it: each sum waits on the path for its
    # product, so the order grows while the path is long, and every growth
    # of their shared list must keep both.
    x, y = Node(1.0), Node(1.0)
    s = first = y * 1.0
    if not held:
        del first
    for _ in range(n):
        s = s + x * 1.0 if side == "sum first" else x * 1.0 + s
    s.backward()
    assert (x.grad(), y.grad()) == (float(n), 1.0)


@pytest.mark.parametrize(
    "step, x_grad",
    [
        (lambda acc, x: acc * x, 200_000.0),
        (lambda acc, x: acc - x, -200_000.0),
        (lambda acc, x: acc + acc, 0.0),
        (lambda acc, x: (-acc).relu(), 0.0),
        (lambda acc, x: acc / x, -200_000.0),
    ],
    ids=["product", "difference", "doubling", "neg-relu", "quotient"],
)
def test_deep_chains(step, x_grad):
    x = Node(1.0)
    acc = Node(1.0)
    for _ in range(200_000):
        acc = step(acc, x)
    acc.backward()
    assert x.grad() == pytest.approx(x_grad, rel=1e-3)
    del acc
    assert x.prev() == []


def test_deep_chain_released_from_the_middle():
    x = Node(1.0)
    acc = x
    for _ in range(300_000):
        acc = acc + 1.0
    mid = acc
    for _ in range(300_000):
        acc = acc * 1.0
    mid.clear_prev()
    del mid
    acc.backward()
    assert acc.grad() == 1.0 and x.grad() == 0.0
    del acc


# Releasing operands with clear_prev, then running backward.


def test_cleared_node_still_feeds_living_operands():
    x, y = Node(2.0), Node(3.0)
    z = x * y
    z.clear_prev()
    z.backward()
    assert grads(z, x, y) == (1.0, 3.0, 2.0)


def test_cleared_intermediate_keeps_its_step():
    x = Node(2.0)
    t = x * x
    r = t + 1.0
    t.clear_prev()
    r.backward()
    assert grads(r, t, x) == (1.0, 1.0, 4.0)


@pytest.mark.parametrize(
    "build, survivor_grad",
    [
        # The destroyed operand's value at release time serves the others.
        (lambda t, y: t * y, 7.0),
        (lambda t, y: t + y, 1.0),
        (lambda t, y: y * t, 7.0),
        (lambda t, y: t**y, float(np.float32(7.0**3) * np.float32(math.log(7.0)))),
        (lambda t, y: y**t, float(np.float32(7.0) * np.float32(3.0**6))),
    ],
)
def test_destroyed_operand_is_skipped(build, survivor_grad):
    a, b, y = Node(2.0), Node(5.0), Node(3.0)
    t = a + b
    z = build(t, y)
    z.clear_prev()
    del t
    # New nodes may take the place of the destroyed one in memory; none of
    # them may receive anything.
    fresh = [Node(0.0) for _ in range(1000)]
    z.backward()
    assert z.grad() == 1.0
    assert y.grad() == survivor_grad
    assert (a.grad(), b.grad()) == (0.0, 0.0)
    assert all(n.grad() == 0.0 for n in fresh)
    z.backward()
    assert y.grad() == 2 * survivor_grad


@pytest.mark.parametrize(
    "build",
    [
        lambda t: t * t,
        lambda t: t + t,
        lambda t: -t,
        lambda t: t.relu(),
        lambda t: t**2,
        lambda t: t**t,
        lambda t: t - t,
        lambda t: t / t,
    ],
)
def test_all_operands_destroyed(build):
    a = Node(2.0)
    t = a * 3.0
    z = build(t)
    z.clear_prev()
    del t
    fresh = [Node(0.0) for _ in range(1000)]
    z.backward()
    assert z.grad() == 1.0 and a.grad() == 0.0
    assert all(n.grad() == 0.0 for n in fresh)


def test_operand_of_a_cleared_node_destroyed_later():
    x = Node(4.0)
    t = x * 2.0
    z = t * x
    z.clear_prev()
    z.backward()
    # t is still alive here (Python holds it): it receives x's value.
    assert (t.grad(), x.grad()) == (4.0, 8.0)
    del t
    z.backward()
    # Now only x is alive; it gets t's value at release time once more.
    assert x.grad() == 16.0


def test_operand_watched_by_several_cleared_nodes():
    # Each cleared node keeps its own claim on x: one that dies takes only its
    # own away, and x dying afterwards reaches the one still alive.
    x = Node(3.0)
    squares = [x * x for _ in range(3)]
    double = x * 2.0
    for n in (*squares, double):
        n.clear_prev()
    del squares[1]
    for n in squares:
        n.backward()
    double.backward()
    assert x.grad() == 2 * 6.0 + 2.0
    del x
    fresh = [Node(0.0) for _ in range(1000)]
    for n in (*squares, double):
        n.backward()
    assert all(n.grad() == 0.0 for n in fresh)


def test_deep_graphs_alive_at_interpreter_exit():
    # Graphs still referenced when the interpreter shuts down are torn down
    # late, after most of the process has been dismantled.
    result = run_python(
        """
        from _tovelix import Node
        x = Node(1.0)
        s = Node(0.0)
        for _ in range(300_000):
            s = s * 1.0 + x
        t = s * x
        t.clear_prev()
        s.backward()
        print(x.grad())
        """
    )
    assert result.stdout.strip() == "300000.0"
