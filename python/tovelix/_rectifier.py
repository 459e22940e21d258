"""The engine's leaky rectifier, as Python code outside the engine needs it.

The slope lives in the engine alone; it is read here from the engine's own
behaviour, once, and every Python place that needs it (the demo, the
benchmark, the tests) reads it from here. The true rectifier max(0, u) is built
from the leaky one: with slope s, a·relu(u) + b·u is u above zero when
a + b = 1 and 0 below it when a·s + b = 0, so a = 1 / (1 − s) and
b = −s / (1 − s) (1.25 and −0.25 for s = 0.2).
"""

from __future__ import annotations

from typing import Final

from _tovelix import Node

# relu(-1) = -1 · slope, computed by the engine in single precision.
LEAKY_SLOPE: Final[float] = -Node(-1.0).relu().data()

RECTIFY_RELU: Final[float] = 1.0 / (1.0 - LEAKY_SLOPE)
RECTIFY_LINEAR: Final[float] = -LEAKY_SLOPE / (1.0 - LEAKY_SLOPE)


def rectify(u: Node) -> Node:
    """max(0, u) from the leaky rectifier: u above zero, 0 below it (to rounding)."""
    return u.relu() * RECTIFY_RELU + u * RECTIFY_LINEAR
