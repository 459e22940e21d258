"""The values and gradients of many nodes, read into a float32 array."""

from __future__ import annotations

from collections.abc import Callable

import numpy as np
import numpy.typing as npt
from _tovelix import Node

Vector = npt.NDArray[np.float32]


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
