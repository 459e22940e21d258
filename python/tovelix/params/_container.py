"""``Parameters``: the named parameters of a model written by hand, and which models
can be written at all."""

from __future__ import annotations

import keyword
import math
import reprlib
import sys
from collections.abc import Callable

import numpy as np
import numpy.typing as npt
from _tovelix import MLP, Layer, Neuron, Node

from tovelix.params._interrupts import _uninterrupted
from tovelix.params._reading import _GRAD, Vector, _read

NodeArray = npt.NDArray[np.object_]


def _float32_array(data: npt.ArrayLike, what: str) -> Vector:
    """``data`` as a float32 array (any shape), or ValueError naming ``what``."""
    try:
        array = np.asarray(data)
    except (TypeError, ValueError) as error:
        raise ValueError(f"{what}: expected real numbers; got {reprlib.repr(data)}") from error
    if array.dtype.kind not in "biuf":
        raise ValueError(
            f"{what}: expected real numbers (float32, or anything that rounds to it); "
            f"got dtype {array.dtype}"
        )
    with np.errstate(over="ignore"):  # float64 values beyond float32 become infinities
        return array.astype(np.float32)


def _as_parameter_vector(data: npt.ArrayLike, count: int) -> Vector:
    """``data`` as a one-dimensional float32 array of ``count`` values, or ValueError."""
    array = _float32_array(data, f"{count} numbers, one per parameter, are needed")
    if array.ndim != 1:
        raise ValueError(
            f"expected a one-dimensional array of {count} values; got shape {array.shape}"
        )
    if array.shape[0] != count:
        raise ValueError(f"expected {count} values, one per parameter; got {array.shape[0]}")
    return array


class Parameters:
    """Named float32 parameters of a model written by hand.

    ``Parameters(w=0.5, b=0.0)`` holds two numbers; ``Parameters(W=np.zeros((3,
    2)), b=np.zeros(3))`` holds a matrix and a vector. Values are rounded to
    float32. A node's value cannot be changed, so the container hands out
    fresh leaf nodes for every step instead:

    - ``p.w`` is the node of ``w`` for the current step (an array parameter
      gives a NumPy array of nodes of its shape, so ``W @ x`` works); the
      nodes are made on first use after a step, and every use until the next
      step gives the same ones, so their gradients add up as usual;
    - ``p.nodes()`` starts a new set at once and returns it, one entry per
      name in order: ``w, b = p.nodes()``;
    - after ``backward()``, ``p.grad("w")`` reads the gradient that reached
      the current nodes, and ``p.value("w")`` the value;
    - an optimizer's ``step()`` (or ``tovelix.params.load``) writes new values
      and drops the current nodes, so the next ``p.w`` is a fresh leaf with
      gradient 0; ``zero_grad()`` only drops the nodes.

    Nodes taken before a step or a ``zero_grad()`` belong to the old set:
    their gradients no longer reach the container. ``parameters()`` lists the
    current nodes like a network's: names in order, each array in row-major
    order; ``params.values`` and ``params.grads`` follow that order.
    """

    __slots__ = ("_names", "_shapes", "_offsets", "_flat", "_nodes")

    _names: tuple[str, ...]
    _shapes: tuple[tuple[int, ...], ...]
    _offsets: tuple[int, ...]
    _flat: Vector
    _nodes: list[Node] | None

    def __init__(self, **named: npt.ArrayLike) -> None:
        if not named:
            raise ValueError(
                "Parameters() needs at least one named value, for example "
                "Parameters(w=0.5, b=0.0) or Parameters(W=np.zeros((3, 2)))"
            )
        arrays = []
        for name, data in named.items():
            _check_parameter_name(name)
            arrays.append(_float32_array(data, f"parameter {name!r}"))
        self._set_layout(tuple(named), tuple(a.shape for a in arrays))
        flat = [a.ravel() for a in arrays]
        object.__setattr__(self, "_flat", np.concatenate(flat).astype(np.float32))

    def _set_layout(self, names: tuple[str, ...], shapes: tuple[tuple[int, ...], ...]) -> None:
        offsets = [0]
        for shape in shapes:
            offsets.append(offsets[-1] + math.prod(shape))
        object.__setattr__(self, "_names", names)
        object.__setattr__(self, "_shapes", shapes)
        object.__setattr__(self, "_offsets", tuple(offsets))
        object.__setattr__(self, "_nodes", None)

    # -- the layout

    @property
    def names(self) -> tuple[str, ...]:
        """The names, in the order they were given."""
        return self._names

    def shape(self, name: str) -> tuple[int, ...]:
        """The shape of one parameter: () for a single number."""
        return self._shapes[self._position(name)]

    def _position(self, name: str) -> int:
        try:
            return self._names.index(name)
        except ValueError:
            raise KeyError(
                f"no parameter named {name!r}; this container holds {', '.join(self._names)}"
            ) from None

    def _part(self, position: int, flat: npt.NDArray[np.generic]) -> object:
        """The entries of one parameter in ``flat``: one entry, or a new array of its shape."""
        start, stop = self._offsets[position], self._offsets[position + 1]
        shape = self._shapes[position]
        return flat[start] if shape == () else flat[start:stop].reshape(shape).copy()

    # -- nodes

    def nodes(self) -> tuple[Node | NodeArray, ...]:
        """Starts a new set of leaf nodes, with gradient 0, and returns it in name order."""
        object.__setattr__(self, "_nodes", [Node(v) for v in self._flat.tolist()])
        return tuple(self._view(i) for i in range(len(self._names)))

    def parameters(self) -> list[Node]:
        """The current nodes as one list (made if there are none), like a network's."""
        return list(self._current())

    def _current(self) -> list[Node]:
        if self._nodes is None:
            self.nodes()
        assert self._nodes is not None
        return self._nodes

    def _view(self, position: int) -> Node | NodeArray:
        """The current node(s) of one parameter: a node, or a new array of its shape."""
        start, stop = self._offsets[position], self._offsets[position + 1]
        nodes = self._current()
        if self._shapes[position] == ():
            return nodes[start]
        part = np.empty(stop - start, dtype=object)
        part[:] = nodes[start:stop]
        return part.reshape(self._shapes[position])

    def __getattr__(self, name: str) -> Node | NodeArray:
        # Only called when ordinary lookup fails: for parameter names, and for
        # the slots while __init__ has not set them yet.
        if name.startswith("_"):
            raise AttributeError(name)
        if name not in self._names:
            raise AttributeError(
                f"Parameters has no parameter {name!r}; it holds {', '.join(self._names)}"
            )
        return self._view(self._names.index(name))

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(
            f"Parameters cannot be set by assignment (p.{name} = ...): an optimizer's step() "
            "or tovelix.params.load(p, values) writes new values"
        )

    def zero_grad(self) -> None:
        """Drops the current nodes: the next use makes fresh leaves with gradient 0."""
        object.__setattr__(self, "_nodes", None)

    # -- values and gradients

    def value(self, name: str) -> float | Vector:
        """The value of one parameter: a float, or a new float32 array of its shape."""
        return self._number_or_array(self._position(name), self._flat)

    def grad(self, name: str) -> float | Vector:
        """The gradient that reached the current nodes of one parameter (0 without nodes)."""
        return self._number_or_array(self._position(name), self._gradients())

    def _number_or_array(self, position: int, flat: Vector) -> float | Vector:
        part = self._part(position, flat)
        return float(part) if self._shapes[position] == () else part  # type: ignore[arg-type, return-value]

    def _gradients(self) -> Vector:
        if self._nodes is None:
            return np.zeros_like(self._flat)
        return _read(self._nodes, _GRAD)

    def _write(self, flat: Vector) -> None:
        """New values, exactly; the current nodes go (Note [Ctrl-C during a write])."""
        with _uninterrupted():
            # The nodes go first: a KeyboardInterrupt from another signal's
            # handler between the two leaves the old values, without nodes.
            object.__setattr__(self, "_nodes", None)
            object.__setattr__(self, "_flat", flat)

    def labels(self) -> list[str]:
        """One name per number, in ``parameters()`` order: ``w``, ``W[0, 1]``, ..."""
        out: list[str] = []
        for name, shape in zip(self._names, self._shapes):
            if shape == ():
                out.append(name)
            else:
                out.extend(f"{name}[{', '.join(map(str, i))}]" for i in np.ndindex(shape))
        return out

    def copy(self) -> Parameters:
        """A new container with the same names and values, and no nodes yet."""
        return self._with_values(self._flat.copy())

    def _with_values(self, flat: npt.ArrayLike) -> Parameters:
        """A new container of this layout holding ``flat`` (one number per parameter)."""
        twin = object.__new__(Parameters)
        twin._set_layout(self._names, self._shapes)
        object.__setattr__(twin, "_flat", _as_parameter_vector(flat, self._flat.size))
        return twin

    def __reduce__(self) -> tuple[Callable[..., Parameters], tuple[dict[str, object]]]:
        """Copies and pickles hold the names and values; their nodes are made afresh."""
        named = {name: self._part(i, self._flat) for i, name in enumerate(self._names)}
        return _parameters_from, (named,)

    def __repr__(self) -> str:
        parts = []
        for i, name in enumerate(self._names):
            value = self._number_or_array(i, self._flat)
            if isinstance(value, float):
                text = str(np.float32(value))  # the shortest text that reads back as it
            else:  # on one line: the rows of a matrix follow each other
                text = np.array2string(value, separator=", ", max_line_width=sys.maxsize)
                text = text.replace("\n", "")
            parts.append(f"{name}={text}")
        return f"Parameters({', '.join(parts)})"


def _parameters_from(named: dict[str, npt.ArrayLike]) -> Parameters:
    return Parameters(**named)


def _check_parameter_name(name: str) -> None:
    if name.startswith("_") or keyword.iskeyword(name) or hasattr(Parameters, name):
        raise ValueError(
            f"{name!r} cannot name a parameter: names are read as attributes "
            "(p.w), so they must not start with '_' or be one of Parameters' own "
            f"({', '.join(n for n in dir(Parameters) if not n.startswith('_'))})"
        )


# ---- which models can be written -------------------------------------------------


def _writable(model: object, what: str) -> MLP | Parameters:
    """``model`` if ``what`` can write into it, or TypeError saying what to use instead."""
    if isinstance(model, (MLP, Parameters)):
        return model
    raise TypeError(
        f"{what} takes an MLP or a tovelix.params.Parameters, the models whose parameters "
        f"can be written; got {_what_it_is(model)}"
    )


def _what_it_is(model: object) -> str:
    """The kind of ``model`` and, for a Neuron or a Layer, what to use in its place."""
    kind = type(model).__name__
    if isinstance(model, Layer):
        nin = model.input_size(0) if model.size() else "nin"
        return (
            f"a {kind}, which has no step() to write its parameters with: "
            f"MLP({nin}, [{model.size()}]) holds the same neurons and has one"
        )
    if isinstance(model, Neuron):
        nin = len(model.parameters()) - 1
        return (
            f"a {kind}, which has no step() to write its parameters with: MLP({nin}, [1]) "
            "is one neuron with the leaky rectifier and has one; write any other model "
            "with tovelix.params.Parameters"
        )
    return kind
