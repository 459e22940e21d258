"""tovelix.gradcheck: passes every function of tovelix.functional, catches wrong derivatives."""

import math

import numpy as np
import pytest
import tovelix
from _tovelix import MLP, Node
from tovelix import GradcheckResult, params
from tovelix import functional as F

ORDINARY = [-2.7, -1.3, -0.4, 0.15, 0.6, 1.9, 3.0]
POSITIVE = [0.05, 0.3, 1.0, 2.5, 40.0, 1e4]
LARGE = [-60.0, 25.0, 1e3, -1e4]  # saturated or huge: derivatives near 0 or exactly 1

# name: (function of the input nodes, list of input tuples)
TABLE = {
    "exp": (F.exp, [(x,) for x in ORDINARY + [-60.0, 20.0]]),
    "log": (F.log, [(x,) for x in POSITIVE]),
    "tanh": (F.tanh, [(x,) for x in ORDINARY + LARGE]),
    "sigmoid": (F.sigmoid, [(x,) for x in ORDINARY + LARGE]),
    "sqrt": (F.sqrt, [(x,) for x in POSITIVE]),
    "abs": (F.abs, [(x,) for x in ORDINARY + LARGE]),
    # Away from the kink at 0, where either one-sided derivative is wrong.
    "relu": (F.relu, [(x,) for x in ORDINARY + LARGE]),
    "leaky_relu": (lambda x: F.leaky_relu(x, 0.05), [(x,) for x in ORDINARY + LARGE]),
    "identity": (F.identity, [(x,) for x in ORDINARY + LARGE]),
    "sum": (lambda *xs: F.sum(list(xs)), [tuple(ORDINARY), (5.0,), (100.0, -2.0)]),
    "mean": (lambda *xs: F.mean(list(xs)), [tuple(ORDINARY), (5.0,)]),
    "mse": (lambda a, b, t: F.mse([a, b], [t, 0.5]), [(0.3, -1.2, 2.0), (2.0, 0.0, -1.0)]),
    "hinge +1": (lambda s: F.hinge(s, 1), [(x,) for x in ORDINARY + LARGE]),
    "hinge -1": (lambda s: F.hinge(s, -1), [(x,) for x in ORDINARY + LARGE]),
    "softmax": (
        lambda *xs: F.softmax(list(xs))[1] * 2.0 + F.softmax(list(xs))[0],
        [(0.5, -1.0, 2.0), (3.0, 1.0, -2.0, 0.0)],
    ),
    "cross_entropy": (
        lambda *xs: F.cross_entropy(list(xs), 1),
        [(0.5, -1.0, 2.0), (3.0, 1.0, -2.0, 0.0), (0.0, 0.0)],
    ),
    "multiclass_hinge": (
        lambda *xs: F.multiclass_hinge(list(xs), 0),
        [(0.5, -1.0, 2.0), (3.0, 2.5, -2.0, 2.2), (10.0, 1.0, -3.0)],
    ),
    "composed": (
        lambda a, b, c: F.log(F.sigmoid(F.tanh(a * b) + c)) + F.sqrt(F.exp(a) + b * b),
        [(0.3, -1.2, 0.4), (1.1, 0.9, -0.5), (-2.0, 2.0, 1.0)],
    ),
}


@pytest.mark.parametrize("name", TABLE)
def test_every_function_passes(name):
    function, inputs = TABLE[name]
    for point in inputs:
        result = tovelix.gradcheck(function, point, verbose=False)
        assert result, f"{name} at {point}:\n{result}"


@pytest.mark.parametrize(
    "function",
    [lambda *xs: F.softmax(list(xs))[0], lambda *xs: F.cross_entropy(list(xs), 1)],
)
def test_large_logits_pass_with_a_step_of_their_own(function):
    # The default step is relative: 1e-3 * 1000 = 1 is far too coarse for a
    # function of differences between logits. An absolute step of 1e-3 works.
    logits = [1000.0, 1001.0, 999.5]
    assert not tovelix.gradcheck(function, logits, verbose=False)
    assert tovelix.gradcheck(function, logits, eps=1e-6, verbose=False)


def test_a_network_passes():
    net = MLP(3, [6, 1])
    params.init(net, 12)

    def loss(a, b, c):
        return F.tanh(net([a, b, c])[0])

    assert tovelix.gradcheck(loss, [0.4, -0.8, 1.3], verbose=False)


def cube_with(slope):
    """x**3 as a custom node whose derivative is slope(x)."""
    return lambda x: F.custom(x.data() ** 3, [(x, slope(x.data()))])


@pytest.mark.parametrize(
    "slope",
    [
        lambda x: 2 * x * x,  # a wrong factor
        lambda x: -3 * x * x,  # a wrong sign
        lambda x: 3 * x * x * 1.05,  # off by 5%
        lambda x: 3 * (x + 0.1) ** 2,  # taken at the wrong point
        lambda x: 0.0,  # forgotten
    ],
)
def test_catches_a_wrong_derivative(slope):
    for x in (0.7, -1.5, 2.0):
        assert tovelix.gradcheck(cube_with(lambda x: 3 * x * x), [x], verbose=False)
        assert not tovelix.gradcheck(cube_with(slope), [x], verbose=False)


def test_catches_a_partial_sent_to_the_wrong_input():
    def product(a, b):  # d(ab)/da = b, d(ab)/db = a, but swapped
        return F.custom(a.data() * b.data(), [(a, a.data()), (b, b.data())])

    result = tovelix.gradcheck(product, [2.0, -3.0], verbose=False)
    assert not result
    assert [row.ok for row in result.rows] == [False, False]


def test_result_table_and_summary(capsys):
    result = tovelix.gradcheck(lambda a, b: a * b + F.exp(a), [0.5, -2.0])
    printed = capsys.readouterr().out
    assert isinstance(result, GradcheckResult) and result.passed
    assert printed == str(result) + "\n"
    header, first, second, verdict = printed.splitlines()
    assert header.split() == ["input", "value", "analytic", "numeric", "error"]
    assert first.split()[:3] == ["0", "0.5", f"{-2.0 + math.exp(0.5):.6g}"]
    assert second.split()[:3] == ["1", "-2", "0.5"]
    assert verdict.startswith("gradcheck passed") and "eps=0.001, atol=0.001, rtol=0.01" in verdict
    assert [row.input for row in result.rows] == [0.5, -2.0]
    assert repr(result).startswith("<GradcheckResult passed: 2 input(s), max error ")

    failed = tovelix.gradcheck(cube_with(lambda x: 2 * x * x), [1.5], verbose=False)
    assert capsys.readouterr().out == ""
    assert "<-- mismatch" in str(failed) and "gradcheck FAILED" in str(failed)
    assert repr(failed).startswith("<GradcheckResult failed")


def test_non_finite_gradients_match_only_their_like():
    nan = tovelix.gradcheck(F.sqrt, [-1.0], verbose=False)  # NaN from both sides
    assert nan and math.isnan(nan.rows[0].analytic) and math.isnan(nan.rows[0].numeric)
    overflow = tovelix.gradcheck(F.exp, [89.0], verbose=False)  # inf against inf - inf
    assert not overflow and overflow.rows[0].analytic == math.inf


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(eps=0.0), ValueError, "eps must be positive"),
        (dict(eps=math.nan), ValueError, "eps must be positive"),
        (dict(atol=-1.0), ValueError, "atol and rtol must be at least 0"),
    ],
)
def test_arguments_are_checked(kwargs, error, message):
    with pytest.raises(error, match=message):
        tovelix.gradcheck(F.exp, [1.0], verbose=False, **kwargs)


def test_f_must_return_a_node():
    with pytest.raises(TypeError, match="f must return a Node; it returned list"):
        tovelix.gradcheck(lambda a, b: [a, b], [1.0, 2.0], verbose=False)  # type: ignore[arg-type, return-value]


def test_inputs_are_fresh_leaves_every_time():
    seen: list[Node] = []

    def spy(x):
        seen.append(x)
        return x * x

    tovelix.gradcheck(spy, [3.0], verbose=False)
    assert len(seen) == 3 and len(set(map(id, seen))) == 3
    assert [x.op() for x in seen] == ["", "", ""]


# ---- a Parameters container as the inputs ------------------------------------


def two_layers(p):
    """A small model written by hand: relu(W x + b1), then v . h + b2 through tanh."""
    x = np.array([0.5, -1.0, 2.0])
    hidden = [F.relu(z) for z in p.W @ x + p.b1]
    return F.tanh(F.sum([v * h for v, h in zip(p.v, hidden)]) + p.b2)


def test_a_parameters_container_is_checked_by_name_and_left_as_it_was():
    p = params.Parameters(
        W=[[0.3, -0.2, 0.5], [0.1, 0.4, -0.6]], b1=[0.2, 0.1], v=[0.7, -1.1], b2=0.05
    )
    before = params.values(p)
    own = p.W[0, 0]
    result = tovelix.gradcheck(two_layers, p, verbose=False)
    assert result, str(result)
    assert [row.name for row in result.rows] == p.labels()
    assert [row.input for row in result.rows] == before.tolist()
    assert str(result).splitlines()[1].split()[0] == "W[0," and " b2 " in str(result)
    # The analytic gradients are the ones a backward pass gives the container.
    two_layers(p).backward()
    assert [row.analytic for row in result.rows] == params.grads(p).tolist()
    assert (params.values(p) == before).all() and p.W[0, 0] is own  # no other nodes handed out


def test_a_wrong_derivative_inside_a_container_is_caught():
    p = params.Parameters(w=1.5, b=-0.5)
    wrong = tovelix.gradcheck(
        lambda q: F.custom(q.w.data() ** 3, [(q.w, 2 * q.w.data() ** 2)]) + q.b, p, verbose=False
    )
    assert [row.ok for row in wrong.rows] == [False, True]
    assert [row.name for row in wrong.rows] == ["w", "b"]
