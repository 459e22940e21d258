"""Reproducible initialisation: the native constructor's rule, from any seed."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt
from _tovelix import MLP

from tovelix.params._bulk import load
from tovelix.params._container import Parameters, _what_it_is
from tovelix.params._reading import Vector
from tovelix.params._shape import shape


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
