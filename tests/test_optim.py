"""tovelix.optim: plain SGD against net.step, every optimizer against a float64 reference."""

import math

import numpy as np
import pytest
from _tovelix import MLP, Node
from helpers import bits
from tovelix import functional as F
from tovelix import params
from tovelix.demo import make_moons
from tovelix.optim import SGD, Adam

X, Y = make_moons(24, seed=3)
F32_MAX = float(np.finfo(np.float32).max)
TINIEST = float(np.nextafter(np.float32(0), np.float32(1)))  # the smallest positive float32


def hinge_loss(net, points=X, labels=Y):
    return F.mean([F.hinge(net(x)[0], label) for x, label in zip(points, labels)])


def accuracy(net, points, labels):
    return float(
        np.mean([(net(x)[0].data() > 0) == (label > 0) for x, label in zip(points, labels)])
    )


def seeded(seed=0, nouts=(8, 1)):
    net = MLP(2, list(nouts))
    params.init(net, seed)
    return net


def test_sgd_without_momentum_is_net_step_bit_for_bit():
    mine, native = seeded(), seeded()
    optimizer = SGD(mine, 0.3)  # 0.3 is not a float32: both round it the same way
    for _ in range(20):
        hinge_loss(mine).backward()
        optimizer.step()
        hinge_loss(native).backward()
        native.step(0.3)
        assert (bits(params.values(mine)) == bits(params.values(native))).all()
        assert not params.grads(mine).any()


# ---- every optimizer against the published algorithms in float64 -------------


class ReferenceSGD:
    def __init__(self, lr, momentum=0.0, weight_decay=0.0, nesterov=False):
        self.lr, self.mu, self.wd, self.nesterov = lr, momentum, weight_decay, nesterov
        self.buffer = None

    def delta(self, p, g):
        d = g + self.wd * p
        if self.mu:
            self.buffer = d if self.buffer is None else self.mu * self.buffer + d
            d = d + self.mu * self.buffer if self.nesterov else self.buffer
        return -self.lr * d


class ReferenceAdam:
    def __init__(self, lr=1e-3, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0):
        self.lr, (self.b1, self.b2), self.eps, self.wd = lr, betas, eps, weight_decay
        self.m = self.v = 0.0
        self.t = 0

    def delta(self, p, g):
        d = g + self.wd * p
        self.t += 1
        self.m = self.b1 * self.m + (1 - self.b1) * d
        self.v = self.b2 * self.v + (1 - self.b2) * d * d
        m_hat = self.m / (1 - self.b1**self.t)
        v_hat = self.v / (1 - self.b2**self.t)
        return -self.lr * m_hat / (np.sqrt(v_hat) + self.eps)


@pytest.mark.parametrize(
    "make, reference, kwargs",
    [
        (SGD, ReferenceSGD, dict(lr=0.1, momentum=0.9)),
        (SGD, ReferenceSGD, dict(lr=0.1, momentum=0.9, nesterov=True)),
        (SGD, ReferenceSGD, dict(lr=0.05, weight_decay=0.01)),
        (SGD, ReferenceSGD, dict(lr=0.2, momentum=0.5, weight_decay=1e-3, nesterov=True)),
        (Adam, ReferenceAdam, dict(lr=0.01)),
        (Adam, ReferenceAdam, dict(lr=0.003, betas=(0.8, 0.99), eps=1e-6, weight_decay=0.01)),
    ],
)
def test_updates_match_a_float64_reference(make, reference, kwargs):
    # Each step is compared from the same starting values and gradients; the
    # reference keeps its own float64 state (buffers, moments) over the steps.
    net = seeded(1)
    optimizer, model = make(net, **kwargs), reference(**kwargs)
    for _ in range(10):
        hinge_loss(net).backward()
        p = params.values(net).astype(np.float64)
        g = params.grads(net).astype(np.float64)
        optimizer.step()
        want = p + model.delta(p, g)
        got = params.values(net).astype(np.float64)
        # float32 rounding of the update and of the result, with a margin.
        tolerance = 4 * np.spacing(np.abs(want).astype(np.float32)) + 1e-5 * np.abs(want - p)
        assert (np.abs(got - want) <= tolerance).all()
        assert not params.grads(net).any()


@pytest.mark.heavy
def test_adam_trains_the_half_moons():
    points, labels = make_moons()  # the demo's data: 100 points, seed 7
    net = seeded(0, nouts=(16, 16, 1))
    optimizer = Adam(net, lr=0.05)
    for _ in range(100):
        hinge_loss(net, points, labels).backward()
        optimizer.step()
    assert accuracy(net, points, labels) >= 0.95


# ---- arguments and state -----------------------------------------------------


@pytest.mark.parametrize(
    "make, message",
    [
        (
            lambda net: SGD(net, -0.1),
            r"lr must be at least 0.0 and finite \(at most 3.4028235e\+38\) as a float32 number; "
            "got -0.1$",
        ),
        (lambda net: SGD(net, math.nan), "lr must be"),
        (lambda net: SGD(net, math.inf), "lr must be"),
        (lambda net: SGD(net, 0.1, momentum=1.0), "momentum must be at least 0.0 and below 1.0"),
        (lambda net: SGD(net, 0.1, momentum=-0.5), "momentum must be"),
        (lambda net: SGD(net, 0.1, weight_decay=-1e-4), "weight_decay must be"),
        (lambda net: SGD(net, 0.1, nesterov=True), "nesterov=True needs a momentum above 0"),
        (lambda net: Adam(net, lr=-1.0), "lr must be"),
        (
            lambda net: Adam(net, betas=(1.0, 0.999)),
            r"betas\[0\] must be at least 0.0 and below 1.0",
        ),
        (lambda net: Adam(net, betas=(0.9, -0.1)), r"betas\[1\] must be"),
        (lambda net: Adam(net, betas=(0.9,)), r"betas must be a pair"),
        (lambda net: Adam(net, eps=-1e-8), "eps must be"),
        (lambda net: Adam(net, weight_decay=math.inf), "weight_decay must be"),
        # Checked as the float32 numbers the arithmetic uses.
        (lambda net: SGD(net, 1e39), "lr must be .* got 1e\\+39, which is inf in float32"),
        (lambda net: SGD(net, 0.1, weight_decay=4e38), "weight_decay must be .*inf in float32"),
        (lambda net: SGD(net, 0.1, momentum=1 - 1e-9), "momentum must be .*1.0 in float32"),
        (lambda net: Adam(net, eps=1e-50), "eps must be above 0.0 .* which is 0.0 in float32"),
        (lambda net: Adam(net, eps=0.0), "eps must be above 0.0"),
        (lambda net: Adam(net, betas=(0.9, 1 - 1e-9)), r"betas\[1\] must be .*1.0 in float32"),
    ],
)
def test_hyper_parameters_are_checked(make, message):
    with pytest.raises(ValueError, match=message):
        make(seeded())


@pytest.mark.parametrize("make", [lambda net: SGD(net, 0.1), lambda net: Adam(net)])
def test_optimizers_need_a_network(make):
    with pytest.raises(
        TypeError, match="an optimizer takes an MLP or a tovelix.params.Parameters.*; got Node"
    ):
        make(Node(1.0))


@pytest.mark.parametrize(
    "make",
    [
        lambda net: SGD(net, F32_MAX),
        lambda net: SGD(net, F32_MAX, momentum=0.9, nesterov=True),
        lambda net: Adam(net, lr=F32_MAX, eps=TINIEST),
        lambda net: Adam(net, lr=1.0, betas=(0.0, 0.0), eps=TINIEST),
    ],
)
def test_a_parameter_with_zero_gradient_stays_where_it_is(make):
    # Extreme but valid hyperparameters: 0 * lr and 0 / (0 + eps) are 0, so
    # nothing moves and no NaN appears.
    net = seeded()
    values = params.values(net)
    optimizer = make(net)
    with pytest.warns(RuntimeWarning, match="no gradient reached") as said:
        for _ in range(3):
            optimizer.step()
            assert (bits(params.values(net)) == bits(values)).all()
    assert len(said) == 1  # once, not at every step


def test_a_step_that_no_gradient_reached_says_why_once():
    # The node taken outside the loop belongs to the first step's set: from the
    # second step on, its gradients no longer reach the Parameters.
    p = params.Parameters(w=0.0)
    optimizer = SGD(p, 0.1)
    w = p.w
    with pytest.warns(RuntimeWarning, match="w = p.w outside the loop") as said:
        for _ in range(3):
            loss = (w - Node(1.0)) * (w - Node(1.0))
            loss.backward()
            optimizer.step()
    assert len(said) == 1
    assert p.value("w") == np.float32(0.2)  # it learnt on the first step only

    net = seeded()
    optimizer = Adam(net)
    hinge_loss(net)  # no backward()
    with pytest.warns(RuntimeWarning, match="is backward\\(\\) called"):
        optimizer.step()


@pytest.mark.parametrize(
    "make",
    [
        lambda model: SGD(model, 0.3),
        lambda model: SGD(model, 0.1, momentum=0.9, weight_decay=1e-3, nesterov=True),
        lambda model: Adam(model, lr=0.02, weight_decay=0.01),
    ],
)
def test_a_parameters_container_steps_like_a_network(make):
    # The same values and gradients in an MLP and in a Parameters: every step
    # gives both the same float32 values.
    net = seeded(2)
    p = params.Parameters(v=params.values(net))
    on_net, on_p = make(net), make(p)
    for _ in range(5):
        hinge_loss(net).backward()
        g = params.grads(net)
        F.sum([node * float(c) for node, c in zip(p.v, g)]).backward()  # p.v gets exactly g
        assert (bits(params.grads(p)) == bits(g)).all()
        on_net.step()
        on_p.step()
        assert np.array_equal(params.values(p), params.values(net))  # -0.0 == 0.0
        assert not params.grads(p).any()


def test_zero_grad_keeps_the_values():
    net = seeded()
    before = params.values(net)
    optimizer = Adam(net)
    hinge_loss(net).backward()
    assert params.grads(net).any()
    optimizer.zero_grad()
    assert not params.grads(net).any()
    assert (bits(params.values(net)) == bits(before)).all()


def test_a_step_on_a_diverged_network_changes_nothing():
    net = seeded()
    values = params.values(net)
    values[0] = np.inf
    params.load(net, values)
    optimizer = Adam(net, lr=0.1)
    momentum = SGD(net, 0.1, momentum=0.9)
    hinge_loss(net).backward()
    for opt in (optimizer, momentum):
        with pytest.raises(ValueError, match="build a new network"):
            opt.step()
    assert optimizer.t == 0 and not optimizer.m.any() and not optimizer.v.any()
    assert momentum.buffer is None
    assert (bits(params.values(net)) == bits(values)).all()
