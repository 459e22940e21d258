"""PyTorch's side of `mlp_train` (`run.py --torch-python PATH`): the demo's
training step in PyTorch, in a child process of an interpreter that has it.

    python torch_worker.py DATA.json scalar|batched cpu|wall

DATA.json, written by run.py, holds the network's sizes, the samples and
their labels (+1 or -1), the initial parameters in the extension's order
(layer by layer, for each neuron its weights, then its bias), the slope of
the leaky rectifier, the weight of the L2 term and the learning rate of
every step. The first step is a warm-up; the others are timed. Prints one
line of JSON: the seconds per timed step and the loss of every step.

Two forms of the same arithmetic, in float32 on one thread:
- scalar: the graph the extension builds, one 0-d tensor per number: every
  neuron's bias + w0*x0 + w1*x1 + ... then the leaky rectifier (on every
  layer, the last one too), the hinge max(0, 1 - y*score) built from the
  leaky rectifier as tovelix._rectifier builds it, their mean, plus ALPHA
  times the sum of the squared parameters; backward(); p -= lr * p.grad.
- batched: the same loss with every sample at once, a matrix per layer.

This file runs outside the project's environment: it imports torch, the
standard library and bench/clocks.py (standard library only) only.
"""

from __future__ import annotations

import json
import sys
from collections.abc import Callable
from typing import Any

import torch
from clocks import CLOCKS

F32 = torch.float32


class Rectifier:
    """The leaky rectifier of the engine's slope and max(0, u) built from it."""

    def __init__(self, slope: float) -> None:
        self.slope = slope
        self.relu = 1.0 / (1.0 - slope)
        self.linear = -slope / (1.0 - slope)

    def leaky(self, u: torch.Tensor) -> torch.Tensor:
        return torch.nn.functional.leaky_relu(u, self.slope)

    def hinge(self, u: torch.Tensor) -> torch.Tensor:
        return self.leaky(u) * self.relu + u * self.linear


def layer_shapes(sizes: list[int]) -> list[tuple[int, int]]:
    return list(zip(sizes[:-1], sizes[1:]))


class Scalar:
    """One 0-d tensor per parameter, and per input number."""

    def __init__(self, data: dict[str, Any]) -> None:
        flat = iter(data["weights"])
        self.layers: list[list[tuple[list[torch.Tensor], torch.Tensor]]] = []
        for nin, nout in layer_shapes(data["sizes"]):
            layer = []
            for _ in range(nout):
                w = [self.leaf(next(flat)) for _ in range(nin)]
                layer.append((w, self.leaf(next(flat))))
            self.layers.append(layer)
        self.params = [p for layer in self.layers for w, b in layer for p in (*w, b)]
        self.points = [[torch.tensor(v, dtype=F32) for v in x] for x in data["points"]]
        self.labels = [float(y) for y in data["labels"]]
        self.r = Rectifier(data["slope"])
        self.alpha = data["alpha"]

    @staticmethod
    def leaf(v: float) -> torch.Tensor:
        return torch.tensor(v, dtype=F32, requires_grad=True)

    def forward(self, x: list[torch.Tensor]) -> list[torch.Tensor]:
        for layer in self.layers:
            out = []
            for w, b in layer:
                s = b
                for wi, xi in zip(w, x):
                    s = s + wi * xi
                out.append(self.r.leaky(s))
            x = out
        return x

    def loss(self) -> torch.Tensor:
        margins = [
            self.r.hinge(-(self.forward(x)[0] * y) + 1.0) for x, y in zip(self.points, self.labels)
        ]
        total = margins[0]
        for m in margins[1:]:
            total = total + m
        data_loss = total * (1.0 / len(margins))
        squares = [p * p for p in self.params]
        reg = squares[0]
        for s in squares[1:]:
            reg = reg + s
        return data_loss + reg * self.alpha


class Batched:
    """A weight matrix and a bias vector per layer; every sample at once."""

    def __init__(self, data: dict[str, Any]) -> None:
        flat = torch.tensor(data["weights"], dtype=F32)
        self.layers: list[tuple[torch.Tensor, torch.Tensor]] = []
        at = 0
        for nin, nout in layer_shapes(data["sizes"]):
            block = flat[at : at + nout * (nin + 1)].reshape(nout, nin + 1)
            at += nout * (nin + 1)
            w = block[:, :nin].clone().requires_grad_(True)
            b = block[:, nin].clone().requires_grad_(True)
            self.layers.append((w, b))
        self.params = [p for layer in self.layers for p in layer]
        self.points = torch.tensor(data["points"], dtype=F32)
        self.labels = torch.tensor(data["labels"], dtype=F32)
        self.r = Rectifier(data["slope"])
        self.alpha = data["alpha"]

    def loss(self) -> torch.Tensor:
        h = self.points
        for w, b in self.layers:
            h = self.r.leaky(h @ w.T + b)
        margins = self.r.hinge(1.0 - self.labels * h[:, 0])
        reg = sum((p * p).sum() for p in self.params)
        return margins.mean() + reg * self.alpha


def train(model: Scalar | Batched, rates: list[float], now: Callable[[], float]) -> dict[str, Any]:
    """A warm-up step at rates[0], then one timed step at each later rate."""
    losses: list[float] = []

    def step(lr: float) -> None:
        loss = model.loss()
        loss.backward()
        with torch.no_grad():
            for p in model.params:
                assert p.grad is not None
                p -= lr * p.grad
                p.grad = None
        losses.append(float(loss.item()))

    step(rates[0])
    t0 = now()
    for lr in rates[1:]:
        step(lr)
    seconds = now() - t0
    return {"seconds_per_step": seconds / max(len(rates) - 1, 1), "losses": losses}


FORMS: dict[str, type[Scalar] | type[Batched]] = {"scalar": Scalar, "batched": Batched}


def main(argv: list[str]) -> int:
    if len(argv) != 3 or argv[1] not in FORMS or argv[2] not in CLOCKS:
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        return 2
    torch.set_num_threads(1)
    with open(argv[0]) as f:
        data = json.load(f)
    result = train(FORMS[argv[1]](data), data["rates"], CLOCKS[argv[2]])
    result["torch"] = torch.__version__
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
