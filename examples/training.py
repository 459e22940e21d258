"""Trains a small network to tell two clusters of points apart.

    ./run.sh python examples/training.py [steps]

Each step computes the mean squared error over the whole data set, runs
backward() once and lets step() move every weight against its gradient (step
also resets the gradients for the next round).
"""

import sys

import numpy as np
import numpy.typing as npt
from _tovelix import MLP, Node


def make_data(rng: np.random.Generator, n: int) -> tuple[npt.NDArray[np.float32], list[float]]:
    """n points around (1, 1) labelled 1 and n around (-1, -1) labelled 0."""
    centres = np.repeat(np.array([[1.0, 1.0], [-1.0, -1.0]]), n, axis=0)
    points = (centres + 0.4 * rng.standard_normal(centres.shape)).astype(np.float32)
    labels = [1.0] * n + [0.0] * n
    return points, labels


def mean_squared_error(net: MLP, points: npt.NDArray[np.float32], labels: list[float]) -> Node:
    loss = Node(0.0)
    for point, label in zip(points, labels):
        (out,) = net(point)  # a float32 row goes in as an array: no Node needed
        diff = out - Node(label)  # node - number is not defined; make the label a node
        loss = loss + diff * diff
    return loss * (1.0 / len(labels))


def accuracy(net: MLP, points: npt.NDArray[np.float32], labels: list[float]) -> float:
    hits = sum(
        (net(point)[0].data() > 0.5) == (label > 0.5) for point, label in zip(points, labels)
    )
    return hits / len(labels)


def main(steps: int = 60) -> None:
    rng = np.random.default_rng(0)
    points, labels = make_data(rng, 16)
    net = MLP(2, [8, 8, 1])
    for i in range(steps + 1):
        loss = mean_squared_error(net, points, labels)
        if i % 10 == 0:
            print(
                f"step {i:3d}  loss {loss.data():.4f}  accuracy {accuracy(net, points, labels):.0%}"
            )
        if i < steps:
            loss.backward()
            net.step(0.05)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 60)
