"""The same network in PyTorch: ``to_torch``, ``from_torch`` and ``compare``.

``pip install "tovelix[torch]"`` brings the PyTorch release this module is
tested with.

- ``to_torch(net)`` turns an ``MLP`` into a ``torch.nn.Sequential`` of
  ``Linear`` layers, each followed by a ``LeakyReLU`` of the engine's slope
  (the output layer too, as in the engine), holding the same float32 weights.
  A ``tovelix.params.Parameters`` becomes a dict of named tensors.
- ``from_torch(module, net)`` writes the weights of such a module back into
  the network, bit for bit, after training in PyTorch, say.
- ``compare(net, inputs, loss)`` computes one loss with both and lists, for
  every parameter, both gradients and how many float32 numbers lie between
  them, next to a float64 run of the same network that shows which of the
  two is closer to the exact gradient, and says where the differences come
  from.

Parameter order. The engine lists, layer by layer, every neuron's weights and
then its bias. PyTorch keeps a layer as a weight matrix with one row per
neuron and a bias vector, so the engine's numbers of a layer with n inputs
are the rows of the matrix with the bias appended, one row after the other:
``np.concatenate([W, b[:, None]], axis=1).ravel()``.
"""

from __future__ import annotations

import math
from collections import OrderedDict
from collections.abc import Callable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any, NamedTuple

import numpy as np
import numpy.typing as npt
from _tovelix import MLP, Node

from tovelix import demo, params, viz
from tovelix import functional as F
from tovelix._rectifier import LEAKY_SLOPE, RECTIFY_LINEAR, RECTIFY_RELU
from tovelix._rules import POW_OFFSET, f32

try:
    import torch
except ImportError as error:
    raise ImportError('tovelix.torch needs PyTorch: pip install "tovelix[torch]"') from error

__all__ = [
    "to_torch",
    "from_torch",
    "Loss",
    "cross_entropy",
    "mse",
    "demo_loss",
    "compare",
    "Comparison",
    "ulps_apart",
]

Vector = npt.NDArray[np.float32]


# ---- the network -----------------------------------------------------------------


def _layer_sizes(net: MLP) -> list[tuple[int, int]]:
    """(inputs, outputs) of every layer of ``net``."""
    if not isinstance(net, MLP):
        raise TypeError(
            "expected an MLP, or a tovelix.params.Parameters for to_torch and from_torch; "
            f"got {type(net).__name__}"
        )
    sizes = params.shape(net)
    inputs = [sizes.nin or 0, *sizes.nouts[:-1]]
    return list(zip(inputs, sizes.nouts))


def _split(flat: Vector, sizes: list[tuple[int, int]]) -> list[tuple[Vector, Vector]]:
    """The engine's parameter order cut into (weight matrix, bias) per layer."""
    parts = []
    start = 0
    for nin, nout in sizes:
        block = flat[start : start + nout * (nin + 1)].reshape(nout, nin + 1)
        parts.append((block[:, :nin].copy(), block[:, nin].copy()))
        start += nout * (nin + 1)
    return parts


def _join(parts: Sequence[tuple[Any, Any]], dtype: type = np.float32) -> Any:
    """The inverse of ``_split``: weight matrices and biases in the engine's order."""
    blocks = [np.concatenate([w, b[:, None]], axis=1).ravel() for w, b in parts]
    return np.concatenate(blocks).astype(dtype) if blocks else np.zeros(0, dtype)


def to_torch(model: MLP | params.Parameters) -> Any:
    """A PyTorch copy of ``model``, with the same float32 numbers.

    An ``MLP(nin, [n0, n1, ...])`` becomes ``torch.nn.Sequential`` with the
    children ``linear0, leaky0, linear1, leaky1, ...``: ``linear<l>`` is a
    ``torch.nn.Linear`` whose row j holds the weights of neuron j of layer l
    and whose bias j is that neuron's bias; ``leaky<l>`` is
    ``torch.nn.LeakyReLU`` with the engine's slope. Called on a float32
    tensor of shape (batch, nin) it gives the engine's outputs for every row,
    up to the rounding of sums taken in another order (see ``compare``).

    A ``Parameters`` becomes a dict, name -> float32 tensor of that
    parameter's shape with ``requires_grad`` set, ready for an optimizer.
    Either way the copy shares nothing with ``model``.
    """
    if isinstance(model, params.Parameters):
        return {
            name: torch.tensor(np.asarray(model.value(name), dtype=np.float32)).requires_grad_()
            for name in model.names
        }
    sizes = _layer_sizes(model)
    children: OrderedDict[str, Any] = OrderedDict()
    for number, ((nin, nout), (weight, bias)) in enumerate(
        zip(sizes, _split(params.values(model), sizes))
    ):
        linear = torch.nn.Linear(nin, nout, dtype=torch.float32)
        with torch.no_grad():
            linear.weight.copy_(torch.from_numpy(weight))
            linear.bias.copy_(torch.from_numpy(bias))
        children[f"linear{number}"] = linear
        children[f"leaky{number}"] = torch.nn.LeakyReLU(LEAKY_SLOPE)
    return torch.nn.Sequential(children)


def _float32_numpy(tensor: Any, what: str) -> Vector:
    if not isinstance(tensor, torch.Tensor):
        raise TypeError(f"{what}: expected a torch.Tensor; got {type(tensor).__name__}")
    if not tensor.dtype.is_floating_point:
        raise TypeError(f"{what}: expected a floating-point tensor; got {tensor.dtype}")
    array: Vector = tensor.detach().to("cpu", torch.float32).numpy().copy()
    return array


def from_torch(module: Any, model: MLP | params.Parameters) -> None:
    """Writes the weights of ``module`` into ``model``, exactly.

    For an ``MLP``, ``module`` is anything whose ``parameters()`` are, layer
    by layer, a weight matrix of shape (outputs, inputs) and a bias of shape
    (outputs,) that match the network: what ``to_torch`` made, or an
    ``nn.Sequential`` of ``Linear`` layers and activations built by hand.
    For a ``Parameters``, ``module`` is a mapping of its names to tensors of
    its shapes. Float32 tensors are written bit for bit (through
    ``tovelix.params.load``, whose exactness rules apply); other floating
    types are rounded to float32 first. Raises TypeError or ValueError, and
    changes nothing, when the shapes or names do not match.
    """
    if isinstance(model, params.Parameters):
        if not isinstance(module, Mapping):
            raise TypeError(
                "from_torch into a Parameters takes a dict of tensors, name -> tensor, as "
                f"to_torch made it; got {type(module).__name__}"
            )
        if list(module) != list(model.names):
            raise ValueError(
                f"the tensors are named {', '.join(map(str, module)) or '(none)'}; the "
                f"Parameters holds {', '.join(model.names)}, in this order"
            )
        parts = []
        for name in model.names:
            value = _float32_numpy(module[name], f"tensor {name!r}")
            if value.shape != model.shape(name):
                raise ValueError(
                    f"tensor {name!r} has shape {tuple(value.shape)}; the parameter has "
                    f"shape {model.shape(name)}"
                )
            parts.append(value.ravel())
        params.load(model, np.concatenate(parts))
        return
    sizes = _layer_sizes(model)
    if not isinstance(module, torch.nn.Module):
        raise TypeError(f"expected a torch.nn.Module; got {type(module).__name__}")
    tensors = list(module.parameters())
    wanted = [shape for nin, nout in sizes for shape in ((nout, nin), (nout,))]
    got = [tuple(t.shape) for t in tensors]
    if got != wanted:
        raise ValueError(
            f"the module's parameters have the shapes {got}; {params.shape(model)} needs "
            f"{wanted} (for each layer a weight matrix, outputs x inputs, then a bias)"
        )
    pairs = [
        (_float32_numpy(w, "weight"), _float32_numpy(b, "bias"))
        for w, b in zip(tensors[::2], tensors[1::2])
    ]
    params.load(model, _join(pairs))


def tensor_names(net: MLP) -> list[str]:
    """The name of every parameter of ``net`` in its PyTorch copy, in the engine's order.

    ``linear0.weight[3, 1]`` is the weight of input 1 of neuron 3 in layer 0,
    ``linear0.bias[3]`` that neuron's bias.
    """
    labels: list[str] = []
    for number, (nin, nout) in enumerate(_layer_sizes(net)):
        for j in range(nout):
            labels.extend(f"linear{number}.weight[{j}, {k}]" for k in range(nin))
            labels.append(f"linear{number}.bias[{j}]")
    return labels


# ---- losses -----------------------------------------------------------------------


@dataclass(frozen=True)
class Loss:
    """One loss, written once for the engine's nodes and once for tensors.

    ``on_nodes(outputs, net)`` gets the network's outputs for every sample
    (a list of lists of nodes) and the network; ``on_tensors(outputs,
    module)`` gets a tensor of shape (samples, outputs) and the PyTorch copy
    (its dtype is float32, or float64 in ``compare``'s reference run). Both
    return the loss, a node and a 0-d tensor. ``cross_entropy``, ``mse`` and
    ``demo_loss`` make the common ones; a loss of your own is
    ``Loss("name", on_nodes, on_tensors)``.
    """

    name: str
    on_nodes: Callable[[list[list[Node]], MLP], Node]
    on_tensors: Callable[[Any, Any], Any]


def cross_entropy(labels: npt.ArrayLike) -> Loss:
    """The mean cross-entropy of the scores against integer class labels.

    The engine's side is ``tovelix.functional.mean`` of
    ``tovelix.functional.cross_entropy`` per sample; PyTorch's is
    ``torch.nn.functional.cross_entropy``.
    """
    targets = np.asarray(labels, dtype=np.int64).ravel()

    def on_nodes(outputs: list[list[Node]], net: MLP) -> Node:
        return F.mean(F.cross_entropy(out, int(t)) for out, t in zip(outputs, targets))

    def on_tensors(outputs: Any, module: Any) -> Any:
        return torch.nn.functional.cross_entropy(outputs, torch.from_numpy(targets))

    return Loss("cross-entropy", on_nodes, on_tensors)


def mse(targets: npt.ArrayLike) -> Loss:
    """The mean squared error against targets, one row per sample (or one number each).

    The engine's side is the ``tovelix.functional.mean`` of
    ``tovelix.functional.mse`` per sample; PyTorch's is
    ``torch.nn.functional.mse_loss``.
    """
    wanted = np.asarray(targets, dtype=np.float32)

    def on_nodes(outputs: list[list[Node]], net: MLP) -> Node:
        rows = wanted.reshape(len(outputs), -1)
        return F.mean(F.mse(out, row.tolist()) for out, row in zip(outputs, rows))

    def on_tensors(outputs: Any, module: Any) -> Any:
        rows = torch.from_numpy(wanted.reshape(outputs.shape[0], -1)).to(outputs.dtype)
        return torch.nn.functional.mse_loss(outputs, rows)

    return Loss("mean squared error", on_nodes, on_tensors)


def demo_loss(labels: npt.ArrayLike) -> Loss:
    """The loss of ``tovelix.demo``: the mean hinge max(0, 1 - y * score) of the
    labels +1 and -1, plus ``demo.ALPHA`` times the sum of the squared parameters.

    The engine's side is the demo's own code; PyTorch's builds max(0, u) from
    the leaky rectifier the way the engine does (tovelix._rectifier).
    """
    y = np.asarray(labels, dtype=np.float64).ravel()

    def on_nodes(outputs: list[list[Node]], net: MLP) -> Node:
        return demo.loss_of_scores(net, [out[0] for out in outputs], y)

    def on_tensors(outputs: Any, module: Any) -> Any:
        u = 1.0 - outputs[:, 0] * torch.from_numpy(y).to(outputs.dtype)
        hinge = torch.nn.functional.leaky_relu(u, LEAKY_SLOPE) * RECTIFY_RELU + u * RECTIFY_LINEAR
        penalty = sum((p * p).sum() for p in module.parameters())
        return hinge.mean() + penalty * demo.ALPHA

    return Loss("the demo's hinge loss", on_nodes, on_tensors)


# ---- comparing gradients ----------------------------------------------------------


def _ordered(x: npt.NDArray[np.float32]) -> npt.NDArray[np.int64]:
    """float32 numbers as integers in the same order, one apart for neighbours (-0 = +0)."""
    bits = np.array(x, dtype=np.float32).view(np.int32).astype(np.int64)
    return np.where(bits < 0, -(bits & 0x7FFFFFFF), bits)


def ulps_apart(a: npt.ArrayLike, b: npt.ArrayLike) -> npt.NDArray[np.int64]:
    """How many float32 steps lie between ``a`` and ``b``, elementwise (0: the same number).

    Both are rounded to float32 first. Neighbouring numbers are 1 apart, +0
    and -0 are the same, and across 0 the steps on both sides add up. A NaN
    on either side gives -1.
    """
    x = np.asarray(a, dtype=np.float32)
    y = np.asarray(b, dtype=np.float32)
    apart = np.abs(_ordered(x) - _ordered(y))
    return np.where(np.isnan(x) | np.isnan(y), -1, apart)


def _ulp(x: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The float32 spacing at |x| (at least the smallest subnormal)."""
    magnitude = np.abs(x).astype(np.float32)
    return np.spacing(magnitude).astype(np.float64)


@dataclass(frozen=True)
class Comparison:
    """What ``compare`` found, one entry per parameter in the engine's order.

    ``engine`` and ``torch`` are the two float32 gradients, ``apart`` the
    float32 steps between them (``ulps_apart``), ``exact`` the float64
    gradient of the same network and loss, and ``scale`` the float64 sum of
    the magnitudes of the terms that were added up into each gradient over
    the samples: a gradient that is a small difference of large terms can
    differ in many of its own last places while both sides are close to the
    exact value measured against its terms (``apart_of_terms``). The
    ``sent_*`` arrays, of shape (samples, outputs), hold the gradient of the
    loss by each output of each sample: what the loss sends into the network.
    """

    names: tuple[str, ...]
    engine: Vector
    torch: Vector
    exact: npt.NDArray[np.float64]
    scale: npt.NDArray[np.float64]
    sent_engine: Vector
    sent_torch: Vector
    sent_exact: npt.NDArray[np.float64]
    loss_engine: float
    loss_torch: float
    loss_exact: float
    loss_name: str
    samples: int
    powers: int
    smallest_base: float

    @property
    def apart(self) -> npt.NDArray[np.int64]:
        return ulps_apart(self.engine, self.torch)

    @property
    def apart_of_terms(self) -> npt.NDArray[np.float64]:
        """|engine - torch| in float32 steps of the size of the terms summed, ``scale``."""
        difference = np.abs(self.engine.astype(np.float64) - self.torch.astype(np.float64))
        return difference / _ulp(np.maximum(self.scale, np.abs(self.exact)))

    @property
    def max_apart(self) -> int:
        return int(self.apart.max(initial=0))

    def _error(self, side: Vector) -> npt.NDArray[np.int64]:
        """Float32 steps between ``side`` and the float32 rounding of the exact gradient."""
        return ulps_apart(side, self.exact)

    def table(self, rows: int = 10) -> str:
        """The ``rows`` parameters whose gradients lie furthest apart."""
        apart = self.apart
        order = np.argsort(-apart, kind="stable")[:rows]
        width = max([9] + [len(self.names[i]) for i in order])
        lines = [
            f"{'parameter':<{width}}  {'engine':>14}  {'PyTorch':>14}  {'apart':>5}  "
            f"{'float64':>14}  {'engine off':>10}  {'torch off':>9}  {'of terms':>8}"
        ]
        engine_off, torch_off = self._error(self.engine), self._error(self.torch)
        of_terms = self.apart_of_terms
        for i in order:
            lines.append(
                f"{self.names[i]:<{width}}  {self.engine[i]:>14.8g}  {self.torch[i]:>14.8g}  "
                f"{apart[i]:>5}  {self.exact[i]:>14.8g}  {engine_off[i]:>10}  "
                f"{torch_off[i]:>9}  {of_terms[i]:>8.2f}"
            )
        return "\n".join(lines)

    def explanation(self) -> str:
        """Where the differences come from, with this comparison's figures."""
        apart = self.apart
        worst = int(np.argmax(apart)) if apart.size else 0
        same = int((apart == 0).sum())
        loss_apart = int(ulps_apart(self.loss_engine, self.loss_torch))
        parts = [
            f"{self.loss_name} over {self.samples} sample(s): engine {self.loss_engine:.9g}, "
            f"PyTorch {self.loss_torch:.9g} ({loss_apart} float32 step(s) apart), "
            f"float64 {self.loss_exact:.9g}.",
            f"{same} of {apart.size} gradients are the same float32 number on both sides; "
            f"the furthest apart differ by {self.max_apart} step(s)"
            + (f" ({self.names[worst]})." if apart.size else "."),
            "Summation order: the engine adds each neuron's products one by one, bias "
            "first, and each weight's gradient sample after sample in the order of its "
            "backward pass; PyTorch's matrix products add the same numbers in blocks of "
            "its own choosing. Every float32 addition rounds, so another order rounds "
            "differently. Measured against the size of the terms that were summed, the "
            f"two sides are at most {float(self.apart_of_terms.max(initial=0.0)):.2f} "
            "float32 step(s) apart; a gradient that is a small difference of large terms "
            "shows more steps of its own ('of terms' in the table). The float64 column "
            "shows that neither side is the exact one: 'engine off' and 'torch off' "
            "count the steps from the float64 value rounded to float32.",
        ]
        sent_engine = int(ulps_apart(self.sent_engine, self.sent_exact).max(initial=0))
        sent_torch = int(ulps_apart(self.sent_torch, self.sent_exact).max(initial=0))
        parts.append(
            "The loss's own arithmetic: the gradients that the loss sends into the "
            f"network's outputs are at most {sent_engine} float32 step(s) from the float64 "
            f"ones on the engine's side and {sent_torch} on PyTorch's. tovelix.functional "
            "computes a function such as cross_entropy in double precision and rounds once; "
            "PyTorch's losses compute in float32, where a probability close to 1 loses "
            "its last digits in p - 1. What the loss sends in off by many steps, every "
            "gradient below it inherits."
        )
        if self.powers:
            shift = POW_OFFSET / self.smallest_base if self.smallest_base else math.inf
            parts.append(
                f"The offset: the engine computes a power x ** e as (x + {POW_OFFSET:g}) ** e "
                "in double precision, and a division a / b as a * (b + "
                f"{POW_OFFSET:g}) ** -1. The loss's graph holds {self.powers} such "
                f"power(s); the base closest to 0 is {self.smallest_base:.6g}, which the "
                f"offset moves by {shift:.2g} of itself ({shift / 2.0**-24:.2g} half-steps of "
                "float32): below one half-step it can move a power's rounding by at most "
                "one step."
            )
        else:
            parts.append(
                f"The offset: the engine adds {POW_OFFSET:g} to the base of every power "
                "x ** e and to every divisor; this loss has neither, so no difference "
                "comes from it."
            )
        return "\n\n".join(parts)

    def __str__(self) -> str:
        return f"{self.table()}\n\n{self.explanation()}"

    def __repr__(self) -> str:
        return (
            f"<Comparison of {len(self.names)} gradients: at most {self.max_apart} float32 "
            f"step(s) apart, {self.loss_name}>"
        )


def _samples(net: MLP, inputs: npt.ArrayLike) -> Vector:
    nin = params.shape(net).nin or 0
    array = np.asarray(inputs, dtype=np.float32)
    if array.ndim == 1:
        array = array[None, :]
    if array.ndim != 2 or array.shape[0] == 0 or array.shape[1] != nin:
        raise ValueError(
            f"inputs: expected a batch of shape (samples, {nin}) or one sample of shape "
            f"({nin},) for {params.shape(net)}; got shape {np.shape(inputs)}"
        )
    return array


def _powers(loss: Node) -> tuple[int, float]:
    """How many powers with a number exponent the graph of ``loss`` holds, and the
    base of smallest magnitude among them (offset included, as the engine uses it)."""
    graph = viz.walk(loss, None, expand_functions=True)
    bases = [
        abs(node.prev()[0].data() + POW_OFFSET)
        for node in graph.nodes
        if node.op() == "pow" and len(node.prev()) == 1
    ]
    return len(bases), min(bases, default=math.nan)


class _Run(NamedTuple):
    loss: float
    grads: npt.NDArray[np.float64]  # in the engine's order
    scale: npt.NDArray[np.float64]  # the size of the terms summed into each gradient
    sent: npt.NDArray[np.float64]  # the loss's gradient by each output, (samples, outputs)


def _torch_run(net: MLP, samples: Vector, loss: Loss, dtype: Any) -> _Run:
    """One forward and backward pass of the PyTorch copy of ``net`` in ``dtype``."""
    module = to_torch(net).to(dtype)
    linears = [m for m in module if isinstance(m, torch.nn.Linear)]
    seen: list[tuple[Any, Any]] = []  # (input, pre-activation) of every linear layer

    def keep(layer: Any, args: tuple[Any, ...], out: Any) -> None:
        out.retain_grad()
        seen.append((args[0], out))

    hooks = [layer.register_forward_hook(keep) for layer in linears]
    try:
        outputs = module(torch.from_numpy(samples).to(dtype))
        outputs.retain_grad()
        value = loss.on_tensors(outputs, module)
        value.backward()
    finally:
        for hook in hooks:
            hook.remove()
    grads = [(layer.weight.grad.numpy(), layer.bias.grad.numpy()) for layer in linears]
    # The size of the terms: the same backward pass over magnitudes, |W| for W,
    # from the magnitude of the gradient that reaches the last layer's sums.
    scales = []
    with torch.no_grad():
        reach = seen[-1][1].grad.abs()
        for number in reversed(range(len(linears))):
            x = seen[number][0].abs()
            scales.append(((reach.T @ x).numpy(), reach.sum(0).numpy()))
            if number:
                slope = torch.where(seen[number - 1][1] > 0, 1.0, LEAKY_SLOPE)
                reach = (reach @ linears[number].weight.abs()) * slope
    scales.reverse()
    return _Run(
        float(value.detach()),
        _join(grads, np.float64),
        _join(scales, np.float64),
        outputs.grad.numpy().astype(np.float64),
    )


def compare(net: MLP, inputs: npt.ArrayLike, loss: Loss) -> Comparison:
    """Computes ``loss`` with the engine and with PyTorch and compares the gradients.

    ``inputs`` is a batch of samples, shape (samples, nin), or one sample.
    The engine calls ``net`` on every sample and runs ``loss.on_nodes``;
    PyTorch calls the copy from ``to_torch`` on the whole batch and runs
    ``loss.on_tensors``; a third run in float64 gives the exact gradients to
    measure both by. ``net`` itself is left as it was: the engine's side runs
    on a copy. ``print(result)`` shows the parameters furthest apart and
    where the differences come from.
    """
    samples = _samples(net, inputs)
    if not isinstance(loss, Loss):
        raise TypeError(
            "loss: expected a tovelix.torch.Loss (cross_entropy(labels), mse(targets), "
            f"demo_loss(labels), or Loss(name, on_nodes, on_tensors)); got {type(loss).__name__}"
        )
    copy = MLP(params.shape(net).nin or 0, list(params.shape(net).nouts))
    params.load(copy, params.values(net))
    outputs = [copy(x) for x in samples]
    value = loss.on_nodes(outputs, copy)
    value.backward()
    powers, smallest = _powers(value)
    float32 = _torch_run(copy, samples, loss, torch.float32)
    float64 = _torch_run(copy, samples, loss, torch.float64)
    return Comparison(
        names=tuple(tensor_names(net)),
        engine=params.grads(copy),
        torch=float32.grads.astype(np.float32),
        exact=float64.grads,
        scale=float64.scale,
        sent_engine=np.array([[o.grad() for o in out] for out in outputs], np.float32),
        sent_torch=float32.sent.astype(np.float32),
        sent_exact=float64.sent,
        loss_engine=f32(value.data()),
        loss_torch=float32.loss,
        loss_exact=float64.loss,
        loss_name=loss.name,
        samples=len(samples),
        powers=powers,
        smallest_base=smallest,
    )
