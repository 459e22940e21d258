"""Three optimizers, one network, one starting point: the loss curves side by side.

    ./run.sh python examples/optimizers.py [steps]

The same MLP(2, [16, 16, 1]) is initialised three times from seed 0 with
tovelix.params.init, so all three runs start from identical weights, and
trained on the demo's half-moons with the hinge loss: once with plain gradient
descent, once with momentum and once with Adam. Only the update rule differs.
"""

import sys
from collections.abc import Callable

import numpy as np
from _tovelix import MLP, Node
from tovelix import functional as F
from tovelix import params
from tovelix.demo import Floats, Points, make_moons
from tovelix.optim import SGD, Adam

Optimizer = SGD | Adam


def loss_and_accuracy(net: MLP, points: Points, labels: Floats) -> tuple[Node, float]:
    scores = [net(point)[0] for point in points]
    loss = F.mean([F.hinge(score, label) for score, label in zip(scores, labels)])
    hits = [(score.data() > 0) == (label > 0) for score, label in zip(scores, labels)]
    return loss, float(np.mean(hits))


def train(
    make: Callable[[MLP], Optimizer], steps: int, points: Points, labels: Floats
) -> tuple[list[float], float]:
    net = MLP(2, [16, 16, 1])
    params.init(net, 0)  # the same starting weights for every optimizer
    optimizer = make(net)
    losses = []
    for _ in range(steps):
        loss, _ = loss_and_accuracy(net, points, labels)
        losses.append(loss.data())
        loss.backward()
        optimizer.step()
    final_loss, accuracy = loss_and_accuracy(net, points, labels)
    losses.append(final_loss.data())
    return losses, accuracy


def main(steps: int = 40) -> None:
    points, labels = make_moons(60)
    runs: dict[str, Callable[[MLP], Optimizer]] = {
        "SGD lr=0.1": lambda net: SGD(net, lr=0.1),
        "momentum 0.9": lambda net: SGD(net, lr=0.1, momentum=0.9),
        "Adam lr=0.02": lambda net: Adam(net, lr=0.02),
    }
    results = {name: train(make, steps, points, labels) for name, make in runs.items()}

    print(f"hinge loss of MLP(2, [16, 16, 1]) on {len(points)} points, all runs from seed 0")
    print(f"{'step':>5}" + "".join(f"{name:>15}" for name in results))
    for step in range(steps + 1):
        if step % 5 == 0 or step == steps:
            print(
                f"{step:>5}" + "".join(f"{losses[step]:>15.4f}" for losses, _ in results.values())
            )
    print(f"{'acc.':>5}" + "".join(f"{accuracy:>15.0%}" for _, accuracy in results.values()))


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 40)
