"""Reading and writing the parameters of a network, exactly.

The native ``MLP`` has no setter for its weights: the only thing that moves a
parameter is ``step(lr)``, which computes ``p - g * lr`` in single precision
and then sets the gradient to 0. That is enough to write any value exactly:

1. give every parameter the gradient ``g = p`` and take ``step(1.0)``:
   ``p - p * 1`` is exactly 0 for every finite ``p``;
2. give every parameter the gradient ``g = -v`` and take ``step(1.0)`` again:
   ``0 - (-v) * 1`` is exactly ``v``.

Every gradient is set exactly, and all of them in a few native calls, by a
backward pass through one neuron whose weights hold the gradients and whose
inputs are the parameters (Note [Gradients in bulk]). ``load`` does exactly
this; everything else here (reproducible initialisation, saving and
restoring) and the optimizers' steps are built on the same two moves.

A model written by hand keeps its parameters in a ``Parameters`` container
instead, which hands out fresh leaf nodes for every step (a leaf's value
cannot be changed); ``values``, ``grads``, ``load``, ``save``, ``restore``,
the optimizers and ``gradcheck`` take it as they take an ``MLP``.

Exactness rules:

- ``load`` writes every float32 value bit for bit, subnormal numbers and the
  infinities included, except that -0.0 comes back as +0.0 (the second step
  computes ``0 - 0``) and a NaN comes back as a NaN whose sign and payload
  bits are not guaranteed. Into a ``Parameters`` every bit pattern is written
  as it is.
- A parameter of an ``MLP`` that is already infinite or NaN cannot be reset
  this way (``inf - inf`` is NaN): ``load`` then raises ValueError and changes
  nothing. Build a new network of the same shape and load into that one.
- Every function checks its arguments before it changes anything, and a
  Ctrl-C during a write leaves the old values or the new ones, never a mix
  (Note [Ctrl-C during a write]); so does any other exception that escapes
  in the middle of a write (Note [A write is whole]).
"""

from __future__ import annotations

import contextlib
import itertools
import keyword
import math
import os
import re
import reprlib
import signal
import sys
import tempfile
import threading
import zipfile
import zlib
from collections.abc import Callable, Iterator
from types import FrameType
from typing import IO, NamedTuple

import numpy as np
import numpy.typing as npt
from _tovelix import MLP, Layer, Module, Neuron, Node

__all__ = [
    "Parameters",
    "Shape",
    "values",
    "grads",
    "load",
    "shape",
    "init",
    "engine_outputs",
    "neuron_weights",
    "weights_from_outputs",
    "neuron_seeds",
    "save",
    "restore",
]

Vector = npt.NDArray[np.float32]


# ---- Ctrl-C --------------------------------------------------------------------

# Note [Ctrl-C during a write]
# ~~~~~~~~~~~~~~~~~~~~~~~~~~~~
# Writing into an MLP takes two steps (see the module's docstring), and the
# network holds zeros between them; an optimizer also has its own state to
# move on together with the values. Python raises KeyboardInterrupt between
# any two bytecodes, so a Ctrl-C there would leave zeros, or new values with
# the old optimizer state, and a "save on Ctrl-C" handler would then write
# that out. Every write therefore runs inside _uninterrupted(): while it runs,
# SIGINT only records that it came; afterwards the caller's own handler is
# put back and the signal is raised again, so the KeyboardInterrupt (or
# whatever that handler does) comes once the write is whole. Writes nest: an
# inner one hands a signal on to the outer one, which raises it at its end.
# Only the main thread receives signals, and signal.signal() works only
# there, so elsewhere there is nothing to defer. A handler that was not set
# from Python (getsignal() gives None) cannot be put back; it is left alone.
#
# Another signal's handler may raise anywhere, even in the few lines that
# put the caller's handler back (Note [A write is whole]). The deferring
# handler therefore knows its write: a SIGINT that comes once that write's
# frame is gone puts the caller's handler back and goes to it.


@contextlib.contextmanager
def _uninterrupted() -> Iterator[None]:
    """Defers SIGINT until the block is done (Note [Ctrl-C during a write])."""
    previous = signal.getsignal(signal.SIGINT)
    if previous is None or threading.current_thread() is not threading.main_thread():
        yield
        return
    received: list[int] = []
    writer = sys._getframe(2)  # the frame of the with statement (contextlib's __enter__ between)

    def record(signum: int, frame: FrameType | None) -> None:
        while frame is not None and frame is not writer:
            frame = frame.f_back
        if frame is not None:
            received.append(signum)
            return
        # The write is over, but an exception cut its end short before the
        # old handler was back: put it back now, and let it have this signal.
        signal.signal(signal.SIGINT, previous)
        signal.raise_signal(signal.SIGINT)

    try:
        signal.signal(signal.SIGINT, record)
        yield
    finally:
        if signal.getsignal(signal.SIGINT) is record:
            signal.signal(signal.SIGINT, previous)
        if received:
            signal.raise_signal(signal.SIGINT)  # runs the caller's handler before it returns


# ---- a model written by hand ---------------------------------------------------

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


# ---- reading ---------------------------------------------------------------


def values(model: Module | Parameters) -> Vector:
    """The values of all parameters as a new float32 array, in ``parameters()`` order."""
    if isinstance(model, Parameters):
        return model._flat.copy()
    return _read(_readable(model).parameters(), _DATA)


def grads(model: Module | Parameters) -> Vector:
    """The gradients of all parameters as a new float32 array, in ``parameters()`` order."""
    if isinstance(model, Parameters):
        return model._gradients()
    return _read(_readable(model).parameters(), _GRAD)


def _method(name: str) -> Callable[[Node], float]:
    """``Node.<name>`` as a function of the node, for map().

    The class holds each method as an instance method around a function that
    takes the node as its first argument; called through the wrapper, every
    call packs its arguments into a new tuple first (a quarter of a call's
    cost for data() and grad()).
    """
    method = Node.__dict__[name]
    function: Callable[[Node], float] = getattr(method, "__func__", method)
    return function


_DATA = _method("data")
_GRAD = _method("grad")


def _read(nodes: list[Node], what: Callable[[Node], float]) -> Vector:
    """``what`` (``_DATA`` or ``_GRAD``) of every node, as a float32 array.

    One call per node: the engine hands out numbers one node at a time, and
    each is a float32 widened exactly, so the array holds the same bits.
    """
    return np.fromiter(map(what, nodes), dtype=np.float32, count=len(nodes))


def _readable(model: object) -> Module:
    if not isinstance(model, Module):
        raise TypeError(
            "expected a network (MLP, Layer or Neuron) or a tovelix.params.Parameters; "
            f"got {type(model).__name__}"
        )
    return model


# ---- writing ---------------------------------------------------------------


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


def _refuse_stuck(current: Vector) -> None:
    """ValueError if a parameter is infinite or NaN: no gradient step can move it."""
    stuck = np.flatnonzero(~np.isfinite(current))
    if stuck.size:
        i = int(stuck[0])
        raise ValueError(
            f"parameter {i} of the network holds {current[i]}, which no gradient step can "
            f"reset ({stuck.size} such parameter(s)); build a new network of the same shape "
            "and load the values into it"
        )


# Note [Gradients in bulk]
# ~~~~~~~~~~~~~~~~~~~~~~~~
# A write gives every parameter of a network an exact gradient and then takes
# step(1.0) (the module's docstring). A backward pass of p * c per parameter
# would cost a Python-level call each; a carrier sets them all in a few native
# calls. It is a private MLP(n, [1]): one neuron with n inputs, which, called
# on inputs x, builds the chain
#
#     s = (((b + w_0 * x_0) + w_1 * x_1) + ...) + w_(n-1) * x_(n-1)
#
# and then its rectifier, whose operand s is (out[0].prev()[0]). A backward
# pass started at s (not at the rectifier, whose slope may be 0.2) gives every
# product the gradient 1 exactly: each sum passes on what it receives, and
# every node of the chain is used once. The product w_j * x_j then adds
# x_j * 1 to the gradient of w_j and w_j * 1 to that of x_j, both exact.
#
# Between writes a carrier's weights and gradients are 0. Three moves:
#
# - hold(c), for a float32 array c: call the carrier on c, backward from s,
#   step(-1.0). Each weight becomes 0 - (0 + c_j * 1) * -1, which is c_j
#   (+0.0 for -0.0; a NaN keeps its sign, as a product does not flip it).
# - give: call it on the parameters P, backward from s. Every parameter's
#   gradient grows by its weight: after zero_grad() it is 0 + c_j * 1, the
#   very sum a backward pass of p * c_j computes. The weights' gradients grow
#   by the parameters' values.
# - release: zero_grad(), call it on its own weights (the list of its
#   parameters: the bias at the end is an input too many, which the neuron
#   does not read), backward from s, step(0.5). Each weight is both operands
#   of its product and receives c_j * 1 twice, 2 * c_j exactly, and
#   c_j - 2 * c_j * 0.5 is 0 again. Where 2 * c_j overflows (|c_j| >= 2**127)
#   or c_j is infinite or NaN, the weight does not come back to 0. The sum s
#   of that call, b + c_0 * c_0 + ..., tells without reading the weights: it
#   is finite only if every |c_j| is below 2**64, and otherwise the carrier
#   is dropped instead of kept. A new carrier's random weights go to 0 the
#   same way.
#
# The first gradient of a write is each parameter's own value p_j, which only
# a Python-level call per parameter could read. A carrier reads it itself:
# hold(P), on the parameters P, makes its weights p_j (and adds 0 to each
# parameter's gradient), and its give then adds p_j to every parameter's
# gradient. That first call is also the check that every parameter can be
# moved: with weights 0, s is b + 0 * p_0 + ..., exactly b when every p_j is
# finite and NaN when one is not (0 * inf is NaN). Both carriers of a write,
# the one holding P and the one holding -V, are ready before the first step
# (Note [A write is whole]).
#
# An optimizer's step needs one move, not two: p - u is step(1.0) with the
# gradient u, the same float32 subtraction as NumPy's p - u, so nothing is
# read. Its check comes with the give's call: with weights u, s is finite only
# if every p_j is (a product with an infinite or NaN p_j is infinite or NaN,
# and the sum keeps that). A sum that is not finite anyway (u is not, or the
# sum overflowed) sends it to reading the values one by one.
#
# Every pass starts at s, never at a node above it (-s, say): below s the
# carrier's graph is a tree, which backward() walks without a search.
#
# The bias of a carrier receives 1 in every pass and drifts by whole steps;
# it stays finite, and no result depends on it. A write sends the parameters
# in slices of at most _CARRIED, each through a carrier of its size, so a
# large network never needs a graph of twice its size at once. Carriers are
# kept for the next write, up to _KEPT inputs in all. A write takes its
# carriers out of the store while it uses them, so two threads never share
# one, and one that an exception left in an unknown state is never put back.
# After a write, the MLP's shared result list holds the graph of a carrier's
# last call, the release on its own weights: it keeps no parameter of the
# network alive.

_CARRIED = 2**16
_KEPT = 2**18
_carriers: dict[int, list[_Carrier]] = {}


class _Carrier:
    """A neuron whose weights carry exact gradients into parameters (Note [Gradients in bulk])."""

    __slots__ = ("net", "weights", "count")

    def __init__(self, count: int) -> None:
        self.net = MLP(count, [1])
        self.weights = self.net.parameters()
        self.count = count
        self._to_zero()  # from the random weights the constructor drew

    def sum(self, inputs: list[Node] | Vector) -> Node:
        """The neuron's sum before the rectifier, for ``inputs``."""
        return self.net(inputs)[0].prev()[0]

    def hold(self, inputs: list[Node] | Vector) -> Node:
        """The weights become the values of ``inputs`` (from 0); returns the sum it called.

        That sum is the carrier's bias when every input is finite, and NaN
        when one is not (0 * inf is NaN).
        """
        s = self.sum(inputs)
        s.backward()
        self.net.step(-1.0)
        return s

    def held(self) -> Vector:
        """The values the weights hold."""
        return _read(self.weights[: self.count], _DATA)

    def release(self) -> None:
        """The weights go back to 0, and the carrier to the store if they surely did."""
        self.net.zero_grad()
        if self._to_zero():
            kept = sum(carrier.count for stack in _carriers.values() for carrier in stack)
            if kept + self.count <= _KEPT:
                _carriers.setdefault(self.count, []).append(self)

    def _to_zero(self) -> bool:
        """w - (w + w) * 0.5 for every weight w; whether every w is now surely 0.

        The sum of that pass, b + w_0 * w_0 + ..., is finite only if every
        |w| is below 2**64, and then every w + w is finite and w is now 0.
        """
        s = self.sum(self.weights)
        s.backward()
        self.net.step(0.5)
        return math.isfinite(s.data())


def _carrier(count: int) -> _Carrier:
    """A carrier of ``count`` inputs with weights and gradients 0, out of the store or new."""
    try:
        return _carriers[count].pop()
    except (KeyError, IndexError):
        return _Carrier(count)


def _slices(count: int) -> list[slice]:
    return [slice(start, min(start + _CARRIED, count)) for start in range(0, count, _CARRIED)]


def load(model: MLP | Parameters, data: npt.ArrayLike) -> None:
    """Writes ``data`` into the parameters of ``model``, one value each, exactly.

    ``data`` holds one number per parameter, in ``parameters()`` order; it is
    rounded to float32 if it is not float32 already. Afterwards every
    parameter holds exactly that float32 value (in an MLP, -0.0 reads back as
    +0.0 and a NaN as some NaN) and every gradient is 0; a ``Parameters``
    hands out fresh nodes from then on.

    Raises ValueError, and changes nothing, when ``data`` does not hold exactly
    one value per parameter or when a parameter of an MLP is currently
    infinite or NaN (such a parameter cannot be moved by gradient steps). A
    Ctrl-C leaves the old values or the new ones, and is raised afterwards;
    any other exception during the write (another signal's handler, a
    MemoryError) leaves them too, the old ones perhaps with gradients 0.
    """
    model = _writable(model, "load()")
    if isinstance(model, Parameters):
        model._write(_as_parameter_vector(data, model._flat.size))  # a new array
        return
    nodes = model.parameters()
    _write_network(model, nodes, _as_parameter_vector(data, len(nodes)))


# Note [A write is whole]
# ~~~~~~~~~~~~~~~~~~~~~~~
# A write into an MLP holds zeros between its two steps, and anything that
# escapes there (a KeyboardInterrupt from a signal handler, a MemoryError)
# would leave them. Ctrl-C is deferred (Note [Ctrl-C during a write]), but a
# handler of another signal runs between any two bytecodes, and memory can
# run out in any call that makes nodes. So everything both steps need is
# made before the first: a carrier per slice holding the old values (read
# from the parameters themselves, Note [Gradients in bulk]), another holding
# the new ones negated, and the sums whose backward passes give them to the
# parameters. Between the steps there are only backward() and step() calls.
# If anything escapes all the same, the values are read, and zeros (or
# anything but the old or the new values) are written back to the old ones,
# which the first carriers still hold; then the exception goes on.
#
# An optimizer's step (_descend) is one step(1.0), which leaves the old
# values or the new ones by itself, but its state (momentum, moments) must
# move on with the values. It moves on right after the step, and if an
# exception escapes before it did, one parameter that the step changes (its
# witness) tells whether the step was taken. Moving the state on twice is
# harmless.


def _write_network(net: MLP, nodes: list[Node], new: Vector) -> None:
    """Writes ``new`` into ``nodes``, the parameters of ``net`` (Note [A write is whole])."""
    slices = _slices(len(nodes))
    negated = -new
    holding = [_carrier(part.stop - part.start) for part in slices]
    given = [c.hold(nodes[part]) for c, part in zip(holding, slices)]
    if not all(math.isfinite(s.data()) for s in given):
        _refuse_stuck(_read(nodes, _DATA))
    del given
    setting = [_carrier(part.stop - part.start) for part in slices]
    for c, part in zip(setting, slices):
        c.hold(negated[part])
    to_zero = [c.sum(nodes[part]) for c, part in zip(holding, slices)]
    to_new = [c.sum(nodes[part]) for c, part in zip(setting, slices)]
    with _uninterrupted():  # the network holds zeros between the two steps
        try:
            net.zero_grad()
            for s in to_zero:
                s.backward()
            net.step(1.0)  # p - p * 1 = 0
            for s in to_new:
                s.backward()
            net.step(1.0)  # 0 - (-v) * 1 = v
        except BaseException:
            net.zero_grad()
            old = np.concatenate([c.held() for c in holding])
            now = _read(nodes, _DATA)
            if not (np.array_equal(now, old) or np.array_equal(now, new, equal_nan=True)):
                _write_network(net, nodes, old)
            raise
    del to_zero, to_new
    for c in holding + setting:
        c.release()


def _descend(
    model: MLP | Parameters,
    update: Vector,
    nodes: list[Node] | None = None,
    then: Callable[[], None] = lambda: None,
) -> None:
    """Moves every parameter p to p - update, as ``load(model, values(model) - update)`` would.

    ``nodes``, if given, is what ``model.parameters()`` returns. ``then`` runs
    once the values have moved, even if an exception comes right after (it
    may run twice): an optimizer moves its state on there (Note [A write is
    whole]). Raises ValueError, and changes nothing, when a parameter of an
    MLP is infinite or NaN. An MLP takes one step(1.0) with the gradients
    ``update`` (Note [Gradients in bulk]): the same float32 subtraction, whose
    result ``load`` would write back unchanged (an MLP's parameter is never
    -0.0, so neither is p - u). Only a NaN would differ: ``load`` negates its
    data in NumPy, which flips a NaN's sign, and the engine's subtraction keeps
    it, so a NaN written by ``load`` has the sign opposite to NumPy's p - u.
    The NaNs of ``update`` are flipped here to write the same bits.
    """
    if isinstance(model, Parameters):
        container, flat = model, model._flat - update
        _then(lambda: container._write(flat), lambda: container._flat is flat, then)
        return
    net = model
    if nodes is None:
        nodes = net.parameters()
    nan = np.isnan(update)
    if nan.any():
        update = np.where(nan, -update, update)
    slices = _slices(len(nodes))
    carriers = [_carrier(part.stop - part.start) for part in slices]
    for c, part in zip(carriers, slices):
        c.hold(update[part])
    given = [c.sum(nodes[part]) for c, part in zip(carriers, slices)]
    if not all(math.isfinite(s.data()) for s in given):
        _refuse_stuck(_read(nodes, _DATA))
    witness = _witness(nodes, update)

    def step() -> None:
        with _uninterrupted():
            try:
                net.zero_grad()
                for s in given:
                    s.backward()
            except BaseException:
                net.zero_grad()  # not the gradients of a step cut short
                raise
            net.step(1.0)

    def moved() -> bool:
        return witness is not None and nodes[witness[0]].data() != witness[1]

    _then(step, moved, then)
    given.clear()
    for c in carriers:
        c.release()


def _then(write: Callable[[], None], moved: Callable[[], bool], then: Callable[[], None]) -> None:
    """``write()``, then ``then()``; if ``write`` raises after it ``moved()`` the values, ``then()``
    before the exception goes on."""
    try:
        write()
        then()
    except BaseException:
        if moved():
            then()
        raise


def _witness(nodes: list[Node], update: Vector) -> tuple[int, float] | None:
    """A parameter that p - update changes, and its value now; None if none changes."""
    size = np.abs(update)
    first = int(np.argmax(size))  # a NaN counts as the largest
    for k in itertools.chain([first], np.argsort(-size, kind="stable")):
        u = update[k]
        if u == 0:
            break
        p = nodes[k].data()
        if np.float32(p) - u != np.float32(p):  # a NaN is not equal to anything
            return int(k), p
    return None


# ---- the shape of a network ------------------------------------------------


class Shape(NamedTuple):
    """The sizes of a network: ``MLP(nin, nouts)``.

    ``nin`` is None when the first layer has no neurons: no weight then shows
    how many inputs the network takes, and no parameter depends on it.
    """

    nin: int | None
    nouts: tuple[int, ...]

    def __str__(self) -> str:
        nin = "?" if self.nin is None else str(self.nin)
        return f"MLP({nin}, [{', '.join(map(str, self.nouts))}])"


_NEURON = re.compile(r"  Neuron\((?P<weights>.*)b = \S+\)")


def shape(net: MLP) -> Shape:
    """Reads the layer sizes of ``net`` from its text form.

    The text lists every layer and every neuron with its weights, which is the
    only public place that shows them: a "Layer(" line opens each layer, and
    each neuron line holds one number per input followed by the bias.
    """
    if not isinstance(net, MLP):
        raise TypeError(f"shape() reads the layer sizes of an MLP; got {_what_it_is(net)}")
    text = repr(net)
    lines = text.split("\n")
    if lines[0] != "MLP(" or len(lines) < 3 or lines[-2] != "))":
        raise ValueError(f"not the text of a network, which starts 'MLP(': {lines[0][:60]!r}")
    layers: list[list[int]] = []  # the weight count of every neuron, layer by layer
    for line in lines[1:-2]:
        if line == "Layer(":
            layers.append([])
            continue
        match = _NEURON.fullmatch(line)
        if match is None or not layers:
            raise ValueError(f"unexpected line in the text of a network: {line[:60]!r}")
        weights = match["weights"]
        layers[-1].append(weights.count(", "))
    nouts = tuple(len(layer) for layer in layers)
    first = layers[0] if layers else []
    nin = first[0] if first else None
    # Every neuron of a layer reads all outputs of the layer before it.
    inputs = nin
    for layer, size in zip(layers, nouts):
        if inputs is not None and any(count != inputs for count in layer):
            raise ValueError(f"inconsistent neuron sizes in the text of a network: {layer}")
        inputs = size
    return Shape(nin, nouts)


# ---- reproducible initialisation -------------------------------------------


def engine_outputs(seed: int, count: int) -> npt.NDArray[np.uint32]:
    """The first ``count`` outputs of a 32-bit Mersenne Twister seeded with ``seed``.

    The numbers of the C++ standard library's ``std::mt19937(seed)``, the
    engine of the native constructor, taken from NumPy's legacy generator:
    ``RandomState`` seeds MT19937 the standard way, and drawing integers over
    the full 32-bit range hands out its raw outputs. NumPy keeps that stream
    unchanged across versions.
    """
    if isinstance(seed, bool) or not 0 <= seed < 2**32:
        raise ValueError(f"an MT19937 seed is a 32-bit unsigned integer; got {seed!r}")
    stream = np.random.RandomState(int(seed))
    return stream.randint(0, 2**32, size=count, dtype=np.uint32)


def neuron_weights(nin: int, seed: int) -> Vector:
    """The ``nin`` initial weights that the native ``Neuron(nin)`` draws from ``seed``.

    One engine output per weight, in order: ``weights_from_outputs(nin,
    engine_outputs(seed, nin))``. The bias is not drawn: it starts at 0.
    """
    return weights_from_outputs(nin, engine_outputs(seed, nin))


def weights_from_outputs(nin: int, outputs: npt.NDArray[np.uint32]) -> Vector:
    """Maps 32-bit engine outputs to weights in [-g, g), g = sqrt(6 / (nin + 1)).

    The rule of the native constructor, all in float32: g is the square root
    of 6 divided by nin + 1; an output k becomes u = k * 2**-32 in [0, 1) (a u
    that rounds up to 1.0 becomes the largest float below 1), and the weight
    is (g + g) * u - g.
    """
    f32 = np.float32
    g = np.sqrt(f32(6.0) / f32(nin + 1))
    u = np.asarray(outputs, dtype=np.uint32).astype(np.float32) * f32(2.0**-32)
    u[u >= f32(1.0)] = np.nextafter(f32(1.0), f32(0.0))
    weights: Vector = (g + g) * u - g
    return weights


def neuron_seeds(seed: int, count: int) -> npt.NDArray[np.uint32]:
    """One 32-bit seed per neuron, derived from ``seed`` by NumPy's ``SeedSequence``.

    ``SeedSequence`` is a fixed hash (the same numbers on every machine and in
    every NumPy version that has it), so nearby seeds such as 0 and 1 still
    give unrelated neurons.
    """
    seeds = np.random.SeedSequence(seed).generate_state(count, dtype=np.uint32)
    return seeds.astype(np.uint32)  # already uint32; tells the type checker so


def init(net: MLP, seed: int) -> None:
    """Re-initialises ``net`` reproducibly, with the native constructor's own rule.

    Neuron j of the network (counted over all layers, in ``parameters()``
    order) gets the j-th seed of ``neuron_seeds(seed, count)``; its weights are
    ``neuron_weights(its input count, that seed)`` and its bias is 0. Two
    networks of one shape initialised with one seed are identical bit for bit,
    on any machine. ``seed`` is a non-negative integer.
    """
    if isinstance(net, Parameters):
        raise TypeError(
            "init() draws the weights of an MLP with the native constructor's rule; a "
            "Parameters takes its starting values when it is made (Parameters(w=0.5, ...))"
        )
    if not isinstance(net, MLP):
        raise TypeError(f"init() writes the weights of an MLP; got {_what_it_is(net)}")
    if isinstance(seed, bool) or not isinstance(seed, (int, np.integer)):
        raise TypeError(f"seed must be a non-negative integer; got {seed!r}")
    if seed < 0:
        raise ValueError(f"seed must be a non-negative integer; got {seed}")
    sizes = shape(net)
    seeds = iter(neuron_seeds(int(seed), sum(sizes.nouts)).tolist())
    parts: list[Vector] = []
    inputs = sizes.nin or 0  # None only when the first layer has no neurons
    for nout in sizes.nouts:
        for _ in range(nout):
            parts.append(neuron_weights(inputs, next(seeds)))
            parts.append(np.zeros(1, dtype=np.float32))  # the bias
        inputs = nout
    load(net, np.concatenate(parts) if parts else np.zeros(0, dtype=np.float32))


# ---- files -----------------------------------------------------------------

# Note [Reading a saved file]
# ~~~~~~~~~~~~~~~~~~~~~~~~~~~
# A saved file may come from anywhere, so restore() trusts nothing in it. A
# .npz file is a zip archive with one .npy member per array, and each member
# starts with a header that declares its dtype and shape. restore() reads the
# header of every member it needs, compares it with what the model needs
# (float32 values, exactly as many as the model has; integer sizes of the
# right count), and only then reads that many bytes of data. A file that
# declares 250 million values, whatever its own size, is refused before
# anything is allocated for it; np.load would allocate the declared array
# first. Members are read by name, never unpickled, and every fault of the
# archive or of a member (not a zip, a missing member, a header that does not
# parse, too little data, a bad checksum) becomes a ValueError that names the
# file and the fault.
#
# A network's file holds "values" (float32, one per parameter), "nin" (an
# integer, -1 when the first layer has no neurons) and "nouts" (one integer
# per layer). A Parameters' file holds "names" (the names in order) and one
# float32 member per name, of that parameter's shape.


def _npz_path(path: str | os.PathLike[str]) -> str:
    """The file that ``save`` writes and ``restore`` reads: ``path``, ending in ``.npz``."""
    name = os.fspath(path)
    return name if name.endswith(".npz") else name + ".npz"


def _saved_path(path: str | os.PathLike[str]) -> str:
    """The file ``restore`` reads: the one ``save`` wrote, else ``path`` itself if it exists.

    The second case lets a file of another kind that was named in full (a
    plain ``.npy``, say) be reported as what it is instead of as missing.
    """
    name, written = os.fspath(path), _npz_path(path)
    if written != name and not os.path.exists(written) and os.path.exists(name):
        return name
    return written


def save(model: MLP | Parameters, path: str | os.PathLike[str]) -> None:
    """Writes the parameter values of ``model`` (and its shape or names) to a ``.npz`` file.

    The ending ``.npz`` is added to ``path`` if it is missing, and ``restore``
    adds it the same way, so both take the same name (Note [Reading a saved
    file] describes the contents).
    """
    model = _writable(model, "save()")
    members: dict[str, npt.NDArray[np.generic]]
    if isinstance(model, Parameters):
        members = {"names": np.array(model.names)}
        for i, name in enumerate(model.names):
            members[name] = np.asarray(model._part(i, model._flat))
    else:
        sizes = shape(model)
        members = {
            "values": values(model),
            "nin": np.array(-1 if sizes.nin is None else sizes.nin, dtype=np.int64),
            "nouts": np.array(sizes.nouts, dtype=np.int64),
        }
    # What np.savez does, written out: its own keyword arguments (file,
    # allow_pickle) would take the place of parameters of those names. The
    # archive is written beside its target under a temporary name and then
    # renamed over it, so an error or a Ctrl-C halfway leaves the old file
    # (or none) in place, never a half-written one.
    target = _npz_path(path)
    folder, base = os.path.split(os.path.abspath(target))
    handle, partial = tempfile.mkstemp(prefix=f".{base}.", suffix=".partial", dir=folder)
    try:
        with os.fdopen(handle, "wb") as file, zipfile.ZipFile(file, "w") as archive:
            for key, array in members.items():
                with archive.open(key + ".npy", "w", force_zip64=True) as stream:
                    np.lib.format.write_array(stream, array, allow_pickle=False)
        os.chmod(partial, 0o666 & ~_UMASK)  # as an ordinary open() would create it
        os.replace(partial, target)
    except BaseException:
        with contextlib.suppress(OSError):
            os.remove(partial)
        raise


# The process's file-creation mask, read once: mkstemp makes files readable by
# their owner alone, and a saved model should get the usual permissions.
_UMASK = os.umask(0o022)
os.umask(_UMASK)


class _FileFault(ValueError):
    """A saved file that restore() cannot take; the message names the file."""


class _SavedFile:
    """The members of a saved ``.npz`` file, each checked before its data is read."""

    def __init__(self, archive: zipfile.ZipFile, name: str) -> None:
        self.archive, self.name = archive, name
        self.members = {
            m[: -len(".npy")] if m.endswith(".npy") else m: m for m in archive.namelist()
        }

    def fault(self, what: str) -> _FileFault:
        return _FileFault(f"{self.name!r} was not written by tovelix.params.save: {what}")

    def read(
        self, key: str, expected: str, fits: Callable[[tuple[int, ...], np.dtype], bool]
    ) -> npt.NDArray[np.generic]:
        """The array of member ``key`` if its declared shape and dtype ``fits``."""
        if key not in self.members:
            raise self.fault(f"it has no member {key!r}")
        try:
            with self.archive.open(self.members[key]) as stream:
                declared, dtype, fortran = _read_npy_header(stream)
                # NumPy's header parser lets a negative size through, whose
                # byte count would be negative too: read(-8) reads it all.
                if dtype.hasobject or min(declared, default=0) < 0 or not fits(declared, dtype):
                    raise self.fault(
                        f"its member {key!r} declares {dtype} values of shape {declared}; "
                        f"expected {expected}"
                    )
                size = math.prod(declared) * dtype.itemsize
                data = stream.read(size)
                if len(data) != size:
                    raise self.fault(
                        f"its member {key!r} holds {len(data)} bytes of data; its header "
                        f"declares {size}"
                    )
        except _FileFault:
            raise
        except _ARCHIVE_FAULTS as error:
            raise self.fault(f"its member {key!r} cannot be read ({error})") from error
        array: npt.NDArray[np.generic] = np.frombuffer(data, dtype=dtype)
        return array.reshape(declared, order="F" if fortran else "C")


# What the zip and zlib modules raise for a damaged archive or member: a bad
# structure or checksum, a compression method or encryption they do not read,
# data that ends early, or a .npy header that does not parse.
_ARCHIVE_FAULTS = (
    zipfile.BadZipFile,
    zlib.error,
    EOFError,
    ValueError,
    NotImplementedError,
    RuntimeError,
    OSError,
)


def _read_npy_header(stream: IO[bytes]) -> tuple[tuple[int, ...], np.dtype, bool]:
    """The shape, dtype and order that a .npy header declares; ValueError if it is not one."""
    version = np.lib.format.read_magic(stream)
    if version == (1, 0):
        shape_, fortran, dtype = np.lib.format.read_array_header_1_0(stream)
    elif version == (2, 0):
        shape_, fortran, dtype = np.lib.format.read_array_header_2_0(stream)
    else:
        raise ValueError(f".npy format version {version[0]}.{version[1]} is not read here")
    return tuple(shape_), np.dtype(dtype), bool(fortran)


def _float32_of_shape(shape: tuple[int, ...]) -> Callable[[tuple[int, ...], np.dtype], bool]:
    """Whether a member declares float32 values (of either byte order) of ``shape``."""
    return lambda declared, dtype: declared == shape and dtype.kind == "f" and dtype.itemsize == 4


def _is_integer(dtype: np.dtype) -> bool:
    return dtype.kind in "iu"


def restore(model: MLP | Parameters, path: str | os.PathLike[str]) -> None:
    """Loads the values saved by ``save`` into ``model``, exactly (see ``load``).

    ``path`` names the file as it was given to ``save``, with or without the
    ending ``.npz``. Raises ValueError, and changes nothing, when the file was
    saved from a model of another shape (the message names both) or is not a
    file that ``save`` wrote (the message names the file and what is wrong).
    Nothing the file declares is read before it is checked (Note [Reading a
    saved file]).
    """
    model = _writable(model, "restore()")
    file = _saved_path(path)
    # A Ctrl-C inside the zip module can leave a half-made object whose
    # finaliser fails, or land in a finaliser, where Python ignores it. The
    # file is read with SIGINT deferred instead (it is no larger than the
    # model), and an interrupt comes after the reading, before the write.
    with _uninterrupted():
        data = _read_saved(model, file)
    load(model, data)


def _read_saved(model: MLP | Parameters, file: str) -> Vector:
    """The values that ``file`` holds for ``model``, checked (Note [Reading a saved file])."""
    with open(file, "rb") as raw:
        try:
            archive = zipfile.ZipFile(raw)
        except _ARCHIVE_FAULTS as error:
            raise ValueError(
                f"{file!r} was not written by tovelix.params.save: it is not a .npz "
                "archive (a zip file of .npy arrays)"
            ) from error
        with archive:
            saved = _SavedFile(archive, file)
            if isinstance(model, Parameters):
                return _read_parameters(saved, model)
            return _read_network(saved, model)


def _read_network(saved: _SavedFile, net: MLP) -> Vector:
    wanted = shape(net)
    if "names" in saved.members and "nouts" not in saved.members:
        raise ValueError(
            f"{saved.name!r} holds a tovelix.params.Parameters, but the model is {wanted}"
        )
    nin = int(saved.read("nin", "one integer", lambda s, d: s == () and _is_integer(d)))
    layers = len(wanted.nouts)
    nouts = saved.read(
        "nouts",
        "one integer per layer",
        lambda s, d: len(s) == 1 and _is_integer(d) and s[0] <= max(layers, 64),
    )
    stored = Shape(None if nin < 0 else nin, tuple(int(n) for n in nouts.tolist()))
    if stored != wanted:
        raise ValueError(
            f"{saved.name!r} holds the parameters of {stored}, but the network is {wanted}"
        )
    count = len(net.parameters())
    data = saved.read("values", f"{count} float32 values", _float32_of_shape((count,)))
    return data.astype(np.float32)


def _read_parameters(saved: _SavedFile, model: Parameters) -> Vector:
    if "names" not in saved.members:
        raise ValueError(
            f"{saved.name!r} holds the parameters of a network, but the model is a "
            f"Parameters ({', '.join(model.names)})"
        )
    # Room for a few more names, and longer ones, than the model's: enough to
    # name the difference in the message, and still small.
    count = len(model.names) + 64
    longest = max([256] + [len(name) for name in model.names])
    names = saved.read(
        "names",
        f"a list of at most {count} names",
        lambda s, d: len(s) == 1 and s[0] <= count and d.kind == "U" and d.itemsize <= 4 * longest,
    )
    stored = tuple(str(n) for n in names.tolist())
    if stored != model.names:
        raise ValueError(
            f"{saved.name!r} holds the parameters {', '.join(stored) or '(none)'}, but the "
            f"model's are {', '.join(model.names)}"
        )
    parts = []
    for name in model.names:
        want = model.shape(name)
        part = saved.read(name, f"float32 values of shape {want}", _float32_of_shape(want))
        parts.append(part.astype(np.float32).ravel())
    return np.concatenate(parts)
