"""Nodes whose operands clear_prev released, sharing those operands.

Each released node stays on the list of its operand's watchers until one of
the two dies; these tests take released nodes off a long shared list from
its front, its back, its middle and all at once, and check after each round
that every survivor still passes its gradient to the live operands, and
nothing to those that died."""

import random

import pytest
from _tovelix import Node

# What the step of each kind of node gives x and y once released, with
# x = 3 and y = 5 (x * 2.0's constant dies at clear_prev; its value is kept;
# a power keeps its exponent, 3 * 3**2).
KINDS = [
    (lambda x, y: x * x, 6.0, 0.0),
    (lambda x, y: x * 2.0, 2.0, 0.0),
    (lambda x, y: y * x, 5.0, 3.0),
    (lambda x, y: x**3.0, 27.0, 0.0),
]


def released_products(x, y, n):
    """n released products of x, the kinds in turn, with their kind's index."""
    products = [(KINDS[i % len(KINDS)][0](x, y), i % len(KINDS)) for i in range(n)]
    for product, _ in products:
        product.clear_prev()
    return products


def drop_orders(n):
    """Orders in which to let go of n released nodes: oldest first, newest
    first, shuffled, and from the middle outwards."""
    shuffled = list(range(n))
    random.Random(7).shuffle(shuffled)
    middle = sorted(range(n), key=lambda i: abs(i - n // 2))
    return {
        "oldest first": list(range(n)),
        "newest first": list(range(n))[::-1],
        "shuffled": shuffled,
        "middle out": middle,
    }


@pytest.mark.parametrize("order", ["oldest first", "newest first", "shuffled", "middle out"])
def test_released_nodes_sharing_an_operand_die_in_any_order(order):
    x, y = Node(3.0), Node(5.0)
    products = dict(enumerate(released_products(x, y, 300)))
    for batch in range(4):
        for i in drop_orders(300)[order][batch * 60 : (batch + 1) * 60]:
            del products[i]
        before = (x.grad(), y.grad())
        for product, _ in products.values():
            product.backward()
        assert x.grad() - before[0] == sum(KINDS[k][1] for _, k in products.values())
        assert y.grad() - before[1] == sum(KINDS[k][2] for _, k in products.values())


def test_operand_dying_before_the_released_nodes():
    x, y = Node(3.0), Node(5.0)
    products = released_products(x, y, 300)
    del products[100:200]
    del x
    # New nodes may take x's place in memory; none of them may receive
    # anything, while y still gets x's value at release time.
    fresh = [Node(0.0) for _ in range(1000)]
    for product, _ in products:
        product.backward()
    assert y.grad() == 3.0 * sum(1 for _, k in products if k == 2)
    assert all(n.grad() == 0.0 for n in fresh)
    del products[::2]
    for product, _ in products:
        product.backward()
    assert all(n.grad() == 0.0 for n in fresh)
