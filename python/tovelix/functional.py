"""Math functions and losses on nodes, exact to float32.

Every function here returns an ordinary ``Node`` whose gradient flows back to
its inputs through ``backward()``. Most are built with ``custom``: the value is
computed in double precision from the inputs' values and rounded once to
float32, and each input receives the local derivative (also computed in
double precision and rounded to float32) times the gradient that arrives.

Exactness rules:

- ``exp``, ``log``, ``tanh``, ``sigmoid``, ``sqrt``, ``abs``, ``softmax``,
  ``cross_entropy``, ``hinge`` and ``multiclass_hinge``: the value is the
  float32 rounding of the double-precision result; the gradient an input
  receives is the float32 rounding of the double-precision local derivative,
  multiplied by the incoming gradient in float32.
- ``sum`` adds in float32, pairwise; ``mean`` multiplies that sum by the
  float32 number 1/n; ``mse`` is the ``mean`` of the squared differences. Each
  addition rounds, as ordinary node arithmetic does.
- Nothing raises in the middle of a graph: ``log(0)`` is -inf, ``log`` of a
  negative number and ``sqrt`` of one are NaN, overflow gives an infinity, as
  NumPy's float32 functions do.
- An input whose value is infinite or NaN receives no gradient from a
  ``custom`` node (no node built from such a value can carry a derivative
  without its own value turning into NaN).
"""

from __future__ import annotations

import math
import sys
from collections.abc import Callable, Iterable, Sequence
from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt
from _tovelix import Node

from tovelix._boxes import check_shown_text, name_tag
from tovelix.params._reading import _DATA

__all__ = [
    "custom",
    "exp",
    "log",
    "tanh",
    "sigmoid",
    "sqrt",
    "abs",
    "sum",
    "mean",
    "mse",
    "hinge",
    "softmax",
    "cross_entropy",
    "multiclass_hinge",
    "relu",
    "leaky_relu",
    "identity",
]

Floats = npt.NDArray[np.float64]


# ---- the general tool --------------------------------------------------------


def _require_node(x: object, what: str) -> Node:
    if not isinstance(x, Node):
        raise TypeError(f"{what} must be a Node; got {type(x).__name__}")
    return x


def _product(factors: list[Node]) -> Node:
    """Multiplies the factors pairwise (a shallow graph)."""
    while len(factors) > 1:
        paired = [factors[i] * factors[i + 1] for i in range(0, len(factors) - 1, 2)]
        if len(factors) % 2:
            paired.append(factors[-1])
        factors = paired
    return factors[0]


def custom(
    value: SupportsFloat,
    partials: Iterable[tuple[Node, SupportsFloat]],
    name: str = "custom",
) -> Node:
    """A node with the value ``value`` whose gradient reaches each input through its partial.

    ``partials`` lists pairs (input node, local derivative). After
    ``backward()`` each input has received its derivative times the gradient
    of the new node, as if the function had been built from primitives.
    Pictures (``tovelix.viz``) and traces of ``backward()`` show the result as
    one box called ``name``, with each input's derivative on its arrow.

    How it is built, from ordinary node operations only: for each input x with
    derivative d,

        one = (x - Node(x.data())) + 1.0     exactly 1, derivative 1 by x
        one ** Node(d)                       exactly 1 (1 to any power is 1),
                                             derivative d * 1**(d - 1) = d

    The product of these ones is exactly 1 and passes its gradient to every
    factor unchanged; then ``Node(value) - (one - product)`` adds -0.0 to
    ``value``, which leaves every float32 value as it is (-0.0, infinities and
    NaN included). That ``one`` is ``Node(1.0) ** Node(k)``, exactly 1, with k
    standing for ``name`` (Note [Function boxes] in tovelix._boxes). So the
    value is exact whatever the derivatives are, even infinite or NaN ones. An
    input whose own value is infinite or NaN is left out: ``x - Node(x.data())``
    would be NaN.
    """
    if not isinstance(name, str) or not name:
        raise TypeError(f"custom() takes a non-empty str as name; got {name!r}")
    check_shown_text(name, "custom() takes a name that can be shown; its name")
    result = float(value)
    inputs: list[Node] = []
    values: list[float] = []
    derivatives: list[float] = []
    for x, d in partials:
        x = _require_node(x, "every input of custom()")
        x_value = x.data()
        if math.isfinite(x_value):
            inputs.append(x)
            values.append(x_value)
            derivatives.append(float(d))
    return _box(result, inputs, values, derivatives, name)


def _box(
    value: float,
    inputs: Iterable[Node],
    values: Iterable[float],
    derivatives: Iterable[float],
    name: str,
) -> Node:
    """What ``custom`` builds, for inputs known to be nodes with these values.

    Inputs whose value is infinite or NaN are left out, as ``custom``
    describes.
    """
    result = Node(value)
    ones = [
        ((x - Node(a)) + 1.0) ** Node(d)
        for x, a, d in zip(inputs, values, derivatives)
        if math.isfinite(a)
    ]
    if not ones:
        return result
    return result - (name_tag(name) - _product(ones))


def _elementwise(
    x: Node,
    function: Callable[[np.float64], np.float64],
    derivative: Callable[[np.float64], np.float64],
    name: str | None = None,
) -> Node:
    """f(x) with derivative f'(x), both computed in double precision.

    The box is called ``name``, by default the name of the calling function
    (``tanh`` for ``tanh``).
    """
    if name is None:
        name = sys._getframe(1).f_code.co_name
    a = np.float64(_require_node(x, "the argument").data())
    with np.errstate(all="ignore"):  # overflow, log(0) and the like give inf/NaN quietly
        value = function(a)
        slope = derivative(a)
    return custom(float(value), [(x, float(slope))], name)


# ---- elementwise functions ---------------------------------------------------


def exp(x: Node) -> Node:
    """e to the power x; derivative exp(x). Overflows to inf above about 88.7."""
    return _elementwise(x, np.exp, np.exp)


def log(x: Node) -> Node:
    """The natural logarithm; derivative 1/x (+inf at 0). log(0) is -inf, log(x < 0) NaN."""
    # a + 0.0 turns -0.0 into +0.0: the derivative at either zero is +inf.
    return _elementwise(x, np.log, lambda a: np.float64(1.0) / (a + 0.0))


def tanh(x: Node) -> Node:
    """The hyperbolic tangent; derivative 1 - tanh(x)**2."""
    return _elementwise(x, np.tanh, lambda a: 1.0 - np.tanh(a) ** 2)


def _sigmoid(a: np.float64) -> np.float64:
    # Written so that exp never overflows: exp of a non-positive number only.
    if a >= 0:
        return np.float64(1.0 / (1.0 + np.exp(-a)))
    e = np.exp(a)
    return np.float64(e / (1.0 + e))


def sigmoid(x: Node) -> Node:
    """The logistic function 1 / (1 + exp(-x)); derivative s(x) * (1 - s(x))."""
    return _elementwise(x, _sigmoid, lambda a: _sigmoid(a) * (1.0 - _sigmoid(a)))


def sqrt(x: Node) -> Node:
    """The square root; derivative 1 / (2 sqrt(x)), +inf at 0. NaN below 0."""
    return _elementwise(x, np.sqrt, lambda a: 0.5 / np.sqrt(a + 0.0))  # +inf at -0.0 too


def abs(x: Node) -> Node:
    """The absolute value; derivative -1, 0 or 1 by the sign of x (0 at 0)."""
    return _elementwise(x, np.abs, np.sign)


# ---- sums --------------------------------------------------------------------


def sum(nodes: Iterable[Node]) -> Node:
    """Adds the nodes pairwise: ((a + b) + (c + d)) + ...

    The graph is only log2(n) additions deep, and the rounding error grows
    with log2(n) instead of n. One node comes back as it is; an empty input
    gives a new node of value 0.
    """
    level = [_require_node(x, "every item of sum()") for x in nodes]
    if not level:
        return Node(0.0)
    return _pairwise_sum(level)


def _pairwise_sum(level: list[Node]) -> Node:
    while len(level) > 1:
        paired = [level[i] + level[i + 1] for i in range(0, len(level) - 1, 2)]
        if len(level) % 2:
            paired.append(level[-1])
        level = paired
    return level[0]


def mean(nodes: Iterable[Node]) -> Node:
    """``sum(nodes)`` times the float32 number 1/n. Refuses an empty input."""
    items = [_require_node(x, "every item of mean()") for x in nodes]
    if not items:
        raise ValueError("mean() of no nodes: give at least one")
    return _pairwise_sum(items) * (1.0 / len(items))


# ---- losses ------------------------------------------------------------------


def mse(outputs: Sequence[Node], targets: Sequence[Node | SupportsFloat]) -> Node:
    """Mean squared error: the mean of (output - target)**2.

    ``outputs`` are nodes; ``targets`` may be nodes (they then receive
    gradients too) or numbers. The two must have the same length, at least 1.
    """
    if len(outputs) != len(targets):
        raise ValueError(
            f"mse() needs one target per output; got {len(outputs)} outputs "
            f"and {len(targets)} targets"
        )
    squares = []
    for output, target in zip(outputs, targets):
        target_node = target if isinstance(target, Node) else Node(float(target))
        difference = _require_node(output, "every output of mse()") - target_node
        squares.append(difference * difference)
    return mean(squares)


def hinge(score: Node, label: SupportsFloat) -> Node:
    """max(0, 1 - label * score) for a label of +1 or -1: zero once the margin is 1.

    A true maximum: below the kink the gradient is exactly 0 (the node's own
    relu is leaky, with slope 0.2, and would keep pushing). At the kink the
    gradient is 0.
    """
    y = float(label)
    if y not in (1.0, -1.0):
        raise ValueError(f"hinge() takes a label of +1 or -1; got {label!r}")
    margin = 1.0 - y * _require_node(score, "score").data()
    if margin > 0.0:
        return custom(margin, [(score, -y)], "hinge")
    return custom(margin if math.isnan(margin) else 0.0, [(score, 0.0)], "hinge")


def _values(nodes: Sequence[Node], what: str) -> Floats:
    return np.array(_node_values(nodes, what))


def _node_values(nodes: Sequence[Node], what: str) -> list[float]:
    """The values of ``nodes``, at least one, each checked to be a node."""
    if len(nodes) == 0:
        raise ValueError(f"{what} needs at least one node")
    try:
        return list(map(_DATA, nodes))
    except TypeError:  # not every item is a node: name the first that is not
        return [_require_node(x, f"every item of {what}").data() for x in nodes]


def _index(index: SupportsIndex, count: int, what: str) -> int:
    if isinstance(index, bool) or not isinstance(index, SupportsIndex):
        raise TypeError(f"{what} takes the target as an integer index; got {index!r}")
    i = index.__index__()
    if not 0 <= i < count:
        raise IndexError(f"{what}: target index {i} is out of range for {count} classes")
    return i


def _softmax(x: Floats) -> Floats:
    with np.errstate(all="ignore"):
        e = np.exp(x - np.max(x))  # shifted: the largest term is exp(0) = 1
        p: Floats = e / np.sum(e)
    return p


def softmax(nodes: Sequence[Node]) -> list[Node]:
    """exp(x_i) / sum_j exp(x_j), one node per input.

    Computed from the inputs shifted by their maximum, so large logits do not
    overflow. Output i passes p_i * (delta_ij - p_j) times its gradient to
    input j.
    """
    p = _softmax(_values(nodes, "softmax()"))
    outputs = []
    for i, p_i in enumerate(p):
        partials = [
            (x_j, p_i * ((1.0 if i == j else 0.0) - p_j))
            for j, (x_j, p_j) in enumerate(zip(nodes, p))
        ]
        outputs.append(custom(p_i, partials, "softmax"))
    return outputs


def cross_entropy(logits: Sequence[Node], target_index: SupportsIndex) -> Node:
    """-log softmax(logits)[target]: the loss of a classifier with raw scores.

    Computed as logsumexp(logits) - logits[target], with the log-sum-exp
    shifted by the maximum, so neither large nor very negative logits
    overflow or lose the answer. Logit j receives softmax_j - (1 if j is the
    target else 0).
    """
    values = _node_values(logits, "cross_entropy()")
    t = _index(target_index, len(values), "cross_entropy()")
    x = np.array(values)
    m = np.maximum.reduce(x)
    # Logits within 600 of each other (so all finite) give no floating-point
    # fault below: exp of at least -600 is a normal number. Anything else
    # runs with faults ignored, as NumPy's float functions produce inf and NaN.
    if float(m) - min(values) <= 600.0:
        value, p = _log_softmax_parts(x, m)
    else:
        with np.errstate(all="ignore"):
            value, p = _log_softmax_parts(x, m)
    p[t] -= 1.0
    return _box(value - values[t], logits, values, p, "cross_entropy")


def _log_softmax_parts(x: Floats, m: np.float64) -> tuple[float, list[float]]:
    """logsumexp(x), computed from ``m = max(x)``, and softmax(x) as a list.

    The same operations as ``_softmax``, in the same order, so the
    probabilities are the very numbers ``softmax`` uses.
    """
    e = np.exp(x - m)  # the largest term is exp(0) = 1
    total = np.add.reduce(e)
    return float(m + np.log(total)), (e / total).tolist()


def multiclass_hinge(scores: Sequence[Node], target_index: SupportsIndex) -> Node:
    """The sum over the wrong classes j of max(0, s_j - s_target + 1).

    Every wrong class whose score comes within 1 of the target's adds to the
    loss; it receives gradient 1, and the target's score -1 for each of them.
    """
    s = _values(scores, "multiclass_hinge()")
    t = _index(target_index, len(s), "multiclass_hinge()")
    with np.errstate(all="ignore"):
        margins = s - s[t] + 1.0
    margins[t] = 0.0
    active = margins > 0.0
    value = np.sum(np.where(active, margins, 0.0)) + (np.nan if np.isnan(margins).any() else 0.0)
    slopes = active.astype(np.float64)
    slopes[t] = -float(np.count_nonzero(active))
    return custom(float(value), list(zip(scores, slopes.tolist())), "multiclass_hinge")


# ---- activations for models written by hand -----------------------------------


def _rectified(x: Node, slope: SupportsFloat, name: str) -> Node:
    """x above 0, slope * x at 0 and below, drawn as a box called ``name``."""
    s = float(slope)
    if not math.isfinite(s):
        raise ValueError(f"{name}() takes a finite slope; got {slope!r}")
    a = _require_node(x, "the argument").data()
    if a > 0.0 or math.isnan(a):
        return custom(a, [(x, 1.0 if a > 0.0 else s)], name)
    # At slope 0 the value is 0, also at -inf (where 0 * a would be NaN) and
    # never -0.0; otherwise slope * x, a zero of either sign becoming +0.0.
    return custom(s * a + 0.0 if s else 0.0, [(x, s)], name)


def leaky_relu(x: Node, slope: SupportsFloat) -> Node:
    """x above 0, slope * x at 0 and below; derivative 1 above 0, slope at 0 and below.

    The value is slope * x computed in double precision and rounded once to
    float32. ``leaky_relu(x, 0.0)`` has the values and derivatives of
    ``relu(x)``. The native ``x.relu()`` is this function with slope 0.2,
    computed in float32.
    """
    return _rectified(x, slope, "leaky_relu")


def relu(x: Node) -> Node:
    """max(0, x), a true rectifier: derivative 1 above 0, and exactly 0 at 0 and below.

    A unit whose input stays at or below 0 passes back no gradient at all, so
    nothing below it learns (a "dead" unit). The native ``x.relu()`` is leaky
    instead (see ``leaky_relu``). NaN stays NaN.
    """
    return _rectified(x, 0.0, "relu")


def identity(x: Node) -> Node:
    """x itself as a new node, derivative 1: a linear output where a function is expected."""
    return custom(_require_node(x, "the argument").data(), [(x, 1.0)], "identity")
