"""Type information for the native extension module ``_tovelix``.

Values and gradients are single-precision floats on the native side; every
number handed in is rounded to float32, and every float handed back is that
float32 value widened exactly. Values are read through methods, not
properties.
"""

from abc import abstractmethod
from collections.abc import Iterable, Sequence
from typing import Any, Never, SupportsFloat, SupportsIndex, TypeAlias, overload, type_check_only

import numpy as np
import numpy.typing as npt

# A number argument: float, int, bool, NumPy scalars, anything with __float__
# or __index__. Strings and None are refused.
_Number: TypeAlias = SupportsFloat | SupportsIndex

# An integer argument: int, bool or anything with __index__. Floats are
# refused even when their value is whole.
_Int: TypeAlias = SupportsIndex

# Node-list arguments accept lists, tuples and other sequences, and also
# generators, sets, dict views, map and zip objects; each item must be a Node.
# Iterable is the closest type: other iterables (a dict itself, an iterator
# object such as iter(list)) pass the type check but raise TypeError.
_Nodes: TypeAlias = Iterable[Node]

# What the array form of MLP.__call__ accepts: a one-dimensional array of
# real numbers (float32 is used as it is, other dtypes are cast) or a flat
# sequence of numbers.
_FloatArrayLike: TypeAlias = (
    npt.NDArray[np.floating[Any] | np.integer[Any] | np.bool_] | Sequence[float]
)

# The classes are made by the binding library, whose own metaclass (named
# pybind11_type, not importable) creates them. It adds nothing a type checker
# needs to know; it is named here so that the declared classes match.
@type_check_only
class _BindingType(type): ...

class Node(metaclass=_BindingType):
    """One float32 scalar of an expression graph, with its gradient."""

    def __init__(self, data: _Number, /) -> None: ...
    def backward(self) -> None:
        """Sets this node's gradient to 1 and adds the chain-rule contribution
        into the gradient of every node below it."""
    def relu(self) -> Node:
        """Leaky rectifier: the value itself when positive, else 0.2 times it."""
    def data(self) -> float: ...
    def clear_prev(self) -> None:
        """Releases the operands; value, gradient and label stay."""
    def grad(self) -> float: ...
    def prev(self) -> list[Node]:
        """The operands, in order. The same node comes back as the same object
        while a Python object for it is alive."""
    def op(self) -> str:
        """The label of the operation that made this node ('' for leaves)."""
    # Addition and multiplication take a node or a number on either side.
    @overload
    def __add__(self, other: Node, /) -> Node: ...
    @overload
    def __add__(self, other: _Number, /) -> Node: ...
    @overload
    def __radd__(self, other: _Number, /) -> Node: ...
    @overload
    def __radd__(self, other: Node, /) -> Node: ...
    @overload
    def __mul__(self, other: Node, /) -> Node: ...
    @overload
    def __mul__(self, other: _Number, /) -> Node: ...
    @overload
    def __rmul__(self, other: _Number, /) -> Node: ...
    @overload
    def __rmul__(self, other: Node, /) -> Node: ...
    def __neg__(self) -> Node: ...
    # Subtraction and division are between nodes only: node - 1, 1 - node,
    # node / 2 and 2 / node raise TypeError.
    def __sub__(self, other: Node, /) -> Node: ...
    def __rsub__(self, other: Node, /) -> Node: ...
    # The exponent may be a number or a node; a number raised to a node raises
    # TypeError (there is no __rpow__).
    @overload
    def __pow__(self, other: _Number, /) -> Node: ...
    @overload
    def __pow__(self, other: Node, /) -> Node: ...
    def __truediv__(self, other: Node, /) -> Node: ...
    def __rtruediv__(self, other: Node, /) -> Node: ...

class Module(metaclass=_BindingType):
    """Abstract base of Neuron, Layer and MLP; it cannot be constructed."""

    # Calling Module (or a Python subclass that does not reach a concrete
    # class's constructor) raises TypeError "_tovelix.Module: No constructor
    # defined!"; no argument list is accepted.
    def __init__(self, *args: Never, **kwargs: Never) -> None: ...
    def zero_grad(self) -> None:
        """Sets every parameter's gradient to 0 and releases its operands."""
    @abstractmethod
    def parameters(self) -> list[Node]:
        """The trainable nodes: for each neuron its weights, then its bias."""

class Neuron(Module):
    """Weighted sum of its inputs plus a bias, through relu when nonlin."""

    def __init__(self, nin: _Int, nonlin: bool = True) -> None: ...
    def __call__(self, x: _Nodes, /) -> Node: ...
    def parameters(self) -> list[Node]: ...
    def clear_weights(self) -> None:
        """Replaces every weight and the bias by a new leaf of the same value."""

class Layer(Module):
    """nout neurons reading the same nin inputs."""

    def __init__(self, nin: _Int, nout: _Int, /) -> None: ...
    def __call__(self, x: _Nodes, /) -> list[Node]: ...
    def parameters(self) -> list[Node]: ...
    def clear_neurons(self) -> None: ...
    def size(self) -> int: ...
    def input_size(self, i: _Int, /) -> int: ...

class MLP(Module):
    """A chain of layers; every layer, the last included, applies relu."""

    def __init__(self, nin: _Int, nouts: Iterable[_Int], /) -> None: ...
    @overload
    def __call__(self, x: _Nodes, /) -> list[Node]: ...
    @overload
    def __call__(self, x: _FloatArrayLike, /) -> list[Node]: ...
    def step(self, lr: _Number) -> None:
        """Performs a step of gradient descent."""
    def parameters(self) -> list[Node]: ...
