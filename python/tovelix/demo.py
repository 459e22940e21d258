"""Trains a small network to separate two interleaved half-moons.

Run it with ``python -m tovelix.demo`` (or ``./run.sh demo``). The network is
``MLP(2, [16, 16, 1])``; the loss is a max-margin hinge loss plus L2
regularisation, built entirely from node arithmetic and differentiated with
``backward()``. At the end the demo draws the loss curve and the learned
decision boundary into a PNG file.

``python -m tovelix.demo digits`` trains a classifier of handwritten digits
instead (see ``tovelix.digits``).
"""

from __future__ import annotations

import argparse
import math
import sys
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, TextIO

import numpy as np
import numpy.typing as npt
from _tovelix import MLP, Node

from tovelix import params
from tovelix._cli import add_output_option, parse_counts, progress_bar, seed_value, start
from tovelix._rectifier import rectify
from tovelix.history import History

if TYPE_CHECKING:
    from matplotlib.axes import Axes

DEFAULT_STEPS = 300
DEFAULT_SEED = 7
DEFAULT_OUTPUT = "tovelix-demo.png"
SAMPLES = 100
PRINT_EVERY = 10  # steps between progress lines where there is no bar
ALPHA = 1e-4  # weight of the L2 penalty

# Points are float32, the precision the network computes in; labels (+1/-1)
# and scores read back from nodes are ordinary floats.
Points = npt.NDArray[np.float32]
Floats = npt.NDArray[np.float64]


def make_moons(
    n: int = SAMPLES, noise: float = 0.1, seed: int = DEFAULT_SEED
) -> tuple[Points, Floats]:
    """Two interleaved half-circles, labels +1 (upper moon) and -1 (lower moon).

    Returns the points as a float32 array of shape (n, 2) and the labels as a
    float array of shape (n,). The same seed always gives the same points.
    """
    rng = np.random.default_rng(seed)
    upper = n // 2
    lower = n - upper
    t_up = np.linspace(0.0, math.pi, upper)
    t_low = np.linspace(0.0, math.pi, lower)
    points = np.concatenate(
        [
            np.stack([np.cos(t_up), np.sin(t_up)], axis=1),
            np.stack([1.0 - np.cos(t_low), 0.5 - np.sin(t_low)], axis=1),
        ]
    )
    points += rng.normal(scale=noise, size=points.shape)
    labels = np.concatenate([np.ones(upper), -np.ones(lower)], dtype=np.float64)
    order = rng.permutation(n)
    return points[order].astype(np.float32), labels[order]


def node_sum(nodes: Iterable[Node]) -> Node:
    """Adds nodes left to right without the constant node that sum() would add."""
    it = iter(nodes)
    total = next(it)
    for node in it:
        total = total + node
    return total


def hinge(u: Node) -> Node:
    """max(0, u), built from the leaky rectifier (see tovelix._rectifier).

    The leaky rectifier on its own would keep rewarding ever larger margins.
    """
    return rectify(u)


def l2_penalty(model: MLP) -> Node:
    """ALPHA * the sum of the squared parameters."""
    return node_sum(p * p for p in model.parameters()) * ALPHA


def loss_of_scores(model: MLP, scores: Sequence[Node], y: Floats) -> Node:
    """Mean hinge loss of the scores plus ALPHA * sum of the squared parameters."""
    # 1 - y * score, written with the node on the left: node - number is refused.
    margins = [hinge(-(score * float(label)) + 1.0) for score, label in zip(scores, y)]
    data_loss = node_sum(margins) * (1.0 / len(margins))
    return data_loss + l2_penalty(model)


def loss_and_accuracy(model: MLP, X: Points, y: Floats) -> tuple[Node, float]:
    """Mean hinge loss over the samples plus ALPHA * sum of squared parameters."""
    scores = [model(x)[0] for x in X]
    loss = loss_of_scores(model, scores, y)
    predictions = np.array([1.0 if s.data() > 0.0 else -1.0 for s in scores])
    accuracy = float(np.mean(predictions == y))
    return loss, accuracy


def learning_rate(step: int, steps: int) -> float:
    """Decays linearly from 1.0 to 0.1 over the run."""
    return 1.0 - 0.9 * step / max(steps, 1)


@dataclass
class Result:
    steps: int
    seconds: float
    accuracy: float  # after the last update
    loss: float  # after the last update
    output: str
    history: History  # loss, accuracy and seconds of every step


def train(model: MLP, X: Points, y: Floats, steps: int, stream: TextIO | None = None) -> History:
    """Gradient descent with the decaying learning rate, one step over all points.

    Returns the loss and accuracy of every step (before its update) and its
    time. With a ``stream`` the progress shows there: a bar on a terminal, a
    line every PRINT_EVERY steps otherwise.
    """
    history = History("step")
    shown = ("loss", "accuracy")
    bar = progress_bar(stream, steps, unit="step") if stream is not None else None
    for step in range(steps):
        loss, accuracy = loss_and_accuracy(model, X, y)
        loss.backward()
        # step() also resets every gradient, so no zero_grad() is needed.
        model.step(learning_rate(step, steps))
        history.record(loss=loss, accuracy=accuracy)
        if bar is None:
            continue
        if bar.disable:
            if step % PRINT_EVERY == 0 or step + 1 == steps:
                print(history.line(of=steps, columns=shown), file=stream)
        else:
            bar.set_postfix_str(history.summary(columns=shown), refresh=False)
            bar.update()
    if bar is not None:
        bar.close()
    return history


def decision_grid(model: MLP, X: Points, resolution: int = 80) -> tuple[Points, Points, Floats]:
    """The network's score over a grid that covers the data with a margin."""
    pad = 0.5
    xs = np.linspace(X[:, 0].min() - pad, X[:, 0].max() + pad, resolution, dtype=np.float32)
    ys = np.linspace(X[:, 1].min() - pad, X[:, 1].max() + pad, resolution, dtype=np.float32)
    gx, gy = np.meshgrid(xs, ys)
    points = np.stack([gx.ravel(), gy.ravel()], axis=1)
    scores = np.array([model(p)[0].data() for p in points], dtype=np.float64).reshape(gx.shape)
    return gx, gy, scores


def draw_boundary(ax: Axes, model: MLP, X: Points, y: Floats, resolution: int = 80) -> None:
    """The network's decision boundary (solid), its margins (dashed) and the points, on ``ax``."""
    blue, red = "#2b6cb0", "#c53030"
    gx, gy, scores = decision_grid(model, X, resolution)
    # Colours saturate at twice the margin, so both sides stay readable even
    # where the score grows large far from the data.
    ax.contourf(
        gx,
        gy,
        np.clip(scores, -2.0, 2.0),
        levels=np.linspace(-2.0, 2.0, 17),
        cmap="RdBu",
        alpha=0.45,
    )
    ax.contour(
        gx, gy, scores, levels=[-1.0, 1.0], colors="#2d3748", linewidths=1.1, linestyles="--"
    )
    ax.contour(gx, gy, scores, levels=[0.0], colors="#1a202c", linewidths=2.2)
    for label, color, marker, name in ((1.0, blue, "o", "class +1"), (-1.0, red, "s", "class -1")):
        sel = y == label
        ax.scatter(
            X[sel, 0],
            X[sel, 1],
            c=color,
            marker=marker,
            s=36,
            edgecolors="#1a202c",
            linewidths=0.6,
            label=name,
            zorder=3,
        )
    ax.set_title("Decision boundary (solid) and margins (dashed)")
    ax.set_xlabel("x1")
    ax.set_ylabel("x2")
    ax.set_aspect("equal")


def plot(
    path: str,
    model: MLP,
    X: Points,
    y: Floats,
    history: History,
    *,
    final: tuple[float, float],
    seed: int,
    init_seed: int | None,
) -> None:
    """Draws the loss curve and the decision boundary; ``history`` holds the
    steps, ``final`` the loss and accuracy after the last one, and the seeds
    are those of the data set and of the weights."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, (ax_loss, ax_map) = plt.subplots(
        1, 2, figsize=(12, 5.2), gridspec_kw={"width_ratios": [1, 1.15]}
    )
    weights = "random weights" if init_seed is None else f"init seed {init_seed}"
    fig.suptitle(
        f"tovelix: MLP(2, [16, 16, 1]) on two half-moons "
        f"(data seed {seed}, {weights}, {len(history)} steps)",
        fontsize=14,
        fontweight="bold",
    )

    green = "#38a169"
    ax_acc = ax_loss.twinx()
    history.plot("loss", axes=ax_loss, color="#2d3748", linewidth=2)
    history.plot("accuracy", axes=ax_acc, color=green, linewidth=1.5)
    ax_loss.set_ylabel("hinge loss + L2 penalty")
    ax_loss.grid(True, which="both", alpha=0.25)
    ax_acc.set_ylabel("training accuracy (%)", color=green)
    ax_acc.tick_params(axis="y", colors=green)
    ax_acc.set_ylim(0, 102)
    handles = ax_loss.get_lines()[:1] + ax_acc.get_lines()[:1]
    ax_loss.legend(handles, ["loss", "accuracy"], loc="center right")
    ax_loss.set_title(f"Training: final loss {final[0]:.4f}, accuracy {final[1]:.0%}")

    draw_boundary(ax_map, model, X, y)
    ax_map.legend(loc="upper right", framealpha=0.9)

    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m tovelix.demo",
        description="Train MLP(2, [16, 16, 1]) on two interleaved half-moons and plot the result.",
        epilog="python -m tovelix.demo digits [--help] trains a classifier of "
        "8x8 handwritten digits instead.",
    )
    parser.add_argument(
        "--steps",
        type=int,
        default=DEFAULT_STEPS,
        help=f"number of training steps (default: {DEFAULT_STEPS})",
    )
    add_output_option(parser, DEFAULT_OUTPUT)
    parser.add_argument(
        "--seed",
        type=seed_value,
        default=DEFAULT_SEED,
        help=f"seed of the data set: the points and their noise (default: {DEFAULT_SEED})",
    )
    parser.add_argument(
        "--init-seed",
        type=seed_value,
        default=None,
        metavar="SEED",
        help="seed of the initial weights, drawn by tovelix.params.init, so that every "
        "run starts from the same network (default: none, random weights from the "
        "operating system that differ on every run, as MLP() makes them)",
    )
    return parse_counts(parser, argv, "--steps")


def main(argv: Sequence[str] | None = None, stream: TextIO | None = None) -> Result:
    """Trains on the half-moons and writes the picture; ``argv`` as on the command line."""
    args = parse_args(argv)
    out, path = start(args.output, stream)
    X, y = make_moons(SAMPLES, seed=args.seed)
    model = MLP(2, [16, 16, 1])
    if args.init_seed is not None:
        params.init(model, args.init_seed)
    weights = "random weights" if args.init_seed is None else f"init seed {args.init_seed}"
    print(
        f"Training MLP(2, [16, 16, 1]) ({len(model.parameters())} parameters) on "
        f"{SAMPLES} points, {args.steps} steps, data seed {args.seed}, {weights}",
        file=out,
    )

    history = train(model, X, y, args.steps, out)
    seconds = float(np.sum(history["seconds"]))
    # The loss and accuracy of the trained network, after the last update.
    final_loss, final_accuracy = loss_and_accuracy(model, X, y)
    print(
        f"Done in {seconds:.1f} s: loss {final_loss.data():.4f}, "
        f"training accuracy {final_accuracy:.1%}",
        file=out,
    )

    plot(
        str(path),
        model,
        X,
        y,
        history,
        final=(final_loss.data(), final_accuracy),
        seed=args.seed,
        init_seed=args.init_seed,
    )
    print(f"Wrote {path}", file=out)
    return Result(args.steps, seconds, final_accuracy, final_loss.data(), str(path), history)


def cli(argv: Sequence[str] | None = None) -> None:
    """``python -m tovelix.demo [moons] [options]`` or ``... digits [options]``."""
    arguments = list(sys.argv[1:] if argv is None else argv)
    if arguments[:1] == ["digits"]:
        from tovelix import digits

        digits.main(arguments[1:])
        return
    if arguments[:1] == ["moons"]:
        arguments = arguments[1:]
    main(arguments)


if __name__ == "__main__":
    cli()
