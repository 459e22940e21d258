"""Reading and writing the parameters of a network, exactly.

The native ``MLP`` has no setter for its weights: the only thing that moves a
parameter is ``step(lr)``, which computes ``p - g * lr`` in single precision
and then sets the gradient to 0. That is enough to write any value exactly:

1. give every parameter the gradient ``g = p`` and take ``step(1.0)``:
   ``p - p * 1`` is exactly 0 for every finite ``p``;
2. give every parameter the gradient ``g = -v`` and take ``step(1.0)`` again:
   ``0 - (-v) * 1`` is exactly ``v``.

A gradient is set exactly by a backward pass through ``p * c`` for a constant
``c``: the product's own gradient is 1, so ``p`` receives ``c * 1 = c``.
``load`` does exactly this; everything else here (reproducible
initialisation, saving and restoring) is built on ``load``.

Exactness rules:

- ``load`` writes every float32 value bit for bit, subnormal numbers and the
  infinities included, except that -0.0 comes back as +0.0 (the second step
  computes ``0 - 0``) and a NaN comes back as a NaN whose sign and payload
  bits are not guaranteed.
- A parameter that is already infinite or NaN cannot be reset this way
  (``inf - inf`` is NaN): ``load`` then raises ValueError and changes nothing.
  Build a new network of the same shape and load into that one.
- Every function checks its arguments before it changes anything.
"""

from __future__ import annotations

import os
import re
from typing import NamedTuple

import numpy as np
import numpy.typing as npt
from _tovelix import MLP, Module

__all__ = [
    "Shape",
    "values",
    "grads",
    "load",
    "shape",
    "init",
    "neuron_weights",
    "weights_from_outputs",
    "neuron_seeds",
    "MersenneTwister",
    "save",
    "restore",
]

Vector = npt.NDArray[np.float32]


# ---- reading ---------------------------------------------------------------


def values(net: Module) -> Vector:
    """The values of all parameters as a new float32 array, in ``parameters()`` order."""
    return np.array([p.data() for p in net.parameters()], dtype=np.float32)


def grads(net: Module) -> Vector:
    """The gradients of all parameters as a new float32 array, in ``parameters()`` order."""
    return np.array([p.grad() for p in net.parameters()], dtype=np.float32)


# ---- writing ---------------------------------------------------------------


def _as_parameter_vector(data: npt.ArrayLike, count: int) -> Vector:
    """``data`` as a one-dimensional float32 array of ``count`` values, or ValueError."""
    try:
        array = np.asarray(data)
    except (TypeError, ValueError) as error:
        raise ValueError(f"expected {count} numbers, one per parameter; got {data!r}") from error
    if array.dtype.kind not in "biuf":
        raise ValueError(
            "expected real numbers (float32, or anything that rounds to it); "
            f"got dtype {array.dtype}"
        )
    if array.ndim != 1:
        raise ValueError(
            f"expected a one-dimensional array of {count} values; got shape {array.shape}"
        )
    if array.shape[0] != count:
        raise ValueError(f"expected {count} values, one per parameter; got {array.shape[0]}")
    with np.errstate(over="ignore"):  # float64 values beyond float32 become infinities
        return array.astype(np.float32)


def _set_gradients(net: MLP, gradients: Vector) -> None:
    """Gives parameter i the gradient ``gradients[i]`` exactly (after zero_grad)."""
    for p, c in zip(net.parameters(), gradients.tolist()):
        (p * c).backward()  # d(p * c)/dp = c, and the product's gradient is 1


def load(net: MLP, data: npt.ArrayLike) -> None:
    """Writes ``data`` into the parameters of ``net``, one value each, exactly.

    ``data`` holds one number per parameter, in ``parameters()`` order; it is
    rounded to float32 if it is not float32 already. Afterwards every
    parameter holds exactly that float32 value (-0.0 reads back as +0.0, a NaN
    as some NaN) and every gradient is 0.

    Raises ValueError, and changes nothing, when ``data`` does not hold exactly
    one value per parameter or when a parameter of ``net`` is currently
    infinite or NaN (such a parameter cannot be moved by gradient steps).
    """
    if not isinstance(net, MLP):
        raise TypeError(f"load() writes into an MLP (it needs step); got {type(net).__name__}")
    params = net.parameters()
    target = _as_parameter_vector(data, len(params))
    current = np.array([p.data() for p in params], dtype=np.float32)
    stuck = np.flatnonzero(~np.isfinite(current))
    if stuck.size:
        i = int(stuck[0])
        raise ValueError(
            f"parameter {i} of the network holds {current[i]}, which no gradient step can "
            f"reset ({stuck.size} such parameter(s)); build a new network of the same shape "
            "and load the values into it"
        )
    net.zero_grad()
    _set_gradients(net, current)  # step 1: p - p * 1 = 0
    net.step(1.0)
    _set_gradients(net, -target)  # step 2: 0 - (-v) * 1 = v
    net.step(1.0)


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
    text = repr(net)
    lines = text.split("\n")
    if lines[0] != "MLP(" or len(lines) < 3 or lines[-2] != "))":
        raise ValueError(f"not the text of a network: {text[:60]!r}...")
    layers: list[list[int]] = []  # the weight count of every neuron, layer by layer
    for line in lines[1:-2]:
        if line == "Layer(":
            layers.append([])
            continue
        match = _NEURON.fullmatch(line)
        if match is None or not layers:
            raise ValueError(f"unexpected line in the text of a network: {line!r}")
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


class MersenneTwister:
    """The 32-bit Mersenne Twister (MT19937) with its standard seeding.

    ``MersenneTwister(seed).outputs(n)`` gives the same numbers as the C++
    standard library's ``std::mt19937(seed)`` on every machine: the state is
    624 words of 32 bits, filled from the seed by the standard recurrence, and
    each output is a state word "tempered" by a few shifts and masks.
    """

    N = 624  # words of state
    M = 397  # the middle word each twist also reads
    MATRIX_A = 0x9908B0DF
    UPPER = 0x80000000  # the top bit of a word
    LOWER = 0x7FFFFFFF  # the 31 bits below it

    def __init__(self, seed: int) -> None:
        if not 0 <= seed < 2**32:
            raise ValueError(f"an MT19937 seed is a 32-bit unsigned integer; got {seed}")
        state = [seed]
        for i in range(1, self.N):
            previous = state[-1]
            state.append((1812433253 * (previous ^ (previous >> 30)) + i) & 0xFFFFFFFF)
        self.state = np.array(state, dtype=np.uint32)
        self.index = self.N  # the whole state is used up: twist before the first output

    def _twist(self) -> None:
        """Replaces all 624 words; word i is made from words i, i + 1 and i + 397."""
        mt = self.state.astype(np.uint64)  # room for the shifts, masked back below
        n, m = self.N, self.M
        # The recurrence runs word by word and reads word i + m - n once it has
        # already been replaced. These blocks only read words that are either
        # still old or finished in an earlier block, so each block is one
        # array operation.
        bounds = (0, n - m, 2 * (n - m), n - 1, n)
        for start, stop in zip(bounds, bounds[1:]):
            i = np.arange(start, stop)
            y = (mt[i] & np.uint64(self.UPPER)) | (mt[(i + 1) % n] & np.uint64(self.LOWER))
            odd = (y & np.uint64(1)) * np.uint64(self.MATRIX_A)
            mt[i] = mt[(i + m) % n] ^ (y >> np.uint64(1)) ^ odd
        self.state = mt.astype(np.uint32)
        self.index = 0

    def outputs(self, count: int) -> npt.NDArray[np.uint32]:
        """The next ``count`` outputs of the engine, as uint32."""
        words: list[npt.NDArray[np.uint32]] = []
        while count > 0:
            if self.index == self.N:
                self._twist()
            take = min(count, self.N - self.index)
            words.append(self.state[self.index : self.index + take].copy())
            self.index += take
            count -= take
        if not words:
            return np.zeros(0, dtype=np.uint32)
        y = np.concatenate(words).astype(np.uint64)
        y ^= y >> np.uint64(11)  # tempering
        y ^= (y << np.uint64(7)) & np.uint64(0x9D2C5680)
        y ^= (y << np.uint64(15)) & np.uint64(0xEFC60000)
        y ^= y >> np.uint64(18)
        return (y & 0xFFFFFFFF).astype(np.uint32)


def neuron_weights(nin: int, seed: int) -> Vector:
    """The ``nin`` initial weights that the native ``Neuron(nin)`` draws from ``seed``.

    One engine output per weight, in order: ``weights_from_outputs(nin,
    MersenneTwister(seed).outputs(nin))``. The bias is not drawn: it starts
    at 0.
    """
    return weights_from_outputs(nin, MersenneTwister(seed).outputs(nin))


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


def save(net: MLP, path: str | os.PathLike[str]) -> None:
    """Writes the parameter values and the shape of ``net`` to a ``.npz`` file.

    NumPy adds the ending ``.npz`` to ``path`` if it is missing.
    """
    sizes = shape(net)
    np.savez(
        path,
        values=values(net),
        nin=np.int64(-1 if sizes.nin is None else sizes.nin),
        nouts=np.array(sizes.nouts, dtype=np.int64),
    )


def restore(net: MLP, path: str | os.PathLike[str]) -> None:
    """Loads the values saved by ``save`` into ``net``, exactly (see ``load``).

    Raises ValueError, and changes nothing, when the file was saved from a
    network of another shape; the message names both shapes.
    """
    with np.load(path) as saved:
        missing = {"values", "nin", "nouts"} - set(saved.files)
        if missing:
            raise ValueError(
                f"{os.fspath(path)!r} was not written by tovelix.params.save "
                f"(it lacks {', '.join(sorted(missing))})"
            )
        nin = int(saved["nin"])
        stored = Shape(None if nin < 0 else nin, tuple(int(n) for n in saved["nouts"]))
        data = saved["values"]
    wanted = shape(net)
    if stored != wanted:
        raise ValueError(
            f"{os.fspath(path)!r} holds the parameters of {stored}, but the network is {wanted}"
        )
    load(net, data)
