"""Trains a classifier of handwritten digits: ``python -m tovelix.demo digits``.

The data are the 1,797 grey 8x8 pictures of the digits 0 to 9 that ship
inside scikit-learn (no download; ``pip install "tovelix[data]"`` brings it).
A fixed share of each digit is held out for testing. The network is
``MLP(64, [32, 10])``: 64 pixels in, one score per digit out. Its loss is the
cross-entropy of the scores, minimised by Adam over mini-batches. At the end
the demo measures the accuracy on the held-out pictures and draws the loss
curve, the confusion matrix and the pictures it got wrong into a PNG file.
"""

from __future__ import annotations

import argparse
import importlib
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TextIO

import numpy as np
import numpy.typing as npt
from _tovelix import MLP, Node

from tovelix import functional as F
from tovelix import params
from tovelix._cli import (
    add_output_option,
    fail,
    parse_counts,
    positive_float32,
    progress_bar,
    seed_value,
    start,
)
from tovelix.history import History
from tovelix.optim import Adam

PROG = "python -m tovelix.demo digits"
SIZES = [32, 10]  # MLP(64, SIZES)
DEFAULT_EPOCHS = 12
DEFAULT_BATCH = 32
DEFAULT_LR = 0.01
DEFAULT_SEED = 0
DEFAULT_OUTPUT = "tovelix-digits.png"
TEST_SHARE = 0.2

Images = npt.NDArray[np.float32]  # (n, 64), pixels scaled to [0, 1]
Labels = npt.NDArray[np.int64]  # (n,), the digit in each picture


class MissingDataError(RuntimeError):
    """scikit-learn, which ships the digits, is not installed."""

    def __init__(self) -> None:
        super().__init__(
            'the digits data set comes with scikit-learn: pip install "tovelix[data]" '
            "(./run.sh installs it)"
        )


def load_digits() -> tuple[Images, Labels]:
    """All 1,797 pictures as float32 rows of 64 pixels in [0, 1], and their digits."""
    try:
        datasets = importlib.import_module("sklearn.datasets")
    except ImportError:
        raise MissingDataError() from None
    digits = datasets.load_digits()
    images = (np.asarray(digits.data, dtype=np.float64) / 16.0).astype(np.float32)
    return images, np.asarray(digits.target, dtype=np.int64)


def split(
    labels: Labels, test_share: float = TEST_SHARE, seed: int = DEFAULT_SEED
) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """Indices of a training and a test set, with the same share of every digit held out.

    The same seed always gives the same split.
    """
    rng = np.random.default_rng(seed)
    train: list[npt.NDArray[np.intp]] = []
    test: list[npt.NDArray[np.intp]] = []
    for digit in np.unique(labels):
        members = rng.permutation(np.flatnonzero(labels == digit))
        held_out = round(len(members) * test_share)
        test.append(members[:held_out])
        train.append(members[held_out:])
    return np.sort(np.concatenate(train)), np.sort(np.concatenate(test))


def scores(net: MLP, image: Images) -> list[Node]:
    """The network's ten scores for one picture (a row of 64 pixels)."""
    return net(image)


def highest(out: list[Node]) -> int:
    """The index of the highest score, as ``np.argmax`` gives it: the first of equal
    ones, and the first NaN if there is one.

    Plain Python: for ten scores this is several times faster than NumPy.
    """
    values = [s.data() for s in out]
    for i, v in enumerate(values):
        if v != v:
            return i
    return values.index(max(values))


def predict(net: MLP, images: Images) -> Labels:
    """The digit with the highest score, for every picture."""
    return np.array([highest(scores(net, image)) for image in images], dtype=np.int64)


def batch_loss(net: MLP, images: Images, labels: Labels) -> tuple[Node, int]:
    """The mean cross-entropy over a batch, and how many of its pictures were right."""
    losses = []
    right = 0
    for image, label in zip(images, labels.tolist()):
        out = scores(net, image)
        losses.append(F.cross_entropy(out, label))
        right += highest(out) == label
    return F.mean(losses), right


def confusion(truth: Labels, predicted: Labels, classes: int = 10) -> npt.NDArray[np.int64]:
    """counts[t, p]: how many pictures of digit t were taken for digit p."""
    counts = np.zeros((classes, classes), dtype=np.int64)
    np.add.at(counts, (truth, predicted), 1)
    return counts


@dataclass
class Run:
    """What ``train`` records: every batch, and every epoch."""

    batches: History  # epoch (counted in fractions of an epoch) and loss of every batch
    epochs: History  # mean loss, training accuracy and seconds of every epoch


@dataclass
class Result:
    epochs: int
    accuracy: float  # on the held-out pictures
    output: str
    history: Run
    confusion: npt.NDArray[np.int64]


def train(
    net: MLP,
    images: Images,
    labels: Labels,
    *,
    epochs: int,
    batch_size: int,
    lr: float,
    seed: int,
    stream: TextIO,
) -> Run:
    """Adam over shuffled mini-batches.

    Returns the loss of every batch and the loss, training accuracy and time
    of every epoch. Progress shows on ``stream``: a line per epoch, and on a
    terminal a bar over the batches of the epoch running.
    """
    optimizer = Adam(net, lr=lr)
    rng = np.random.default_rng(seed)
    batches = -(-len(images) // batch_size)
    run = Run(History("batch"), History("epoch"))
    for epoch in range(epochs):
        order = rng.permutation(len(images))
        right = 0
        bar = progress_bar(
            stream, batches, desc=f"epoch {epoch + 1}/{epochs}", unit="batch", leave=False
        )
        for b in range(batches):
            chosen = order[b * batch_size : (b + 1) * batch_size]
            loss, correct = batch_loss(net, images[chosen], labels[chosen])
            loss.backward()
            optimizer.step()  # new weights, gradients back to 0
            run.batches.record(epoch=epoch + (b + 1) / batches, loss=loss)
            right += correct
            bar.set_postfix_str(run.batches.summary(columns=("loss",)), refresh=False)
            bar.update()
        bar.close()
        run.epochs.record(
            loss=float(np.mean(run.batches["loss"][-batches:])),
            train_accuracy=right / len(images),
        )
        print(run.epochs.line(of=epochs), file=stream)
    return run


def plot(
    path: Path,
    batches: History,
    batches_per_epoch: int,
    counts: npt.NDArray[np.int64],
    wrong_images: Images,
    wrong_truth: Labels,
    wrong_guess: Labels,
    *,
    accuracy: float,
    seed: int,
) -> None:
    """Loss curve, confusion matrix and a grid of misclassified pictures, side by side."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    epochs = len(batches) / batches_per_epoch
    fig = plt.figure(figsize=(15, 5.2))
    grid = fig.add_gridspec(1, 3, width_ratios=[1.1, 1, 1])
    fig.suptitle(
        f"tovelix: MLP(64, [32, 10]) on 8x8 handwritten digits: held-out accuracy "
        f"{accuracy:.1%} (seed {seed}, {epochs:g} epoch{'' if epochs == 1 else 's'})",
        fontsize=14,
        fontweight="bold",
    )

    ax_loss = fig.add_subplot(grid[0])
    batches.plot("loss", x="epoch", axes=ax_loss, color="#a0aec0", linewidth=0.8, label="batch")
    per_epoch = np.convolve(
        batches["loss"], np.ones(batches_per_epoch) / batches_per_epoch, mode="valid"
    )
    ax_loss.plot(
        batches["epoch"][batches_per_epoch - 1 :],
        per_epoch,
        color="#2d3748",
        linewidth=2,
        label="mean of the last epoch",
    )
    ax_loss.set_ylabel("cross-entropy")
    ax_loss.grid(True, which="both", alpha=0.25)
    ax_loss.legend(loc="upper right")
    ax_loss.set_title("Training loss")

    ax_conf = fig.add_subplot(grid[1])
    ax_conf.imshow(counts, cmap="Blues")
    for t in range(counts.shape[0]):
        for p in range(counts.shape[1]):
            if counts[t, p]:
                light = counts[t, p] > counts.max() / 2
                ax_conf.text(
                    p,
                    t,
                    str(counts[t, p]),
                    ha="center",
                    va="center",
                    fontsize=8,
                    color="white" if light else ("#c53030" if t != p else "#1a202c"),
                )
    ax_conf.set_xticks(range(10))
    ax_conf.set_yticks(range(10))
    ax_conf.set_xlabel("predicted digit")
    ax_conf.set_ylabel("true digit")
    ax_conf.set_title(f"Confusion matrix ({int(counts.sum())} held-out pictures)")

    inner = grid[2].subgridspec(4, 6, wspace=0.15, hspace=0.45)
    cells = [fig.add_subplot(inner[k // 6, k % 6]) for k in range(24)]
    for k, ax in enumerate(cells):
        ax.set_xticks([])
        ax.set_yticks([])
        if k < len(wrong_images):
            ax.imshow(wrong_images[k].reshape(8, 8), cmap="gray_r", vmin=0.0, vmax=1.0)
            ax.set_title(f"{wrong_truth[k]} as {wrong_guess[k]}", fontsize=9, color="#c53030")
        else:
            ax.axis("off")

    fig.subplots_adjust(left=0.065, right=0.98, bottom=0.1, top=0.84, wspace=0.25)
    first, last = cells[0].get_position(), cells[5].get_position()
    shown = f"first {len(cells)} of " if len(wrong_images) > len(cells) else ""
    fig.text(
        (first.x0 + last.x1) / 2,
        first.y1 + 0.055,
        f"Misclassified ({shown}{len(wrong_images)}): true as predicted",
        ha="center",
        fontsize=12,
    )
    fig.savefig(path, dpi=100)
    plt.close(fig)


def parse_args(argv: Sequence[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Train MLP(64, [32, 10]) on scikit-learn's 8x8 handwritten digits with "
        "cross-entropy and Adam, report the held-out accuracy and plot the result.",
    )
    parser.add_argument(
        "--epochs",
        type=int,
        default=DEFAULT_EPOCHS,
        help=f"passes over the training pictures (default: {DEFAULT_EPOCHS})",
    )
    parser.add_argument(
        "--batch-size",
        type=int,
        default=DEFAULT_BATCH,
        help=f"pictures per Adam step (default: {DEFAULT_BATCH})",
    )
    parser.add_argument(
        "--lr",
        type=positive_float32,
        default=DEFAULT_LR,
        help=f"Adam's learning rate, positive (default: {DEFAULT_LR})",
    )
    parser.add_argument(
        "--seed",
        type=seed_value,
        default=DEFAULT_SEED,
        help="seed of the split, the initial weights and the batch order "
        f"(default: {DEFAULT_SEED})",
    )
    add_output_option(parser, DEFAULT_OUTPUT)
    return parse_counts(parser, argv, "--epochs", "--batch-size")


def main(argv: Sequence[str] | None = None, stream: TextIO | None = None) -> Result:
    args = parse_args(argv)
    out, path = start(args.output, stream, PROG)
    try:
        images, labels = load_digits()
    except MissingDataError as error:
        fail(str(error), PROG)

    train_at, test_at = split(labels, seed=args.seed)
    net = MLP(64, SIZES)
    params.init(net, args.seed)
    epochs = f"{args.epochs} epoch{'' if args.epochs == 1 else 's'}"
    print(
        f"Training MLP(64, {SIZES}) ({len(net.parameters())} parameters) on "
        f"{len(train_at)} pictures of digits, {epochs} of batches of {args.batch_size}, "
        f"Adam lr {args.lr}, seed {args.seed}; {len(test_at)} pictures held out",
        file=out,
    )

    run = train(
        net,
        images[train_at],
        labels[train_at],
        epochs=args.epochs,
        batch_size=args.batch_size,
        lr=args.lr,
        seed=args.seed,
        stream=out,
    )
    predicted = predict(net, images[test_at])
    truth = labels[test_at]
    accuracy = float(np.mean(predicted == truth))
    times = run.epochs["seconds"]
    print(
        f"Held-out accuracy {accuracy:.1%} ({int(np.sum(predicted == truth))}/{len(truth)}); "
        f"{np.mean(times):.2f} s per epoch, {np.sum(times):.1f} s in all",
        file=out,
    )

    counts = confusion(truth, predicted)
    wrong = np.flatnonzero(predicted != truth)
    plot(
        path,
        run.batches,
        -(-len(train_at) // args.batch_size),
        counts,
        images[test_at][wrong],
        truth[wrong],
        predicted[wrong],
        accuracy=accuracy,
        seed=args.seed,
    )
    print(f"Wrote {path}", file=out)
    return Result(args.epochs, accuracy, str(path), run, counts)


if __name__ == "__main__":
    main()
