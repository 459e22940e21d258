"""Graphs of millions of nodes: built, differentiated and freed without
exhausting the native stack. Too slow for the sanitizer run (marked heavy);
bench/huge_graph.py measures their memory."""

import gc

import numpy as np
import pytest
from _tovelix import Neuron, Node
from helpers import flush_static_results

pytestmark = pytest.mark.heavy


def test_neuron_with_millions_of_inputs():
    n = 2_500_000  # a chain of 5,000,000 product and sum nodes
    x = Node(1.0)
    neuron = Neuron(n, False)
    weights = neuron.parameters()
    out = neuron([x] * n)
    values = np.array([w.data() for w in weights[:-1]], dtype=np.float32)
    # The chain adds one product at a time, starting from the zero bias.
    assert out.data() == np.cumsum(values, dtype=np.float32)[-1]
    out.backward()
    assert out.grad() == 1.0 and np.isfinite(x.grad())
    assert all(w.grad() == 1.0 for w in weights[:: n // 1000])
    del neuron, out, weights
    flush_static_results()
    assert x.grad() != 0.0 and x.prev() == []


def test_python_loop_chain_of_five_million():
    x = Node(1.0)
    s = x
    for _ in range(5_000_000):
        s = s + x
    assert s.data() == 5_000_001.0
    s.backward()
    assert x.grad() == 5_000_001.0
    del s
    gc.collect()
    assert x.grad() == 5_000_001.0
