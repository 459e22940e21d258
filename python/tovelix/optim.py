"""Optimizers: gradient descent with momentum, and Adam.

Each optimizer reads the gradients of a network (or of a
``params.Parameters`` of a model written by hand) with ``params.grads``,
computes the update of every parameter in float32 NumPy, and moves the
parameters by it, which also sets every gradient to 0: the values are those
that ``params.load`` of ``p - update`` would write, bit for bit, but a network
takes them in one gradient step, without reading its values (Note [Gradients
in bulk] in ``tovelix.params``). The loop is the same as with
``net.step(lr)``::

    optimizer = Adam(net, lr=0.01)
    for _ in range(steps):
        loss = ...                 # build the loss from net's outputs
        loss.backward()
        optimizer.step()           # new values, gradients back to 0

``zero_grad()`` is there for loops that want to drop gradients without a step.

Exactness rules: all state (momentum buffers, Adam's moments) and every
update are float32; ``SGD(net, lr)`` without momentum or weight decay computes
``p - lr * g`` exactly as ``net.step(lr)`` does, so both give the same values
bit for bit. A parameter of an MLP that became infinite or NaN cannot be moved
(as with ``params.load``): a step after training diverged raises ValueError
and changes nothing.

Hyperparameters are checked as the float32 numbers the arithmetic uses, so
none can turn into an infinity or a zero there (``lr=1e39`` is infinite in
float32, ``eps=1e-50`` is 0), and a parameter whose gradient is 0 stays where
it is. A step is whole: a Ctrl-C leaves the values and the optimizer's state
as they were before it or as they are after it, and is raised afterwards; any
other exception during the step leaves them one way or the other as well.
"""

from __future__ import annotations

import math
import warnings
from collections.abc import Callable

import numpy as np
import numpy.typing as npt
from _tovelix import MLP

from .params._bulk import _descend, grads, values
from .params._container import Parameters, _what_it_is
from .params._interrupts import _uninterrupted
from .params._reading import _DATA, _GRAD, _read

__all__ = ["SGD", "Adam"]

Vector = npt.NDArray[np.float32]
f32 = np.float32


F32_MAX = float(np.finfo(np.float32).max)


def _check(
    name: str,
    value: float,
    low: float,
    high: float = math.inf,
    *,
    low_open: bool = False,
    high_open: bool = False,
) -> float:
    """``value`` as a float, checked as the float32 number the arithmetic makes of it.

    That number must be finite and lie between ``low`` and ``high``, each
    bound included unless it is open.
    """
    number = float(value)
    with np.errstate(over="ignore"):
        used = float(np.float32(number))

    def fits(x: float) -> bool:
        return (
            math.isfinite(x)
            and (low < x if low_open else low <= x)
            and (x < high if high_open else x <= high)
        )

    if not fits(used):
        lower = ("above " if low_open else "at least ") + str(low)
        upper = (
            f"finite (at most {F32_MAX:.8g})"
            if high == math.inf
            else ("below " if high_open else "at most ") + str(high)
        )
        rounded = f", which is {used!r} in float32" if fits(number) else ""
        raise ValueError(
            f"{name} must be {lower} and {upper} as a float32 number; got {value!r}{rounded}"
        )
    return number


class _Optimizer:
    """What every optimizer has: the model and ``zero_grad``."""

    def __init__(self, net: MLP | Parameters) -> None:
        if not isinstance(net, (MLP, Parameters)):
            raise TypeError(
                "an optimizer takes an MLP or a tovelix.params.Parameters, the models whose "
                f"parameters can be written; got {_what_it_is(net)}"
            )
        self.net = net
        # An MLP keeps its parameter nodes for life (steps change their values
        # only), so their list is asked for once: asking makes a Python object
        # for each node that has none, every time.
        self._nodes = net.parameters() if isinstance(net, MLP) else None
        self._warned = False

    def _values(self) -> Vector:
        if self._nodes is None:
            return values(self.net)
        return _read(self._nodes, _DATA)

    def _grads(self) -> Vector:
        if self._nodes is None:
            return grads(self.net)
        return _read(self._nodes, _GRAD)

    def _say_if_unreached(self, g: Vector) -> None:
        """After a step with gradients ``g``: says, once, if none reached the parameters."""
        if self._warned or g.any():
            return
        self._warned = True
        step = f"{type(self).__name__}.step()"
        if isinstance(self.net, Parameters) and self.net._nodes is None:
            cause = (
                "no node of the Parameters was used since the last step. Nodes taken "
                "before a step (w = p.w outside the loop) belong to the old set, whose "
                "gradients no longer reach the Parameters: take p.w (or p.nodes()) inside "
                "the loop, after each step"
            )
        else:
            cause = (
                "is backward() called, after the last step, on a loss built from the "
                "model's current parameters? (zero_grad() between backward() and step() "
                "drops the gradients too)"
            )
        warnings.warn(
            f"{step}: no gradient reached any of the parameters (all are 0), so nothing "
            f"moves; {cause}. This is said once per optimizer.",
            RuntimeWarning,
            stacklevel=3,
        )

    def _descend(self, update: Vector, move_on: Callable[[], None]) -> None:
        """p - update for every parameter (checks the network before it writes), and
        ``move_on()`` of the optimizer's state once the values moved, whatever comes then."""
        _descend(self.net, update, self._nodes, then=move_on)

    def zero_grad(self) -> None:
        """Sets every parameter's gradient to 0 (the model's own ``zero_grad``)."""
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
        net: MLP | Parameters,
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
        g = gradients = self._grads()
        if self.weight_decay:
            g = g + f32(self.weight_decay) * self._values()
        buffer = self.buffer
        if self.momentum:
            buffer = g.copy() if buffer is None else f32(self.momentum) * buffer + g
            g = g + f32(self.momentum) * buffer if self.nesterov else buffer

        def move_on() -> None:
            self.buffer = buffer

        with _uninterrupted():  # the values and the buffer move on together
            self._descend(f32(self.lr) * g, move_on)
        self._say_if_unreached(gradients)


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
        net: MLP | Parameters,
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
        # eps keeps the division finite: at 0, a zero gradient would give 0 / 0.
        self.eps = _check("eps", eps, 0.0, low_open=True)
        self.weight_decay = _check("weight_decay", weight_decay, 0.0)
        count = self._values().size
        self.m: Vector = np.zeros(count, dtype=np.float32)  # running mean of g
        self.v: Vector = np.zeros(count, dtype=np.float32)  # running mean of g * g
        self.t = 0

    def step(self) -> None:
        """One Adam update of every parameter; gradients become 0."""
        g = gradients = self._grads()
        if self.weight_decay:
            g = g + f32(self.weight_decay) * self._values()
        t = self.t + 1
        b1, b2 = f32(self.beta1), f32(self.beta2)
        m = b1 * self.m + f32(1.0 - self.beta1) * g
        v = b2 * self.v + f32(1.0 - self.beta2) * (g * g)
        m_hat = m / f32(1.0 - self.beta1**t)
        v_hat = v / f32(1.0 - self.beta2**t)
        update = f32(self.lr) * m_hat / (np.sqrt(v_hat) + f32(self.eps))

        def move_on() -> None:  # only once the network took the new values
            self.m, self.v, self.t = m, v, t

        with _uninterrupted():  # the values and the moments move on together
            self._descend(np.asarray(update, dtype=np.float32), move_on)  # float32 already
        self._say_if_unreached(gradients)
