"""The two training loops that the benchmark times in this process and in
child processes of another build of tovelix (`run.py --compare REV`): steps of
the demo's training (`mlp_train`) and one epoch of the digits demo's training
(`digits_epoch`).

A child runs this file as a script with one JSON argument and prints one line
of JSON (see main()). The build it runs is whatever `_tovelix` and `tovelix`
it imports: with PYTHONPATH pointing at another build's files, that build's.
So this file imports nothing else from bench/ but clocks.py (standard
library only) and uses only the part of tovelix that every compared build
has had (Note [What the trainer may call]).

Note [What the trainer may call]
~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~~
The same code times every build, so a change of speed is the build's alone.
It calls, and so needs in every build it is run against: from tovelix.demo
make_moons, loss_and_accuracy and learning_rate; from tovelix.digits
load_digits, split, batch_loss, SIZES, DEFAULT_BATCH and DEFAULT_LR;
tovelix.params.init; tovelix.optim.Adam (its step()); and MLP's zero_grad(),
step(lr) and parameters(), Node's backward() and data(). The starting point
of the performance work, 1405e65, has all of them. A new call here must be
checked against the oldest revision still compared.
"""

from __future__ import annotations

import json
import statistics
import sys
from typing import Any

import numpy as np
import numpy.typing as npt
from clocks import CLOCKS

DEMO_SIZES = [16, 16, 1]  # MLP(2, DEMO_SIZES), the demo's network
DEMO_SAMPLES = 100
SEED = 0  # of the initial weights (both loops), the split and the batch order (digits)


def demo_steps(
    steps: int, warmup: int = 2, samples: int = DEMO_SAMPLES, seed: int = SEED, clock: str = "cpu"
) -> dict[str, Any]:
    """`warmup` untimed steps of the demo's training, then `steps` timed ones,
    on the demo's learning-rate schedule over all of them: the loss, then
    backward(), then step(lr), which also sets the gradients back to 0. From
    the third step on backward() replays the order it found, as it does
    through most of a training run, so two warm-up steps take the first two
    out of the timing. Returns the seconds per timed step, the median of the
    timed steps' own seconds (which a burst of another process's work on a
    shared machine moves far less than the mean) and every loss."""
    from _tovelix import MLP
    from tovelix import demo, params

    now = CLOCKS[clock]
    points, labels = demo.make_moons(samples)
    net = MLP(2, DEMO_SIZES)
    params.init(net, seed)
    net.zero_grad()
    total = warmup + steps
    losses: list[float] = []

    def one(k: int) -> None:
        loss, _ = demo.loss_and_accuracy(net, points, labels)
        loss.backward()
        net.step(demo.learning_rate(k, total))
        losses.append(loss.data())

    for k in range(warmup):
        one(k)
    step_seconds: list[float] = []
    t0 = now()
    for k in range(warmup, total):
        start = now()
        one(k)
        step_seconds.append(now() - start)
    seconds = now() - t0
    return {
        "seconds_per_step": seconds / max(steps, 1),
        "median_step_seconds": statistics.median(step_seconds) if step_seconds else 0.0,
        "losses": losses,
    }


Images = npt.NDArray[np.float32]
Labels = npt.NDArray[np.int64]


def digits_training_set(seed: int = SEED) -> tuple[Images, Labels]:
    """The pictures and digits the digits demo trains on: the bundled data
    set less the share its split holds out."""
    from tovelix import digits

    images, labels = digits.load_digits()
    train_at, _ = digits.split(labels, seed=seed)
    return images[train_at], labels[train_at]


def write_digits_data(path: str, seed: int = SEED) -> None:
    """The training set of digits_training_set in an .npz file, which a
    child reads instead of loading the data set through scikit-learn (whose
    import takes longer than an epoch, and far longer under callgrind)."""
    images, labels = digits_training_set(seed)
    np.savez(path, images=images, labels=labels)


def digits_epoch(
    images: Images,
    labels: Labels,
    batches: int | None = None,
    seed: int = SEED,
    clock: str = "cpu",
) -> dict[str, Any]:
    """The first epoch of the digits demo's training (tovelix.digits.train
    without its progress output): MLP(64, digits.SIZES) with the initial
    weights of `seed`, Adam at the demo's learning rate, batches of the
    demo's size in the order its generator of `seed` shuffles them; each
    batch the loss (digits.batch_loss), backward() and the optimizer's step.
    Only the first `batches` batches if given. Returns the seconds of the
    epoch, of each batch, and every batch's loss."""
    from _tovelix import MLP
    from tovelix import digits, params
    from tovelix.optim import Adam

    now = CLOCKS[clock]
    net = MLP(64, digits.SIZES)
    params.init(net, seed)
    optimizer = Adam(net, lr=digits.DEFAULT_LR)
    size = digits.DEFAULT_BATCH
    order = np.random.default_rng(seed).permutation(len(images))
    count = -(-len(images) // size)
    if batches is not None:
        count = min(count, batches)
    times: list[float] = []
    losses: list[float] = []
    start = now()
    for b in range(count):
        t0 = now()
        chosen = order[b * size : (b + 1) * size]
        loss, _ = digits.batch_loss(net, images[chosen], labels[chosen])
        loss.backward()
        optimizer.step()
        times.append(now() - t0)
        losses.append(loss.data())
    return {"seconds": now() - start, "batch_seconds": times, "losses": losses}


def run(task: dict[str, Any]) -> dict[str, Any]:
    """What a child does: task["loop"] is "demo" (with the keyword arguments
    of demo_steps) or "digits" (those of digits_epoch but the data, which it
    loads, or reads from task["data"] if given, and "warmup": batches of a
    first, untimed epoch on its own network, so that the timed one does not
    pay for the first touch of its memory). Also reports which files the
    child imported tovelix from."""
    import _tovelix
    import tovelix

    args = {k: v for k, v in task.items() if k not in ("loop", "data")}
    if task["loop"] == "demo":
        result = demo_steps(**args)
    elif task["loop"] == "digits":
        if "data" in task:  # the training set as write_digits_data wrote it
            with np.load(task["data"]) as saved:
                images, labels = saved["images"], saved["labels"]
        else:
            images, labels = digits_training_set(args.get("seed", SEED))
        warmup = args.pop("warmup", 0)
        if warmup:
            digits_epoch(images, labels, warmup, args.get("seed", SEED), args.get("clock", "cpu"))
        result = digits_epoch(images, labels, **args)
    else:
        raise ValueError(f"unknown loop {task['loop']!r}")
    result["module"] = _tovelix.__file__
    result["package"] = tovelix.__file__
    return result


def main(argv: list[str]) -> int:
    if len(argv) != 1:
        print("usage: trainer.py JSON-TASK", file=sys.stderr)
        return 2
    print(json.dumps(run(json.loads(argv[0]))))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
