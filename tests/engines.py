"""Small engines written in Python, as students write them, for the tests of
tovelix.check and of pictures of other engines' graphs (import engines).

``Core`` computes in float64; ``AttributeNode``, ``MethodNode`` and
``OtherNode`` spell its value, gradient, operands and operation three common
ways. ``engine(style, fault=..., assign=...)`` makes one with a planted bug,
and ``OPERATIONS`` builds a graph around each operation.
"""

import math


class Core:
    """Scalar autograd in float64. ``fault`` names one operation whose step passes
    1.5 times the right amount to its first operand; ``assign`` makes every step
    set gradients instead of adding to them."""

    fault: str | None = None
    assign = False

    def __init__(self, v, operands=(), label=""):
        self.v, self.g = float(v), 0.0
        self.operands_, self.label_ = tuple(operands), label
        self.step = None

    def _make(self, v, operands, label, derivatives):
        out = type(self)(v, operands, label)

        def step():
            for k, (operand, d) in enumerate(zip(operands, derivatives)):
                if k == 0 and label == self.fault:
                    d *= 1.5
                if self.assign:
                    operand.g = d * out.g
                else:
                    operand.g += d * out.g

        out.step = step
        return out

    def _node(self, other):
        return other if isinstance(other, Core) else type(self)(other)

    def __add__(self, other):
        o = self._node(other)
        return self._make(self.v + o.v, (self, o), "+", (1.0, 1.0))

    def __mul__(self, other):
        o = self._node(other)
        return self._make(self.v * o.v, (self, o), "*", (o.v, self.v))

    def __neg__(self):
        return self._make(-self.v, (self,), "neg", (-1.0,))

    def __sub__(self, other):
        o = self._node(other)
        return self._make(self.v - o.v, (self, o), "-", (1.0, -1.0))

    def __truediv__(self, other):
        o = self._node(other)
        return self._make(self.v / o.v, (self, o), "/", (1 / o.v, -self.v / o.v**2))

    def __pow__(self, other):
        if isinstance(other, Core):
            v = self.v**other.v
            slopes = (other.v * self.v ** (other.v - 1), v * math.log(self.v))
            return self._make(v, (self, other), "**", slopes)
        return self._make(self.v**other, (self,), f"**{other}", (other * self.v ** (other - 1),))

    def relu(self):
        return self._make(max(self.v, 0.0), (self,), "ReLU", (float(self.v > 0),))

    def tanh(self):
        t = math.tanh(self.v)
        return self._make(t, (self,), "tanh", (1 - t * t,))

    def exp(self):
        e = math.exp(self.v)
        return self._make(e, (self,), "exp", (e,))

    def log(self):
        return self._make(math.log(self.v), (self,), "log", (1 / self.v,))

    def order(self):
        """Every node behind this one, each after its operands."""
        order, seen = [], set()

        def visit(node):  # small graphs only
            if id(node) not in seen:
                seen.add(id(node))
                for operand in node.operands_:
                    visit(operand)
                order.append(node)

        visit(self)
        return order

    def run_backward(self):
        self.g = 1.0
        for node in reversed(self.order()):
            if node.step is not None:
                node.step()


class AttributeNode(Core):
    """data, grad, a set _prev and _op, as attributes."""

    data = property(lambda self: self.v)
    grad = property(lambda self: self.g)
    _prev = property(lambda self: set(self.operands_))
    _op = property(lambda self: self.label_)

    def backward(self):
        self.run_backward()


class MethodNode(Core):
    """data(), grad(), prev() in order and op(), as methods."""

    def data(self):
        return self.v

    def grad(self):
        return self.g

    def prev(self):
        return list(self.operands_)

    def op(self):
        return self.label_

    def backward(self):
        self.run_backward()


class OtherNode(Core):
    """value, gradient, children and op, as attributes."""

    value = property(lambda self: self.v)
    gradient = property(lambda self: self.g)
    children = property(lambda self: self.operands_)
    op = property(lambda self: self.label_)

    def backward(self):
        self.run_backward()


STYLES = [AttributeNode, MethodNode, OtherNode]

# A graph for each operation, from x = 0.7 and y = 1.3, where x is the operation's
# first operand and the operation is used once (the other, if any, is "+").
OPERATIONS = {
    "+": lambda x, y: x + y,
    "*": lambda x, y: x * y,
    "neg": lambda x, y: -x + y,
    "-": lambda x, y: x - y,
    "/": lambda x, y: x / y,
    "**3": lambda x, y: x**3 + y,
    "**-1": lambda x, y: x**-1 + y,
    "**": lambda x, y: x**y,
    "ReLU": lambda x, y: x.relu() + y,
    "tanh": lambda x, y: x.tanh() + y,
    "exp": lambda x, y: x.exp() + y,
    "log": lambda x, y: x.log() + y,
}


def engine(style, fault=None, assign=False):
    return type(style.__name__, (style,), {"fault": fault, "assign": assign})
