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

The parts live in modules of their own: the container (``_container``), the
exact reads and writes in bulk (``_bulk``), the shape of a network
(``_shape``), reproducible initialisation (``_init``), files (``_files``),
and writes that a Ctrl-C does not cut in two (``_interrupts``).
"""

from __future__ import annotations

from tovelix.params._bulk import grads, load, values
from tovelix.params._container import Parameters, _parameters_from
from tovelix.params._files import restore, save
from tovelix.params._init import (
    engine_outputs,
    init,
    neuron_seeds,
    neuron_weights,
    weights_from_outputs,
)
from tovelix.params._shape import Shape, shape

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

# Each public name (and the function that unpickles a Parameters) is known by
# this module's name, where it has always been: in help(), in messages and in
# pickles.
for _public in [*(globals()[name] for name in __all__), _parameters_from]:
    _public.__module__ = __name__
del _public
