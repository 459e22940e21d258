"""Random expression graphs checked bit for bit against a float32 model.

The model below is written from the arithmetic rules of the engine, not from
its code: single-precision +, * and negation through numpy.float32, the C
library's powf/logf for the power with a node exponent, and double precision
for the power with a number. Every value and every gradient, including those
of the constant, negation and reciprocal nodes that the composite operators
create, must come out with the same float32 bit pattern (any NaN matches any
NaN; the sign of zero counts).
"""

import random

import numpy as np
import pytest
from _tovelix import Node
from helpers import LEAKY_SLOPE32, dpow, logf, powf, same_float32

OFFSET = 1e-9


class M:
    """A model node: float32 value and gradient, label, operands, rule."""

    __slots__ = ("data", "grad", "op", "prev", "exponent")

    def __init__(self, data, op="", prev=(), exponent=None):
        self.data = np.float32(data)
        self.grad = np.float32(0.0)
        self.op = op
        self.prev = list(prev)
        self.exponent = exponent

    def step(self):
        g = self.grad
        if self.op == "+":
            a, b = self.prev
            a.grad = a.grad + g
            b.grad = b.grad + g
        elif self.op == "*":
            a, b = self.prev
            a.grad = a.grad + b.data * g
            b.grad = b.grad + a.data * g
        elif self.op == "neg":
            (a,) = self.prev
            a.grad = a.grad - g
        elif self.op == "LeakyReLU":
            (a,) = self.prev
            a.grad = a.grad + (g if self.data > 0 else LEAKY_SLOPE32 * g)
        elif self.op == "pow" and self.exponent is not None:
            (a,) = self.prev
            e = self.exponent
            e1 = e - np.float32(1.0)
            a.grad = np.float32(
                float(a.grad) + float(e) * dpow(float(a.data) + OFFSET, float(e1)) * float(g)
            )
        elif self.op == "pow":
            a, b = self.prev
            a.grad = a.grad + (b.data * powf(a.data, b.data - np.float32(1.0))) * g
            b.grad = b.grad + (powf(a.data, b.data) * logf(a.data)) * g


# Primitives of the model.
def m_add(a, b):
    return M(a.data + b.data, "+", [a, b])


def m_mul(a, b):
    return M(a.data * b.data, "*", [a, b])


def m_neg(a):
    return M(-a.data, "neg", [a])


def m_relu(a):
    return M(a.data if a.data > 0 else a.data * LEAKY_SLOPE32, "LeakyReLU", [a])


def m_pow_number(a, e):
    e = np.float32(e)
    return M(np.float32(dpow(float(a.data) + OFFSET, float(e))), "pow", [a], exponent=e)


def m_pow_node(a, b):
    return M(powf(a.data, b.data), "pow", [a, b])


def m_backward(start):
    order, seen = [], set()
    stack = [(start, iter(start.prev))]
    seen.add(id(start))
    while stack:
        node, operands = stack[-1]
        for operand in operands:
            if id(operand) not in seen:
                seen.add(id(operand))
                stack.append((operand, iter(operand.prev)))
                break
        else:
            order.append(node)
            stack.pop()
    start.grad = np.float32(1.0)
    for node in reversed(order):
        node.step()


def as_number(value):
    """What the engine stores for a Python number: rounded via double to float32."""
    return np.float32(float(value))


# Every way the Python surface offers to combine nodes, with the structure
# the engine builds for it. Each entry: (name, arity, engine builder,
# model builder); arity 1 takes one node, "n" a node and a number.
def _ops():
    return [
        ("add", 2, lambda x, y: x + y, m_add),
        ("add_num", "n", lambda x, f: x + f, lambda a, f: m_add(a, M(as_number(f)))),
        ("radd_num", "n", lambda x, f: f + x, lambda a, f: m_add(a, M(as_number(f)))),
        (
            "radd_num_explicit",
            "n",
            lambda x, f: x.__radd__(f),
            lambda a, f: m_add(a, M(as_number(f))),
        ),
        ("radd_node", 2, lambda x, y: x.__radd__(y), lambda a, b: m_add(b, a)),
        ("mul", 2, lambda x, y: x * y, m_mul),
        ("mul_num", "n", lambda x, f: x * f, lambda a, f: m_mul(a, M(as_number(f)))),
        ("rmul_num", "n", lambda x, f: f * x, lambda a, f: m_mul(a, M(as_number(f)))),
        (
            "rmul_num_explicit",
            "n",
            lambda x, f: x.__rmul__(f),
            lambda a, f: m_mul(a, M(as_number(f))),
        ),
        ("rmul_node", 2, lambda x, y: x.__rmul__(y), lambda a, b: m_mul(b, a)),
        ("neg", 1, lambda x: -x, m_neg),
        ("sub", 2, lambda x, y: x - y, lambda a, b: m_add(a, m_neg(b))),
        ("rsub", 2, lambda x, y: x.__rsub__(y), lambda a, b: m_add(b, m_neg(a))),
        ("truediv", 2, lambda x, y: x / y, lambda a, b: m_mul(a, m_pow_number(b, -1.0))),
        (
            "rtruediv",
            2,
            lambda x, y: x.__rtruediv__(y),
            lambda a, b: m_mul(b, m_pow_number(a, -1.0)),
        ),
        ("pow_num", "e", lambda x, e: x**e, m_pow_number),
        ("pow_node", 2, lambda x, y: x**y, m_pow_node),
        ("relu", 1, lambda x: x.relu(), m_relu),
    ]


OPS = _ops()

LEAF_VALUES = [
    0.0,
    -0.0,
    1.0,
    -1.0,
    2.0,
    0.5,
    -3.0,
    3.0,
    0.1,
    -0.7,
    1e30,
    -1e30,
    3e38,
    -3e38,
    1e-30,
    -1e-30,
    1e-45,
    1e-40,
    float("inf"),
    float("-inf"),
]
NUMBERS = [0.0, -0.0, 1, 2, -3, 0.5, -1.5, 0.1, 1e30, 1e-30, 1e-42, 1e39, True, 16777217]
EXPONENTS = [0, 1, 2, 3, -1, -2, 0.5, -0.5, 1 / 3, 2.5, 10, 0.001, -1e-3, 40.0, True]


def random_leaf(rng):
    roll = rng.random()
    if roll < 0.35:
        return rng.choice(LEAF_VALUES)
    if roll < 0.7:
        return rng.uniform(-4.0, 4.0)
    if roll < 0.85:
        return float(rng.randint(-5, 5))
    return rng.uniform(-1.0, 1.0) * 10.0 ** rng.randint(-40, 38)


def random_leaves(rng):
    """One to five leaves, as (engine node, model node) pairs."""
    values = [random_leaf(rng) for _ in range(rng.randint(1, 5))]
    return [(Node(value), M(as_number(value))) for value in values]


def compare_graph(pairs, context):
    """Walks engine and model graphs side by side from every recorded pair."""
    seen = set()
    stack = list(pairs)
    while stack:
        node, model = stack.pop()
        if id(model) in seen:
            continue
        seen.add(id(model))
        where = (
            f"{context}: {node!r} vs model data={model.data!r} grad={model.grad!r} op={model.op!r}"
        )
        assert node.op() == model.op, where
        assert same_float32(node.data(), model.data), where
        assert same_float32(node.grad(), model.grad), where
        operands = node.prev()
        assert len(operands) == len(model.prev), where
        stack.extend(zip(operands, model.prev))


def build_graph(rng, twist=None):
    """A random graph as a pool of (engine node, model node) pairs.

    With `twist`, the graph the same rng state would give, except that the
    operation number `twist` (when there is one) takes the next pool entry
    for its first operand."""
    pool = random_leaves(rng)

    # Later nodes are favoured, so graphs grow deep as well as wide, and the
    # same operand is often picked more than once.
    def pick(shift=0):
        index = min(len(pool) - 1, int(len(pool) * rng.random() ** 0.5))
        return pool[(index + shift) % len(pool)]

    for step in range(rng.randint(1, 30)):
        op = rng.choice(OPS)
        pool.append(apply_op(rng, op, pick(1 if step == twist else 0), pick))
    return pool


def apply_op(rng, op, first, pick):
    """The (engine node, model node) pair of `op` applied to the pair `first`,
    with a random number or exponent, or with pick() for a second operand."""
    name, arity, engine_op, model_op = op
    x, a = first
    if arity == 1:
        return engine_op(x), model_op(a)
    if arity == "n":
        f = rng.choice(NUMBERS) if rng.random() < 0.6 else rng.uniform(-3, 3)
        return engine_op(x, f), model_op(a, f)
    if arity == "e":
        e = rng.choice(EXPONENTS) if rng.random() < 0.7 else rng.uniform(-3, 3)
        return engine_op(x, e), model_op(a, e)
    y, b = pick()
    return engine_op(x, y), model_op(a, b)


def build_tree(rng):
    """A random graph in which every operation node is the operand of one
    other node at most: a tree below its root, with leaves shared freely.
    Returns the root's pair and the leaves' pairs; once the caller holds
    only those, nothing else holds an operation node of the engine."""
    leaves = random_leaves(rng)
    results = []  # operation nodes that are no operand yet

    def take():
        if results and rng.random() < 0.6:
            return results.pop(int(len(results) * rng.random() ** 0.5))
        return rng.choice(leaves)

    for _ in range(rng.randint(1, 30)):
        results.append(apply_op(rng, rng.choice(OPS), take(), take))
    add = OPS[0]
    while len(results) > 1:
        results.append(apply_op(rng, add, results.pop(0), lambda: results.pop(0)))
    return results[0], leaves


@pytest.mark.parametrize("seed", range(8))
def test_random_graphs_match_float32_model(seed):
    rng = random.Random(0x7A11 + seed)
    with np.errstate(all="ignore"):
        for graph in range(60):
            pool = build_graph(rng)
            context = f"seed {seed} graph {graph}"
            compare_graph(pool, context + " (values)")

            node, model = pool[-1] if rng.random() < 0.7 else rng.choice(pool)
            node.backward()
            m_backward(model)
            compare_graph(pool, context + " (first backward)")

            # A second pass without reset: the start node goes back to 1 and
            # every other gradient grows on top of what the first pass left.
            node.backward()
            m_backward(model)
            compare_graph(pool, context + " (second backward)")

            # Then from another node of the same graph: shared nodes pass on
            # their accumulated gradients.
            node, model = rng.choice(pool)
            node.backward()
            m_backward(model)
            compare_graph(pool, context + " (third backward, other start)")


@pytest.mark.parametrize("seed", range(4))
def test_trees_match_float32_model(seed):
    # Nothing but its one user holds an operation node, so the engine walks
    # these graphs as trees, without a search; the steps must still run, and
    # round, in the order of the search.
    rng = random.Random(0x7EE5 + seed)
    with np.errstate(all="ignore"):
        for graph in range(60):
            root, leaves = build_tree(rng)
            for backward in ("first", "second"):
                root[0].backward()
                m_backward(root[1])
                compare_graph([root, *leaves], f"seed {seed} tree {graph} ({backward} backward)")


@pytest.mark.parametrize("seed", range(4))
def test_rebuilt_graphs_match_float32_model(seed):
    # A loop that builds the same graph again and again, as training does,
    # with now and then a graph that differs in one operand: the backward
    # pass reuses the order of the graphs before whenever the shape is the
    # same, and must notice every difference.
    rng = random.Random(0x5EED + seed)
    with np.errstate(all="ignore"):
        for graph in range(25):
            shape_seed = rng.getrandbits(32)
            twists = [None, None, None, rng.randrange(30), None, rng.randrange(30), None]
            for round_, twist in enumerate(twists):
                pool = build_graph(random.Random(shape_seed), twist)
                node, model = pool[-1]
                node.backward()
                m_backward(model)
                compare_graph(pool, f"seed {seed} graph {graph} round {round_} twist {twist}")
