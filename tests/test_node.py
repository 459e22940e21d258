"""The node record: construction, accessors, text form, prev and clear_prev."""

import math
import random
import weakref

import numpy as np
import pytest
from _tovelix import MLP, Node


class Indexable:
    def __index__(self):
        return 7


class Floatable:
    def __float__(self):
        return 0.25


@pytest.mark.parametrize(
    "argument, value",
    [
        (2.0, 2.0),
        (2, 2.0),
        (True, 1.0),
        (False, 0.0),
        (-0.0, -0.0),
        (0.1, 0.10000000149011612),
        (16777217, 16777216.0),
        (1e40, math.inf),
        (-1e40, -math.inf),
        (1e-50, 0.0),
        (np.float32(0.5), 0.5),
        (np.float64(1.5), 1.5),
        (np.int64(3), 3.0),
        (Indexable(), 7.0),
        (Floatable(), 0.25),
    ],
)
def test_construction_rounds_to_single_precision(argument, value):
    x = Node(argument)
    assert x.data() == value
    assert math.copysign(1.0, x.data()) == math.copysign(1.0, value)
    assert (x.grad(), x.op(), x.prev()) == (0.0, "", [])


def test_nan_is_stored():
    assert math.isnan(Node(math.nan).data())


@pytest.mark.parametrize(
    "args, kwargs",
    [
        ((None,), {}),
        (("x",), {}),
        (("1.0",), {}),
        ((b"1",), {}),
        (([1.0],), {}),
        ((1 + 2j,), {}),
        ((), {}),
        ((1.0, 2.0), {}),
        ((), {"data": 1.0}),
        ((), {"arg0": 1.0}),
    ],
)
def test_construction_refused(args, kwargs):
    with pytest.raises(TypeError):
        Node(*args, **kwargs)


@pytest.mark.parametrize(
    "value, text",
    [
        (2.0, "2"),
        (0.1, "0.1"),
        (1e-05, "1e-05"),
        (0.0001, "0.0001"),
        (2.5e6, "2.5e+06"),
        (1e9, "1e+09"),
        (123456.0, "123456"),
        (1234567.0, "1.23457e+06"),
        (-3.75, "-3.75"),
        (1.0 / 3.0, "0.333333"),
        (3.4e38, "3.4e+38"),
        (1e-45, "1.4013e-45"),
        (0.0, "0"),
        (-0.0, "-0"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (math.nan, "nan"),
    ],
)
def test_repr_number_formatting(value, text):
    assert repr(Node(value)) == f"Node(data={text}, grad=0, op='')"


def test_repr_matches_six_digit_general_notation_for_any_value():
    rng = random.Random(5)
    patterns = np.array([rng.getrandbits(32) for _ in range(3000)], dtype=np.uint32)
    floats = patterns.view(np.float32)
    for value in floats[~np.isnan(floats)].astype(np.float64):
        assert repr(Node(value)) == f"Node(data={value:g}, grad=0, op='')"


def test_repr_shows_gradient_label_and_negative_nan():
    x = Node(1.5)
    z = x * 2
    assert repr(z) == "Node(data=3, grad=0, op='*')"
    z.backward()
    assert repr(z) == "Node(data=3, grad=1, op='*')"
    assert repr(x) == "Node(data=1.5, grad=2, op='')"
    assert repr(-Node(math.nan)) == "Node(data=-nan, grad=0, op='neg')"
    assert repr(Node(2.0).relu()) == "Node(data=2, grad=0, op='LeakyReLU')"


def test_accessors_are_methods_returning_fresh_results():
    x = Node(3)
    assert x.prev() == [] and x.op() == ""
    assert x.prev() is not x.prev()
    assert type(x.data()) is float and type(x.grad()) is float and type(x.op()) is str


def test_prev_returns_the_operand_objects_in_order():
    x, y = Node(2.0), Node(3.0)
    z = x * y
    first, second = z.prev(), z.prev()
    assert first[0] is x and first[1] is y
    assert first is not second and first == second
    first.clear()
    second.append(x)
    assert z.prev() == [x, y]


def test_inner_nodes_get_one_python_object_while_it_lives():
    x = Node(1.5)
    z = x * 2.0
    constant = z.prev()[1]
    assert (constant.data(), constant.op(), constant.prev()) == (2.0, "", [])
    assert z.prev()[1] is constant
    assert ((x + x) + x).prev()[0].prev() == [x, x]


def test_many_objects_keep_their_nodes():
    # Thousands of objects come and go; each node comes back as its own object
    # while it has one, and as a fresh plain Node once that object is gone.
    xs = [Node(float(i)) for i in range(5000)]
    sums = [x + 1.0 for x in xs]
    assert all(s.prev()[0] is x for s, x in zip(sums, xs))
    del xs[100:]
    assert all(s.prev()[0] is x for s, x in zip(sums, xs))
    again = [s.prev()[0] for s in sums[100:]]
    assert [type(x) for x in again] == [Node] * 4900
    assert [x.data() for x in again] == [float(i) for i in range(100, 5000)]
    assert all(s.prev()[0] is x for s, x in zip(sums[100:], again))


def test_objects_made_after_others_died_start_fresh():
    # The memory of freed objects is used again for new ones: each new object
    # must hold only its own node, answer weak references and die with its
    # last reference, whatever the freed one held.
    x = Node(2.0)
    old = [x * float(i) for i in range(200)]
    held = [weakref.ref(o) for o in old[::2]]
    del old, held
    new = [x + float(i) for i in range(200)]
    assert [n.data() for n in new] == [2.0 + i for i in range(200)]
    assert all(n.op() == "+" and n.prev()[0] is x for n in new)
    watched = [weakref.ref(n) for n in new]
    assert all(w() is n for w, n in zip(watched, new))
    del new
    assert all(w() is None for w in watched)


@pytest.mark.parametrize("gap, period", [(1, 2), (2, 3), (5, 64), (63, 64), (64, 128)])
def test_nodes_made_among_living_ones_keep_their_own_values(gap, period):
    # New nodes go into the gaps that freed ones leave among living ones
    # (`gap` freed nodes in every `period`, over a few 2 MiB chunks of
    # nodes, which the calls below march through): one by one, and a
    # layer's sums at a time. None may overlap another: every result is
    # what the same computation gives in fresh memory, and the living nodes
    # keep their values.
    net = MLP(3, [20, 20])
    x = np.array([0.5, -1.25, 2.0], dtype=np.float32)

    def run():
        out = net(x)
        chain = out[0]
        for o in out[1:]:
            chain = chain * 0.5 + o
        chain.backward()
        seen = ([o.data() for o in out], chain.data(), [p.grad() for p in net.parameters()])
        net.zero_grad()
        return seen

    fresh = run()
    count = 3 * 65536
    leaves = [Node(float(i)) for i in range(count)]
    keep = [n for i, n in enumerate(leaves) if i % period >= gap]
    del leaves
    assert all(run() == fresh for _ in range(300))
    assert [n.data() for n in keep] == [float(i) for i in range(count) if i % period >= gap]


@pytest.mark.parametrize("cls", [Node, type("Tagged", (Node,), {})])
def test_second_init_is_ignored(cls):
    x = cls(1.0)
    assert x.__init__(5.0) is None
    assert x.data() == 1.0 and (x * 2.0).prev()[0] is x


def test_clear_prev_keeps_everything_but_the_operands():
    x, y = Node(2.0), Node(3.0)
    z = x * y
    z.backward()
    before = (z.data(), z.grad(), z.op(), repr(z))
    assert z.clear_prev() is None
    assert z.prev() == []
    assert (z.data(), z.grad(), z.op(), repr(z)) == before
    z.clear_prev()
    assert z.prev() == []
    assert (x.data(), x.grad(), y.data(), y.grad()) == (2.0, 3.0, 3.0, 2.0)


def test_clear_prev_on_a_leaf_changes_nothing():
    x = Node(4.0)
    x.clear_prev()
    assert repr(x) == "Node(data=4, grad=0, op='')" and x.prev() == []
