"""One step of ``backward()`` as a trace records it (tovelix._trace).

A node's step multiplies the gradient the node holds by the local derivative
by each operand and adds the product into that operand's gradient: a
``Step`` holds the gradient, and one ``Contribution`` per operand.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Sequence
from dataclasses import dataclass
from typing import Final

from _tovelix import Node

__all__ = ["RELEASED_NOTE", "Contribution", "Step", "released", "same_bits"]


@dataclass(frozen=True)
class Contribution:
    """What one step passes to one operand.

    ``amount`` is ``derivative`` times the step's gradient as the engine
    computes it (rounded to float32, except after a power with a number
    exponent, whose step adds in double precision and rounds the sum);
    ``before`` and ``after`` are the operand's gradient around the addition;
    ``slot`` is the operand's place among the node's operands (its ``prev()``,
    or a function's inputs).
    """

    operand: Node
    label: str
    derivative: float
    amount: float
    before: float
    after: float
    slot: int = 0


@dataclass(frozen=True)
class Step:
    """One node's step: ``gradient`` is what the node holds when the step runs."""

    number: int
    node: Node
    label: str
    op: str
    gradient: float
    contributions: tuple[Contribution, ...]
    note: str = ""


def same_bits(expected: float, actual: float) -> bool:
    """Whether two float32 values are the same bits; any NaN matches any NaN.

    The sign and payload of a NaN are not arithmetic, and 0.0 and -0.0 differ.
    """
    if math.isnan(expected) or math.isnan(actual):
        return math.isnan(expected) and math.isnan(actual)
    return struct.pack("<f", expected) == struct.pack("<f", actual)


def released(node: Node, operands: Sequence[Node]) -> bool:
    """Whether ``clear_prev()`` released the node's operands (``operands`` is its prev())."""
    # Every operation has operands; a node with a label but none had them released.
    return bool(node.op()) and not operands


RELEASED_NOTE: Final = (
    "operands released by clear_prev(): the engine still passes gradient to those "
    "still alive, which the trace cannot see"
)
