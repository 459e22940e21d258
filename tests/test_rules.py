"""Every operation the engine can build has its derivative rule in tovelix._rules.

The engine's labels are read from its behaviour, not from a list kept beside
it: every public method of Node is called with nothing, a node or a number,
and the three networks are run; every label in the graphs that come back must
have its rule, the rule must give the engine's derivative, and the table must
hold no rule for a label the engine never makes.
"""

import pytest
from _tovelix import MLP, Layer, Neuron, Node
from helpers import f32, reachable
from tovelix._rules import POW_OFFSET, RULES, local_derivatives


def built_by_node_methods() -> list[tuple[str, Node]]:
    """(method, result) for every public method of Node that builds a node.

    Each method is called on a fresh node with nothing, a node and a number.
    """
    results = []
    for name in sorted(set(dir(Node)) - set(dir(object))):
        if name.startswith("_") and not name.startswith("__"):
            continue
        for arguments in ((), (Node(1.3),), (2.5,)):
            try:
                out = getattr(Node(0.7), name)(*arguments)
            except TypeError:
                continue
            if isinstance(out, Node):
                results.append((name, out))
    return results


def built_by_networks() -> list[Node]:
    inputs = [Node(0.5), Node(-0.25)]
    return [
        Neuron(2)(inputs),
        Neuron(2, False)(inputs),
        *Layer(2, 3)(inputs),
        *MLP(2, [3, 1])(inputs),
    ]


def test_every_label_the_engine_makes_has_a_rule_and_no_rule_is_idle():
    results = [out for _, out in built_by_node_methods()] + built_by_networks()
    # "" is a leaf's label: a leaf has no operands and needs no rule.
    labels = {node.op() for root in results for node in reachable(root)} - {""}
    assert labels - set(RULES) == set(), "engine operations without a rule in tovelix._rules"
    assert set(RULES) - labels == set(), "rules in tovelix._rules for no engine operation"


@pytest.mark.parametrize(
    ("method", "result"), built_by_node_methods(), ids=lambda x: x if isinstance(x, str) else ""
)
def test_each_rule_gives_the_engines_derivative(method, result):
    """One pass from the result: each operand (used once) receives the derivative."""
    operands = result.prev()
    derivatives = local_derivatives(result, operands)
    assert len(derivatives) == len(operands)
    assert len({id(n) for n in operands}) == len(operands)
    result.backward()
    assert [n.grad() for n in operands] == [f32(d) for d in derivatives], method


def test_the_power_offset_is_the_engines():
    # Read from 0 ** -1; a power of 1 shows the same offset, rounded to float32.
    assert (Node(0.0) ** 1.0).data() == f32(POW_OFFSET)
    assert (Node(0.0) ** -1.0).data() == f32(1.0 / POW_OFFSET)
