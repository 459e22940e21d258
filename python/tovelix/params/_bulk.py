"""Reading every value and gradient of a model, and writing every value exactly."""

from __future__ import annotations

import itertools
import math
from collections.abc import Callable

import numpy as np
import numpy.typing as npt
from _tovelix import MLP, Module, Node

from tovelix.params._container import Parameters, _as_parameter_vector, _writable
from tovelix.params._interrupts import _uninterrupted
from tovelix.params._reading import _DATA, _GRAD, Vector, _read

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


def _readable(model: object) -> Module:
    if not isinstance(model, Module):
        raise TypeError(
            "expected a network (MLP, Layer or Neuron) or a tovelix.params.Parameters; "
            f"got {type(model).__name__}"
        )
    return model


# ---- writing ---------------------------------------------------------------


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
# step(1.0) (tovelix.params' docstring). A backward pass of p * c per parameter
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
