"""Uses of _tovelix that a type checker must accept or refuse.

Checked with ``mypy --strict`` (which warns about unused ``type: ignore``
comments): every line marked with an ignore must be refused with that error
code, and every other line must pass, so the stubs can neither be too loose
nor too strict here. Runtime behaviour is covered by the other tests; this
file is only type-checked, never run.
"""

from typing import assert_type

import numpy as np
from _tovelix import MLP, Layer, Module, Neuron, Node

x = Node(2.0)
y = Node(3)
assert_type(Node(True), Node)
assert_type(Node(np.float32(0.5)), Node)

# Addition and multiplication: nodes and numbers on either side.
assert_type(x + y, Node)
assert_type(x + 1, Node)
assert_type(1.5 + x, Node)
assert_type(x * y, Node)
assert_type(x * 2, Node)
assert_type(2 * x, Node)
assert_type(-x, Node)
assert_type(x.__radd__(y), Node)
assert_type(x.__rmul__(y), Node)

# Subtraction, division and powers.
assert_type(x - y, Node)
assert_type(x / y, Node)
assert_type(x**2, Node)
assert_type(x**0.5, Node)
assert_type(x**y, Node)
x - 1  # type: ignore[operator]
1 - x  # type: ignore[operator]
x / 2  # type: ignore[operator]
2 / x  # type: ignore[operator]
2**x  # type: ignore[operator]
x + None  # type: ignore[operator]
x + "1"  # type: ignore[operator]
Node("1")  # type: ignore[arg-type]
Node(data=1.0)  # type: ignore[call-arg]

# Accessors are methods, not properties.
z = (x * y + x).relu()
z.backward()
assert_type(z.data(), float)
assert_type(z.grad(), float)
assert_type(z.op(), str)
assert_type(z.prev(), list[Node])
assert_type(z.clear_prev(), None)
z.grad + 1  # type: ignore[operator]

# Modules.
Module()  # type: ignore[abstract]
n = Neuron(2)
assert_type(Neuron(nin=3, nonlin=False), Neuron)
assert_type(n([x, y]), Node)
assert_type(n((x, y)), Node)
assert_type(n(v for v in (x, y)), Node)
assert_type(n.parameters(), list[Node])
n.clear_weights()
Neuron(2.0)  # type: ignore[arg-type]
n([1.0, 2.0])  # type: ignore[list-item]

layer = Layer(2, 3)
assert_type(layer([x, y]), list[Node])
assert_type(layer.size(), int)
assert_type(layer.input_size(0), int)
layer.clear_neurons()
Layer(nin=2, nout=3)  # type: ignore[call-arg]

net = MLP(2, [16, 16, 1])
assert_type(net([x, y]), list[Node])
assert_type(net(np.array([0.5, -1.0], dtype=np.float32)), list[Node])
assert_type(net(np.array([0.5, -1.0])), list[Node])
assert_type(net([0.5, -1.0]), list[Node])
assert_type(net.parameters(), list[Node])
net.step(0.05)
net.step(lr=0.05)
net.zero_grad()
net("ab")  # type: ignore[arg-type]
MLP(2, 3)  # type: ignore[arg-type]

modules: list[Module] = [n, layer, net]
assert_type([p for m in modules for p in m.parameters()], list[Node])
