"""A plain pure-Python autograd engine with the same Python API as _tovelix.

This is the program a user would write instead of using the extension, and
the benchmarks compare against it. It follows the extension's graph shapes
and operator semantics: a numeric operand becomes a constant node that is the
second operand, subtraction is a sum over a negation, division a product with
a power of -1 (the divisor offset by 1e-9), the leaky rectifier with the
engine's slope (read from tovelix._rectifier), node - number and node / number
raise TypeError. Values are Python floats.

It is written the way a careful Python programmer would write it for speed:
__slots__, operands in a tuple, and the local gradient step as a module-level
function kept in a slot. The step is not a closure over its own node, so no
reference cycles form and a dropped graph is freed at once by reference
counting, as in the extension. The topological sort is iterative so that
long chains do not hit the recursion limit.
"""

from __future__ import annotations

import math
import random
from numbers import Real

import _tovelix
from tovelix._rectifier import LEAKY_SLOPE

__all__ = ["Node", "Module", "Neuron", "Layer", "MLP"]

# The rectifier's operation label, as the engine writes it.
_RELU_OP = _tovelix.Node(0.0).relu().op()


def _step_add(n):
    a, b = n._prev
    g = n.g
    a.g += g
    b.g += g


def _step_mul(n):
    a, b = n._prev
    g = n.g
    a.g += b.v * g
    b.g += a.v * g


def _step_neg(n):
    n._prev[0].g -= n.g


def _step_relu(n):
    a = n._prev[0]
    a.g += n.g if n.v > 0 else LEAKY_SLOPE * n.g


_mpow = math.pow


def _pow_edge(a, b):
    # math.pow raises where the extension's float arithmetic gives inf or NaN.
    try:
        return _mpow(a, b)
    except OverflowError:
        return math.inf
    except ValueError:
        return math.inf if a == 0 else math.nan


def _step_pow_num(n):
    a = n._prev[0]
    e = n._exp
    try:
        t = _mpow(a.v + 1e-9, e - 1)
    except (OverflowError, ValueError):
        t = _pow_edge(a.v + 1e-9, e - 1)
    a.g += e * t * n.g


def _step_pow_node(n):
    a, b = n._prev
    g = n.g
    av, bv = a.v, b.v
    a.g += bv * _pow_edge(av, bv - 1) * g
    b.g += _pow_edge(av, bv) * (math.log(av) if av > 0 else math.nan) * g


class Node:
    __slots__ = ("v", "g", "_prev", "_op", "_step", "_exp")

    def __init__(self, data, _prev=(), _op="", _step=None):
        self.v = float(data)
        self.g = 0.0
        self._prev = _prev
        self._op = _op
        self._step = _step

    # -- accessors ---------------------------------------------------------
    def data(self):
        return self.v

    def grad(self):
        return self.g

    def op(self):
        return self._op

    def prev(self):
        return list(self._prev)

    def clear_prev(self):
        self._prev = ()

    def __repr__(self):
        return f"Node(data={self.v:g}, grad={self.g:g}, op='{self._op}')"

    # -- primitives --------------------------------------------------------
    def __add__(self, other):
        if isinstance(other, Node):
            return Node(self.v + other.v, (self, other), "+", _step_add)
        if isinstance(other, Real):
            c = Node(other)
            return Node(self.v + c.v, (self, c), "+", _step_add)
        return NotImplemented

    def __radd__(self, other):
        # A number stays the second operand; a node (explicit call) comes first.
        return other.__add__(self) if isinstance(other, Node) else self.__add__(other)

    def __mul__(self, other):
        if isinstance(other, Node):
            return Node(self.v * other.v, (self, other), "*", _step_mul)
        if isinstance(other, Real):
            c = Node(other)
            return Node(self.v * c.v, (self, c), "*", _step_mul)
        return NotImplemented

    def __rmul__(self, other):
        return other.__mul__(self) if isinstance(other, Node) else self.__mul__(other)

    def __neg__(self):
        return Node(-self.v, (self,), "neg", _step_neg)

    def relu(self):
        v = self.v
        return Node(v if v > 0 else v * LEAKY_SLOPE, (self,), _RELU_OP, _step_relu)

    def __pow__(self, other):
        if isinstance(other, Node):
            v = _pow_edge(self.v, other.v)
            return Node(v, (self, other), "pow", _step_pow_node)
        if isinstance(other, Real):
            e = float(other)
            try:
                v = _mpow(self.v + 1e-9, e)
            except (OverflowError, ValueError):
                v = _pow_edge(self.v + 1e-9, e)
            out = Node(v, (self,), "pow", _step_pow_num)
            out._exp = e
            return out
        raise TypeError("unsupported operand type(s) for ** or pow()")

    # -- composites that only accept nodes ----------------------------------
    def __sub__(self, other):
        if not isinstance(other, Node):
            raise TypeError("unsupported operand type(s) for -")
        return self + (-other)

    def __rsub__(self, other):
        if not isinstance(other, Node):
            raise TypeError("unsupported operand type(s) for -")
        return other + (-self)

    def __truediv__(self, other):
        if not isinstance(other, Node):
            raise TypeError("unsupported operand type(s) for /")
        return self * other**-1.0

    def __rtruediv__(self, other):
        if not isinstance(other, Node):
            raise TypeError("unsupported operand type(s) for /")
        return other * self**-1.0

    # -- backward pass -----------------------------------------------------
    def backward(self):
        # Depth-first post-order with an explicit stack: each entry is a node
        # and an iterator over its operands.
        order = []
        seen = {id(self)}
        stack = [(self, iter(self._prev))]
        push, pop = stack.append, stack.pop
        while stack:
            node, it = stack[-1]
            for child in it:
                if id(child) not in seen:
                    seen.add(id(child))
                    push((child, iter(child._prev)))
                    break
            else:
                pop()
                order.append(node)
        self.g = 1.0
        for node in reversed(order):
            step = node._step
            if step is not None:
                step(node)


class Module:
    def parameters(self):
        raise NotImplementedError

    def zero_grad(self):
        for p in self.parameters():
            p.g = 0.0
            p._prev = ()


class Neuron(Module):
    def __init__(self, nin, nonlin=True):
        if nin < 0:
            raise ValueError("vector::reserve")
        self.b = Node(0.0)
        bound = math.sqrt(6.0 / (nin + 1))
        self.w = [Node(random.uniform(-bound, bound)) for _ in range(nin)]
        self.nonlin = nonlin

    def __call__(self, x):
        if len(x) < len(self.w):
            raise ValueError(
                f"Input list too short: expected at least {len(self.w)} but got {len(x)}"
            )
        s = self.b
        for wi, xi in zip(self.w, x):
            s = s + wi * xi
        return s.relu() if self.nonlin else s

    def parameters(self):
        return self.w + [self.b]


class Layer(Module):
    def __init__(self, nin, nout):
        self.neurons = [Neuron(nin) for _ in range(nout)]

    def __call__(self, x):
        return [n(x) for n in self.neurons]

    def parameters(self):
        return [p for n in self.neurons for p in n.parameters()]

    def size(self):
        return len(self.neurons)


class MLP(Module):
    def __init__(self, nin, nouts):
        if not nouts:
            raise ValueError("MLP needs at least one layer")
        sizes = [nin] + list(nouts)
        self.layers = [Layer(sizes[i], sizes[i + 1]) for i in range(len(nouts))]

    def __call__(self, x):
        for layer in self.layers:
            x = layer(x)
        return x

    def parameters(self):
        return [p for layer in self.layers for p in layer.parameters()]

    def step(self, lr):
        for p in self.parameters():
            p.v -= p.g * lr
            p.g = 0.0
            p._prev = ()
