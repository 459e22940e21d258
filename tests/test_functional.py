"""tovelix.functional against float64 references written here with the math module.

Values must be the float32 rounding of the double-precision result, bit for
bit (any NaN matches any NaN, the sign of zero counts); gradients the float32
rounding of the double-precision derivative. Sums and losses built from
several roundings are held to bounds derived from their float32 steps.
"""

import math

import numpy as np
import pytest
from _tovelix import Node
from helpers import f32, same_float32, ulp
from tovelix import functional as F

INF, NAN = math.inf, math.nan
SUBNORMAL = 1e-40
F32_MAX = float(np.finfo(np.float32).max)


# ---- references --------------------------------------------------------------


def ref_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return INF


def ref_log(x):
    if math.isnan(x) or x < 0:
        return NAN
    return -INF if x == 0 else math.log(x)


def ref_sigmoid(x):
    try:
        return 1.0 / (1.0 + math.exp(-x))
    except OverflowError:  # exp(-x) beyond double: the sigmoid is 0 to double precision
        return 0.0


def ref_sqrt(x):
    return NAN if math.isnan(x) or x < 0 else math.sqrt(x)


def sign(x):
    return NAN if math.isnan(x) else float((x > 0) - (x < 0))


def inverse(x):
    return INF if x == 0 else 1.0 / x


# name: (function, value reference, derivative reference)
ELEMENTWISE = {
    "exp": (F.exp, ref_exp, ref_exp),
    "log": (F.log, ref_log, inverse),
    "tanh": (F.tanh, math.tanh, lambda x: 1.0 - math.tanh(x) ** 2),
    "sigmoid": (F.sigmoid, ref_sigmoid, lambda x: ref_sigmoid(x) * (1.0 - ref_sigmoid(x))),
    "sqrt": (F.sqrt, ref_sqrt, lambda x: 0.5 * inverse(ref_sqrt(x))),
    "abs": (F.abs, math.fabs, sign),
}

INPUTS = [
    0.0,
    -0.0,
    0.5,
    -1.7,
    3.0,
    20.0,
    -20.0,
    88.5,
    89.0,
    -104.0,
    -120.0,
    1e30,
    -1e30,
    SUBNORMAL,
    -SUBNORMAL,
    INF,
    -INF,
    NAN,
]


# ---- elementwise functions ---------------------------------------------------


@pytest.mark.parametrize("name", ELEMENTWISE)
def test_elementwise_values_and_gradients(name):
    function, value_of, slope_of = ELEMENTWISE[name]
    for v in map(f32, INPUTS):  # the references read the float32 input too
        x = Node(v)
        y = function(x)
        y.backward()
        assert same_float32(y.data(), f32(value_of(v))), (name, v, y.data())
        # An input that is not finite receives no gradient (see custom).
        expected = f32(slope_of(v)) if math.isfinite(v) else 0.0
        assert same_float32(x.grad(), expected), (name, v, x.grad())


@pytest.mark.parametrize("name", ELEMENTWISE)
def test_elementwise_gradient_scales_with_the_incoming_one(name):
    function, _, slope_of = ELEMENTWISE[name]
    x = Node(0.75)
    (function(x) * 3.0).backward()
    assert x.grad() == float(np.float32(slope_of(0.75)) * np.float32(3.0))


def test_log_of_zero_times_zero_is_nan_like_float_arithmetic():
    # The local derivative is +inf; 0 * inf is NaN, as in float32 NumPy.
    x = Node(0.0)
    (F.log(x) * 0.0).backward()
    assert math.isnan(x.grad())


def test_functions_compose_through_the_chain_rule():
    x = Node(0.3)
    loss = F.log(F.sigmoid(x))  # d/dx log(sigmoid(x)) = 1 - sigmoid(x)
    loss.backward()
    assert loss.data() == pytest.approx(math.log(ref_sigmoid(0.3)), rel=1e-7)
    assert x.grad() == pytest.approx(1.0 - ref_sigmoid(0.3), rel=1e-6)


def test_functions_refuse_non_nodes():
    with pytest.raises(TypeError, match="must be a Node; got float"):
        F.exp(1.0)  # type: ignore[arg-type]


# ---- custom ------------------------------------------------------------------


@pytest.mark.parametrize("value", [0.1, -0.0, 0.0, SUBNORMAL, F32_MAX, 1e300, -INF, NAN])
@pytest.mark.parametrize("slope", [2.5, 0.0, INF, -INF, NAN, 1e30])
def test_custom_value_is_exact_whatever_the_derivative(value, slope):
    x = Node(-1.25)
    y = F.custom(value, [(x, slope)])
    assert same_float32(y.data(), f32(value))
    y.backward()
    assert same_float32(x.grad(), f32(slope))


@pytest.mark.parametrize("incoming", [2.0, -0.5, 1e-30, 0.0])
def test_custom_infinite_derivative_times_the_incoming_gradient(incoming):
    x = Node(1.0)
    y = F.custom(1.0, [(x, INF)])
    (y * incoming).backward()
    assert same_float32(x.grad(), f32(INF * incoming) if incoming else NAN)


def test_custom_gradients_reach_the_graph_below_and_add_up():
    a, b = Node(1.5), Node(-2.0)
    x = a * b
    y = F.custom(7.0, [(x, 0.5), (a, 2.0), (x, 0.25)])  # x listed twice: the partials add
    y.backward()
    assert x.grad() == 0.75
    assert a.grad() == 2.0 + 0.75 * -2.0
    assert b.grad() == 0.75 * 1.5


def test_custom_skips_inputs_that_are_not_finite():
    x, y = Node(INF), Node(2.0)
    z = F.custom(3.0, [(x, 1.0), (y, 4.0)])
    z.backward()
    assert (z.data(), x.grad(), y.grad()) == (3.0, 0.0, 4.0)


def test_custom_without_partials_is_a_plain_node():
    y = F.custom(2.5, [])
    assert (y.data(), y.op(), y.prev()) == (2.5, "", [])


def test_custom_refuses_non_nodes():
    with pytest.raises(TypeError, match="every input of custom"):
        F.custom(1.0, [(1.0, 2.0)])  # type: ignore[list-item]


# ---- sums --------------------------------------------------------------------


def depth(node):
    """The number of '+' levels between node and its leaves."""
    if node.op() != "+":
        return 0
    return 1 + max(depth(child) for child in node.prev())


@pytest.mark.parametrize("n", [1, 2, 3, 5, 8, 100, 1000])
def test_sum_is_pairwise_exact_enough_with_unit_gradients(n):
    rng = np.random.default_rng(n)
    data = (rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n)).astype(np.float32)
    nodes = [Node(float(v)) for v in data]
    total = F.sum(nodes)
    levels = math.ceil(math.log2(n))
    assert depth(total) == levels
    exact = math.fsum(float(v) for v in data)
    bound = levels * 2.0**-24 * math.fsum(abs(float(v)) for v in data)
    assert abs(total.data() - exact) <= bound
    total.backward()
    assert all(x.grad() == 1.0 for x in nodes)


def test_sum_edge_cases():
    x = Node(4.0)
    assert F.sum([x]) is x
    assert F.sum(iter([x, x])).data() == 8.0
    empty = F.sum([])
    assert (empty.data(), empty.op()) == (0.0, "")
    with pytest.raises(TypeError, match="every item of sum"):
        F.sum([1.0, 2.0])  # type: ignore[list-item]


@pytest.mark.parametrize("n", [1, 3, 7, 64])
def test_mean(n):
    data = np.linspace(-2.0, 5.0, n).astype(np.float32)
    nodes = [Node(float(v)) for v in data]
    m = F.mean(nodes)
    exact = math.fsum(float(v) for v in data) / n
    # The pairwise sum's bound, plus the roundings of 1/n and of the product.
    bound = (math.ceil(math.log2(n)) + 2) * 2.0**-24 * float(np.abs(data).sum()) / n + ulp(exact)
    assert abs(m.data() - exact) <= bound
    m.backward()
    assert all(x.grad() == f32(1.0 / n) for x in nodes)
    with pytest.raises(ValueError, match="at least one"):
        F.mean([])


# ---- losses ------------------------------------------------------------------


def test_mse_value_and_gradients():
    outputs = [Node(v) for v in (0.5, -1.25, 3.0)]
    target_node = Node(1.0)
    loss = F.mse(outputs, [1.5, target_node, -0.5])
    diffs = [0.5 - 1.5, -1.25 - 1.0, 3.0 + 0.5]
    assert loss.data() == pytest.approx(sum(d * d for d in diffs) / 3, rel=3e-7)
    loss.backward()
    for node, d in zip(outputs, diffs):
        assert node.grad() == pytest.approx(2 * d / 3, rel=3e-7)
    assert target_node.grad() == pytest.approx(-2 * diffs[1] / 3, rel=3e-7)


@pytest.mark.parametrize("outputs, targets", [(1, 2), (2, 1), (0, 0)])
def test_mse_refuses_mismatched_or_empty_lists(outputs, targets):
    with pytest.raises(ValueError, match="one target per output|at least one"):
        F.mse([Node(1.0)] * outputs, [0.0] * targets)


@pytest.mark.parametrize(
    "score, label, value, slope",
    [
        (0.3, 1, 0.7, -1.0),
        (0.3, -1, 1.3, 1.0),
        (-2.5, 1.0, 3.5, -1.0),
        (2.0, 1, 0.0, 0.0),  # beyond the margin: exactly 0, not leaky
        (-7.0, -1, 0.0, 0.0),
        (1.0, 1, 0.0, 0.0),  # at the kink
        (-1.0, -1, 0.0, 0.0),
        (1e-30, 1, 1.0, -1.0),
        (NAN, 1, NAN, 0.0),
        (INF, -1, INF, 0.0),
        (-INF, -1, 0.0, 0.0),
    ],
)
def test_hinge(score, label, value, slope):
    s = Node(score)
    h = F.hinge(s, label)
    h.backward()
    assert same_float32(h.data(), f32(value))  # the float32 of max(0, 1 - label * score)
    assert s.grad() == slope


@pytest.mark.parametrize("label", [0, 2, 0.5, -1.5, NAN])
def test_hinge_refuses_labels_other_than_plus_minus_one(label):
    with pytest.raises(ValueError, match=r"label of \+1 or -1"):
        F.hinge(Node(0.0), label)


LOGITS = [
    [0.5, -1.0, 2.0],
    [3.0],
    [0.0, 0.0, 0.0, 0.0],
    [1000.0, 999.0, -5.0],  # would overflow without the shift
    [-1000.0, -1001.0, -1003.0],  # would underflow to 0 / 0
    [1e4, 0.0, -1e4],
    list(np.linspace(-3.0, 3.0, 10)),
]


def ref_softmax(x):
    # p_i = 1 / sum_j exp(x_j - x_i): another formula than the module's.
    return [1.0 / math.fsum(ref_exp(xj - xi) for xj in x) for xi in x]


@pytest.mark.parametrize("logits", LOGITS)
def test_softmax_values_and_jacobian(logits):
    x = [Node(v) for v in logits]
    p = F.softmax(x)
    reference = ref_softmax([f32(v) for v in logits])
    for got, want in zip(p, reference):
        assert abs(got.data() - want) <= ulp(want)
    weights = np.random.default_rng(len(logits)).uniform(-1, 1, len(logits))
    F.sum([pi * float(w) for pi, w in zip(p, weights)]).backward()
    # d/dx_j sum_i w_i p_i = p_j (w_j - sum_i w_i p_i)
    average = math.fsum(w * q for w, q in zip(weights, reference))
    for xj, pj, wj in zip(x, reference, weights):
        assert xj.grad() == pytest.approx(pj * (wj - average), rel=1e-5, abs=1e-7)


def test_softmax_of_nothing():
    with pytest.raises(ValueError, match="at least one node"):
        F.softmax([])


@pytest.mark.parametrize("logits", LOGITS)
def test_cross_entropy_values_and_gradients(logits):
    values = [f32(v) for v in logits]
    p = ref_softmax(values)
    for t in range(len(logits)):
        x = [Node(v) for v in logits]
        loss = F.cross_entropy(x, t)
        want = float(np.logaddexp.reduce(np.array(values))) - values[t]
        assert abs(loss.data() - want) <= max(ulp(want), 4 * 2.0**-24 * max(abs(v) for v in values))
        assert math.isfinite(loss.data())
        loss.backward()
        for j, xj in enumerate(x):
            assert xj.grad() == pytest.approx(p[j] - (j == t), rel=1e-6, abs=1e-7)


@pytest.mark.parametrize(
    "index, error, message",
    [
        (3, IndexError, "index 3 is out of range for 3 classes"),
        (-1, IndexError, "out of range"),
        (True, TypeError, "integer index"),
        (1.0, TypeError, "integer index"),
    ],
)
def test_class_losses_check_the_target_index(index, error, message):
    for loss in (F.cross_entropy, F.multiclass_hinge):
        with pytest.raises(error, match=message):
            loss([Node(0.0), Node(1.0), Node(2.0)], index)


def test_class_losses_take_numpy_indices():
    x = [Node(0.0), Node(1.0)]
    assert F.cross_entropy(x, np.int64(1)).data() == F.cross_entropy(x, 1).data()


@pytest.mark.parametrize(
    "scores, target",
    [
        ([1.0, 2.0, 0.5], 0),
        ([3.0, 1.0, -2.0], 0),  # all margins met: 0
        ([2.0, 1.0, 1.5], 0),  # 1.0 is exactly at the margin: inactive
        ([0.2, 0.1, 0.3, -0.4], 3),
        ([5.0], 0),  # no wrong class
        ([NAN, 1.0], 1),
    ],
)
def test_multiclass_hinge(scores, target):
    x = [Node(v) for v in scores]
    loss = F.multiclass_hinge(x, target)
    values = [f32(v) for v in scores]
    terms = [values[j] - values[target] + 1.0 for j in range(len(values)) if j != target]
    want = NAN if any(math.isnan(m) for m in terms) else math.fsum(max(0.0, m) for m in terms)
    assert same_float32(loss.data(), f32(want))
    loss.backward()
    active = [j != target and values[j] - values[target] + 1.0 > 0 for j in range(len(values))]
    for j, xj in enumerate(x):
        if not math.isfinite(values[j]):
            continue
        want_grad = -float(sum(active)) if j == target else float(active[j])
        assert xj.grad() == want_grad


# ---- activations for models written by hand ----------------------------------


def ref_leaky(slope):
    """slope * x at or below 0 (0 for slope 0, a zero always +0.0), x above; NaN stays."""
    return lambda x: x if x > 0 or math.isnan(x) else (slope * x + 0.0 if slope else 0.0)


# name: (function, value reference, derivative reference)
ACTIVATIONS = {
    "relu": (F.relu, ref_leaky(0.0), lambda x: 1.0 if x > 0 else 0.0),
    "leaky_relu 0.2": (
        lambda x: F.leaky_relu(x, 0.2),
        ref_leaky(0.2),
        lambda x: 1.0 if x > 0 else 0.2,
    ),
    "leaky_relu -1.5": (
        lambda x: F.leaky_relu(x, -1.5),
        ref_leaky(-1.5),
        lambda x: 1.0 if x > 0 else -1.5,
    ),
    "identity": (F.identity, lambda x: x, lambda x: 1.0),
}


@pytest.mark.parametrize("name", ACTIVATIONS)
def test_activation_values_and_gradients(name):
    function, value_of, slope_of = ACTIVATIONS[name]
    for v in map(f32, INPUTS):
        x = Node(v)
        y = function(x)
        (y * 3.0).backward()
        assert same_float32(y.data(), f32(value_of(v))), (name, v, y.data())
        expected = f32(f32(slope_of(v)) * 3.0) if math.isfinite(v) else 0.0
        assert same_float32(x.grad(), expected), (name, v, x.grad())


def test_relu_below_zero_passes_back_exactly_nothing():
    # A unit whose weighted sum is negative for every input: no gradient
    # reaches its weight, its bias or its inputs, whatever arrives from above.
    w, b = Node(0.7), Node(-50.0)
    inputs = [Node(x) for x in (-2.0, 0.5, 3.0)]
    loss = F.sum([F.relu(w * x + b) * 1e30 for x in inputs])
    loss.backward()
    assert loss.data() == 0.0
    assert [n.grad() for n in [w, b, *inputs]] == [0.0] * 5
    # The engine's own rectifier is leaky: the same unit does get gradients.
    w2, b2 = Node(0.7), Node(-50.0)
    F.sum([(w2 * Node(x) + b2).relu() for x in (-2.0, 0.5, 3.0)]).backward()
    assert b2.grad() == pytest.approx(0.6) and w2.grad() != 0.0


def test_leaky_relu_at_slope_zero_is_relu_and_the_engine_slope_matches_node_relu():
    for v in (-3.0, -0.0, 0.0, 1.5):
        a, b = Node(v), Node(v)
        F.leaky_relu(a, 0.0).backward()
        F.relu(b).backward()
        assert (a.grad(), F.leaky_relu(Node(v), 0.0).data()) == (b.grad(), F.relu(Node(v)).data())
    for v in (-3.0, -1.7, 0.4):  # slope 0.2 in double, rounded once; equal here
        assert F.leaky_relu(Node(v), 0.2).data() == Node(v).relu().data()


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: F.leaky_relu(Node(1.0), math.nan), ValueError, "finite slope; got nan"),
        (lambda: F.leaky_relu(Node(1.0), math.inf), ValueError, "finite slope"),
        (lambda: F.relu(1.0), TypeError, "must be a Node; got float"),
        (lambda: F.identity("x"), TypeError, "must be a Node; got str"),
    ],
)
def test_activations_check_their_arguments(call, error, message):
    with pytest.raises(error, match=message):
        call()
