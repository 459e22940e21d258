"""What the training workloads train (mlp_train: the demo's training of
MLP(2, [16, 16, 1]) on the half-moons; mlp_large: the same step for
MLP(64, [64, 64, 10]) on ten classes): the networks, the data, the losses,
and a training run as the demo trains, the same for every contender."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt
from common import AnyModel, AnyNode
from tovelix.demo import (
    Floats,
    Points,
    hinge,
    l2_penalty,
    learning_rate,
    loss_and_accuracy,
    make_moons,
    node_sum,
)

# The samples of a training run: one float32 array each, or one list of
# Python floats each (a model wrapped in NodeInputs).
Samples = Any
# The labels of a training run: +1 or -1 per sample as the demo has them, or
# the index of the sample's class.
Classes = npt.NDArray[np.int64]
Labels = Floats | Classes
# A training loss: (model, samples, labels) -> (loss node, accuracy).
LossFunction = Callable[[AnyModel, Samples, Any], tuple[AnyNode, float]]


class NodeInputs:
    """A network fed a list of new input nodes per sample, as a Python user
    writes it by hand, instead of one float32 array per sample."""

    def __init__(self, net: AnyModel, node: type[AnyNode]) -> None:
        self.net = net
        self.node = node

    def __call__(self, x: Sequence[float]) -> list[AnyNode]:
        return self.net(list(map(self.node, x)))

    def parameters(self) -> list[AnyNode]:
        return self.net.parameters()

    def step(self, lr: float) -> None:
        self.net.step(lr)


class Training:
    """One training run of `length` steps, as the demo trains: its loss, then
    backward(), then step() with the learning rate its schedule gives. The
    loss is the demo's unless another one is given."""

    def __init__(
        self,
        model: AnyModel,
        inputs: Samples,
        labels: Labels,
        length: int,
        loss: LossFunction = loss_and_accuracy,
    ) -> None:
        self.model = model
        self.inputs = inputs
        self.labels = labels
        self.length = length
        self.loss = loss
        self.done = 0

    def step(self) -> tuple[float, float]:
        """One step; returns its loss and the accuracy before the update."""
        loss, accuracy = self.loss(self.model, self.inputs, self.labels)
        loss.backward()
        self.model.step(learning_rate(self.done, self.length))
        self.done += 1
        return loss.data(), accuracy


BLOBS_SEED = 3


def make_blobs(
    n: int, features: int = 64, classes: int = 10, seed: int = BLOBS_SEED
) -> tuple[Points, Classes]:
    """n samples of `features` float32 values, each a class's centre (drawn
    uniformly from [-1, 1] per feature) plus normal noise of scale 0.5, and
    their classes 0 .. classes - 1, as evenly spread as n allows. The same
    seed always gives the same samples."""
    rng = np.random.default_rng(seed)
    centres = rng.uniform(-1.0, 1.0, size=(classes, features))
    labels = rng.permutation(np.arange(n) % classes)
    points = centres[labels] + rng.normal(scale=0.5, size=(n, features))
    return points.astype(np.float32), labels


def multiclass_loss_and_accuracy(
    model: AnyModel, X: Samples, labels: Classes
) -> tuple[AnyNode, float]:
    """The demo's loss with one output per class: the multiclass hinge loss,
    the mean over every sample and every wrong class k of max(0, s_k - s_t + 1),
    where s are the sample's scores and t its right class (the demo's hinge:
    0 once the right score leads the other by at least 1), plus ALPHA * sum of
    squared parameters. Built from node operations only, so that both
    engines build it. The accuracy is the share of samples whose highest
    score is the right class's."""
    outputs = [model(x) for x in X]
    classes = labels.tolist()
    margins = [
        hinge(s - out[t] + 1.0)
        for out, t in zip(outputs, classes)
        for k, s in enumerate(out)
        if k != t
    ]
    data_loss = node_sum(margins) * (1.0 / len(margins))
    reg_loss = l2_penalty(model)
    right = [np.argmax([s.data() for s in out]) == t for out, t in zip(outputs, classes)]
    return data_loss + reg_loss, float(np.mean(right))


@dataclass(frozen=True)
class TrainingTask:
    """What a training workload trains, the same for every contender: the
    network, the data, the loss, and the floor's name for that loss."""

    sizes: tuple[int, ...]  # MLP(sizes[0], [sizes[1], ...])
    data: Callable[[int], tuple[Points, Labels]]  # samples -> inputs, labels
    data_source: str
    loss: LossFunction
    loss_source: str
    floor_loss: str  # "hinge" or "multiclass_hinge" (see bench/floor.cpp)

    @property
    def network(self) -> str:
        return f"MLP({self.sizes[0]}, {list(self.sizes[1:])})"

    def model(self, engine: Any) -> AnyModel:
        """A new network of the task's sizes from the engine's module."""
        return engine.MLP(self.sizes[0], list(self.sizes[1:]))


MLP_TRAIN = TrainingTask(
    sizes=(2, 16, 16, 1),
    data=make_moons,
    data_source="tovelix.demo.make_moons",
    loss=loss_and_accuracy,
    loss_source="tovelix.demo.loss_and_accuracy",
    floor_loss="hinge",
)
MLP_LARGE = TrainingTask(
    sizes=(64, 64, 64, 10),
    data=make_blobs,
    data_source=f"bench/workloads/tasks.py make_blobs (NumPy, seed {BLOBS_SEED})",
    loss=multiclass_loss_and_accuracy,
    loss_source="bench/workloads/tasks.py multiclass_loss_and_accuracy",
    floor_loss="multiclass_hinge",
)
