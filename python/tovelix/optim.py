"""Optimizers: gradient descent with momentum, and Adam.

Each optimizer reads the gradients of a network with ``params.grads``,
computes the new parameter values in float32 NumPy, and writes them with
``params.load`` (which also sets every gradient to 0). The loop is the same as
with ``net.step(lr)``::

    optimizer = Adam(net, lr=0.01)
    for _ in range(steps):
        loss = ...                 # build the loss from net's outputs
        loss.backward()
        optimizer.step()           # new values, gradients back to 0

``zero_grad()`` is there for loops that want to drop gradients without a step.

Exactness rules: all state (momentum buffers, Adam's moments) and every
update are float32; ``SGD(net, lr)`` without momentum or weight decay computes
``p - lr * g`` exactly as ``net.step(lr)`` does, so both give the same values
bit for bit. ``params.load`` cannot move a parameter that became infinite or
NaN: a step after training diverged raises ValueError.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt
from _tovelix import MLP

from . import params

__all__ = ["SGD", "Adam"]

Vector = npt.NDArray[np.float32]
f32 = np.float32


def _check(
    name: str, value: float, low: float, high: float = math.inf, *, high_open: bool = False
) -> float:
    """``value`` as a float after checking that it is finite and low <= value <= high (< high)."""
    number = float(value)
    inside = (
        math.isfinite(number) and low <= number and (number < high if high_open else number <= high)
    )
    if not inside:
        upper = (
            "finite" if high == math.inf else ("below " if high_open else "at most ") + str(high)
        )
        raise ValueError(f"{name} must be at least {low} and {upper}; got {value!r}")
    return number


class _Optimizer:
    """What every optimizer has: the network and ``zero_grad``."""

    def __init__(self, net: MLP) -> None:
        if not isinstance(net, MLP):
            raise TypeError(f"an optimizer works on an MLP; got {type(net).__name__}")
        self.net = net

    def zero_grad(self) -> None:
        """Sets every parameter's gradient to 0 (the network's own ``zero_grad``)."""
        self.net.zero_grad()


class SGD(_Optimizer):
    """Gradient descent, optionally with momentum, Nesterov momentum and weight decay.

    With g the gradient and p the parameter, one step computes (all float32)::

        g = g + weight_decay * p          (only if weight_decay > 0)
        b = g on the first step, else momentum * b + g
        g = g + momentum * b  if nesterov, else  g = b     (only if momentum > 0)
        p = p - lr * g

    ``SGD(net, lr)`` alone is plain gradient descent, identical to ``net.step(lr)``.
    """

    def __init__(
        self,
        net: MLP,
        lr: float,
        momentum: float = 0.0,
        weight_decay: float = 0.0,
        nesterov: bool = False,
    ) -> None:
        super().__init__(net)
        self.lr = _check("lr", lr, 0.0)
        self.momentum = _check("momentum", momentum, 0.0, 1.0, high_open=True)
        self.weight_decay = _check("weight_decay", weight_decay, 0.0)
        if nesterov and self.momentum == 0.0:
            raise ValueError("nesterov=True needs a momentum above 0")
        self.nesterov = bool(nesterov)
        self.buffer: Vector | None = None  # the velocity, once the first step has run

    def step(self) -> None:
        """Moves every parameter against its (momentum-smoothed) gradient; gradients become 0."""
        p = params.values(self.net)
        g = params.grads(self.net)
        if self.weight_decay:
            g = g + f32(self.weight_decay) * p
        buffer = self.buffer
        if self.momentum:
            buffer = g.copy() if buffer is None else f32(self.momentum) * buffer + g
            g = g + f32(self.momentum) * buffer if self.nesterov else buffer
        params.load(self.net, p - f32(self.lr) * g)  # checks the network before it writes
        self.buffer = buffer


class Adam(_Optimizer):
    """Adam: steps scaled by running averages of the gradient and of its square.

    With t the number of steps taken so far (1 on the first), one step computes
    (all float32; 1 - beta and the bias corrections 1 - beta**t are computed in double
    precision, then rounded)::

        g = g + weight_decay * p          (only if weight_decay > 0)
        m = beta1 * m + (1 - beta1) * g
        v = beta2 * v + (1 - beta2) * g * g
        p = p - lr * (m / (1 - beta1**t)) / (sqrt(v / (1 - beta2**t)) + eps)

    m and v start at 0. Each parameter moves by about ``lr`` per step at most,
    whatever the scale of its gradient.
    """

    def __init__(
        self,
        net: MLP,
        lr: float = 1e-3,
        betas: tuple[float, float] = (0.9, 0.999),
        eps: float = 1e-8,
        weight_decay: float = 0.0,
    ) -> None:
        super().__init__(net)
        self.lr = _check("lr", lr, 0.0)
        if len(betas) != 2:
            raise ValueError(f"betas must be a pair (beta1, beta2); got {betas!r}")
        self.beta1 = _check("betas[0]", betas[0], 0.0, 1.0, high_open=True)
        self.beta2 = _check("betas[1]", betas[1], 0.0, 1.0, high_open=True)
        self.eps = _check("eps", eps, 0.0)
        self.weight_decay = _check("weight_decay", weight_decay, 0.0)
        count = len(net.parameters())
        self.m: Vector = np.zeros(count, dtype=np.float32)  # running mean of g
        self.v: Vector = np.zeros(count, dtype=np.float32)  # running mean of g * g
        self.t = 0

    def step(self) -> None:
        """One Adam update of every parameter; gradients become 0."""
        p = params.values(self.net)
        g = params.grads(self.net)
        if self.weight_decay:
            g = g + f32(self.weight_decay) * p
        t = self.t + 1
        b1, b2 = f32(self.beta1), f32(self.beta2)
        m = b1 * self.m + f32(1.0 - self.beta1) * g
        v = b2 * self.v + f32(1.0 - self.beta2) * (g * g)
        m_hat = m / f32(1.0 - self.beta1**t)
        v_hat = v / f32(1.0 - self.beta2**t)
        params.load(self.net, p - f32(self.lr) * m_hat / (np.sqrt(v_hat) + f32(self.eps)))
        # Only now that the network took the new values does the state move on.
        self.m, self.v, self.t = m, v, t
