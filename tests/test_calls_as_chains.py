"""A neuron's call made as one node behaves exactly as its chain of products
and sums: random programs run twice from one state, once with every call
made as its chain and once as the engine makes it by default, must show the
same values, gradients, labels, texts and operand lists after every action,
bit for bit.

The switch between the two is tovelix_chain_calls(), which only checking
builds export (./run.sh sanitize, which CI runs); elsewhere these tests skip.
The two runs start from one process forked after the modules are made, so
that they share the neurons' random weights; the chained run sends its record
back through a pipe.
"""

import ctypes
import os
import pickle
import struct

import _tovelix
import numpy as np
import pytest
from _tovelix import MLP, Layer, Neuron, Node
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st


def _switch():
    try:
        fn = ctypes.CDLL(_tovelix.__file__).tovelix_chain_calls
    except AttributeError:
        return None
    fn.restype = ctypes.c_int
    fn.argtypes = [ctypes.c_int]
    return fn


chain_calls = _switch()
pytestmark = pytest.mark.skipif(
    chain_calls is None, reason="needs a build that exports tovelix_chain_calls (./run.sh sanitize)"
)

EXAMPLES = int(os.environ.get("TOVELIX_CALL_EXAMPLES", "150"))

# ---- programs -------------------------------------------------------------------------
# Indices into the pool of nodes and the list of modules are drawn unbounded
# and taken modulo their lengths when the program runs.

index = st.integers(0, 1 << 16)
value = st.sampled_from([0.0, -0.0, 1.0, -1.0, 0.5, 2.0, -3.25, 1e-3, 7.0, 1e30])
modules = st.lists(
    st.one_of(
        st.tuples(st.just("neuron"), st.integers(0, 4), st.booleans()),
        st.tuples(st.just("layer"), st.integers(0, 3), st.integers(0, 3)),
        st.tuples(
            st.just("mlp"), st.integers(1, 3), st.lists(st.integers(1, 3), min_size=1, max_size=2)
        ),
    ),
    min_size=1,
    max_size=3,
)
action = st.one_of(
    st.tuples(st.just("leaf"), value),
    st.tuples(st.just("call"), index, st.lists(index, max_size=5)),
    st.tuples(st.just("call"), index, st.lists(index, max_size=5)),
    st.tuples(st.just("own"), index, st.lists(index, max_size=5)),
    st.tuples(st.just("array"), index, st.lists(value, min_size=1, max_size=3)),
    st.tuples(st.just("op"), st.sampled_from(["+", "*", "relu", "-"]), index, index),
    st.tuples(st.just("loss"), st.lists(index, min_size=1, max_size=4)),
    st.tuples(st.just("backward"), index),
    st.tuples(st.just("zero_grad"), index),
    st.tuples(st.just("step"), index, st.sampled_from([0.1, 0.5, 0.0])),
    st.tuples(st.just("clear_prev"), index),
    st.tuples(st.just("clear_weights"), index),
    st.tuples(st.just("walk"), index, st.integers(1, 12)),
    st.tuples(st.just("params"), index),
)
programs = st.tuples(modules, st.lists(action, min_size=1, max_size=25))


def make_module(layout):
    kind = layout[0]
    if kind == "neuron":
        return Neuron(layout[1], layout[2])
    if kind == "layer":
        return Layer(layout[1], layout[2])
    return MLP(layout[1], layout[2])


def f32(x):
    return struct.pack("<f", x)


class Run:
    """One run of a program: the nodes it holds, in the order it met them."""

    def __init__(self, mods):
        self.mods = mods
        self.pool = [Node(1.0), Node(-2.0)]
        self.seen = {}

    def add(self, node):
        if id(node) not in self.seen:
            self.seen[id(node)] = len(self.pool)
            self.pool.append(node)
        return self.seen[id(node)]

    def node(self, i):
        return self.pool[i % len(self.pool)]

    def module(self, i):
        return self.mods[i % len(self.mods)]

    def act(self, a):
        """Runs one action; returns what it showed beyond the pool's state."""
        kind = a[0]
        if kind == "leaf":
            self.add(Node(a[1]))
        elif kind == "call":
            m = self.module(a[1])
            out = m([self.node(i) for i in a[2]])
            for n in out if isinstance(out, list) else [out]:
                self.add(n)
        elif kind == "own":
            # A call on nodes and the module's own parameters.
            m = self.module(a[1])
            mine = self.pool + m.parameters()
            out = m([mine[i % len(mine)] for i in a[2]])
            for n in out if isinstance(out, list) else [out]:
                self.add(n)
        elif kind == "array":
            m = self.module(a[1])
            if not isinstance(m, MLP):
                return "skip"
            for n in m(np.array(a[2], dtype=np.float32)):
                self.add(n)
        elif kind == "op":
            x, y = self.node(a[2]), self.node(a[3])
            r = {"+": lambda: x + y, "*": lambda: x * y, "relu": x.relu, "-": lambda: x - y}[a[1]]()
            self.add(r)
        elif kind == "loss":
            total = self.node(a[1][0])
            for i in a[1][1:]:
                total = total + self.node(i) * self.node(i)
            self.add(total)
            total.backward()
        elif kind == "backward":
            self.node(a[1]).backward()
        elif kind == "zero_grad":
            self.module(a[1]).zero_grad()
        elif kind == "step":
            m = self.module(a[1])
            if not isinstance(m, MLP):
                return "skip"
            m.step(a[2])
        elif kind == "clear_prev":
            self.node(a[1]).clear_prev()
        elif kind == "clear_weights":
            m = self.module(a[1])
            if isinstance(m, Neuron):
                m.clear_weights()
            elif isinstance(m, Layer):
                m.clear_neurons()
            else:
                return "skip"
        elif kind == "walk":
            # Breadth first from a node, through prev(), up to a number of nodes.
            todo, shape = [self.node(a[1])], []
            while todo and len(shape) < a[2]:
                n = todo.pop(0)
                below = n.prev()
                shape.append((self.add(n), [self.add(p) for p in below]))
                todo.extend(below)
            return shape
        elif kind == "params":
            for p in self.module(a[1]).parameters():
                self.add(p)
        return None

    def state(self):
        nodes = [(f32(n.data()), f32(n.grad()), n.op(), repr(n)) for n in self.pool]
        params = [[(f32(p.data()), f32(p.grad())) for p in m.parameters()] for m in self.mods]
        return nodes, params, [repr(m) for m in self.mods]

    def record(self, actions):
        """Yields what every action showed and the state after it."""
        for a in actions:
            try:
                shown = self.act(a)
            except (ValueError, TypeError, IndexError) as e:
                shown = (type(e).__name__, str(e))
            yield a, shown, self.state()


def run_chained(mods, actions):
    """The program's record with every call made as its chain, from a fork."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # pragma: no cover - the child
        try:
            os.close(read)
            chain_calls(1)
            out = pickle.dumps(list(Run(mods).record(actions)))
            with os.fdopen(write, "wb") as pipe:
                pipe.write(out)
        finally:
            os._exit(0)
    os.close(write)
    with os.fdopen(read, "rb") as pipe:
        data = pipe.read()
    os.waitpid(pid, 0)
    return pickle.loads(data)


def check_same(mods, actions):
    chained = run_chained(mods, actions)
    assert chain_calls(0) == 0
    mine = Run(mods).record(actions)
    for step, (expected, actual) in enumerate(zip(chained, mine)):
        assert actual == expected, f"after action {step}: {actions[: step + 1]}"
    assert len(chained) == len(actions)


@settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
@given(programs)
def test_random_programs_run_as_their_chains(program):
    layouts, actions = program
    check_same([make_module(s) for s in layouts], actions)


# Shapes the study behind this found tricky, each run as a program.
@pytest.mark.parametrize(
    "layouts, actions",
    [
        # A call on one node three times, backward twice from the same output.
        ([("neuron", 3, False)], [("call", 0, [0, 0, 0]), ("backward", 2), ("backward", 2)]),
        # Backward from a hidden output, then from a loss through it.
        (
            [("mlp", 2, [3, 1])],
            [("call", 0, [0, 1]), ("backward", 2), ("loss", [5, 2, 3]), ("walk", 5, 12)],
        ),
        # An input built from an earlier one, and a neuron fed its own weight.
        (
            [("neuron", 2, True)],
            [
                ("op", "*", 0, 0),
                ("call", 0, [0, 2]),
                ("loss", [3, 0]),
                ("params", 0),
                ("call", 0, [1, 4]),
                ("loss", [7, 4]),
            ],
        ),
        # A neuron fed its own bias and weight, called twice into one loss.
        (
            [("neuron", 2, False)],
            [
                ("params", 0),
                ("call", 0, [4, 3]),
                ("call", 0, [4, 2]),
                ("op", "+", 5, 6),
                ("backward", 7),
                ("walk", 7, 3),
            ],
        ),
        # clear_prev on outputs of calls without terms and of one term.
        (
            [("neuron", 0, True), ("neuron", 1, False)],
            [
                ("call", 0, []),
                ("clear_prev", 2),
                ("backward", 2),
                ("call", 1, [0]),
                ("clear_prev", 4),
                ("backward", 4),
                ("params", 0),
                ("params", 1),
            ],
        ),
        # A step between the call and its backward pass.
        (
            [("mlp", 2, [2])],
            [
                ("call", 0, [0, 1]),
                ("loss", [2, 3]),
                ("step", 0, 0.5),
                ("call", 0, [2, 3]),
                ("backward", 5),
                ("backward", 6),
            ],
        ),
    ],
)
def test_known_shapes_run_as_their_chains(layouts, actions):
    check_same([make_module(s) for s in layouts], actions)


def test_a_recurrent_call_makes_one_node_per_step():
    """h = n([h, x]) as one node per step: its output and every gradient are
    the chain's (checked by the programs above); here only that a deep one
    is walked and freed without running out of native stack."""
    n = Neuron(2, False)
    h = Node(0.0)
    for _ in range(100_000):
        h = n([h, Node(0.5)])
    h.backward()
    assert all(np.isfinite(p.grad()) for p in n.parameters())
    del h
