"""Benchmarks of the _tovelix extension against a pure-Python engine and a
hand-written C++ floor.

Run with `./run.sh bench` (full run, a few minutes) or `./run.sh bench --quick`
(smoke run, seconds). See bench/README.md for what the figures mean.

The machine may be shared and noisy, so every comparison is measured side by
side in one run: the contenders take turns within each repeat (the order
alternates between repeats) and each ratio is formed per repeat from the
paired measurements, then summarised as median and min-max over the repeats.

Every workload is one entry of WORKLOADS at the end of this file: its sizes
for a full and a quick run, the function that runs it and the one that turns
its results into rows of the summary table.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import gc
import json
import math
import os
import platform
import random
import subprocess
import sys
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, TextIO

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import common  # noqa: E402
import compare  # noqa: E402
import numpy as np  # noqa: E402
import numpy.typing as npt  # noqa: E402
import pyengine  # noqa: E402
import trainer  # noqa: E402
from common import fmt_spread, now, paired_ratios, spread  # noqa: E402
from tovelix._rectifier import LEAKY_SLOPE  # noqa: E402
from tovelix.demo import (  # noqa: E402
    ALPHA,
    Floats,
    Points,
    hinge,
    l2_penalty,
    learning_rate,
    loss_and_accuracy,
    make_moons,
    node_sum,
)

Config = dict[str, Any]
Results = dict[str, Any]
Row = dict[str, Any]
Log = Callable[[str], None]
# The two engines share one Python API but no classes: their nodes and
# networks are typed loosely.
AnyNode = Any
AnyModel = Any
# The samples of a training run: one float32 array each, or one list of
# Python floats each (a model wrapped in NodeInputs).
Samples = Any
# The labels of a training run: +1 or -1 per sample as the demo has them, or
# the index of the sample's class.
Classes = npt.NDArray[np.int64]
Labels = Floats | Classes
# A training loss: (model, samples, labels) -> (loss node, accuracy).
LossFunction = Callable[[AnyModel, Samples, Any], tuple[AnyNode, float]]


# --------------------------------------------------------------------------
# rows of the summary table

INFORMATION = "none (information)"


def figure_row(
    figure: str,
    unit: str,
    tovelix: list[float],
    baseline: list[float] | None = None,
    ratio: list[float] | None = None,
    target: str = INFORMATION,
    met: bool | None = None,
) -> Row:
    """One row: the spreads of tovelix's and the baseline's samples, of the
    paired ratios, the target in words and whether the median meets it."""
    return {
        "figure": figure,
        "tovelix": spread(tovelix) | {"unit": unit},
        "baseline": None if baseline is None else spread(baseline) | {"unit": unit},
        "ratio": None if ratio is None else spread(ratio),
        "target": target,
        "met": met,
    }


def check_row(figure: str, target: str, met: bool) -> Row:
    """A row without figures: whether a check holds (losses that must agree)."""
    return {
        "figure": figure,
        "tovelix": None,
        "baseline": None,
        "ratio": None,
        "target": target,
        "met": met,
    }


def speedup_row(
    figure: str,
    unit: str,
    baseline: list[float],
    tovelix: list[float],
    target: float,
    note: str = "",
) -> Row:
    """How many times tovelix beats the baseline; the target is a least ratio."""
    ratio = paired_ratios(baseline, tovelix)
    return figure_row(
        figure,
        unit,
        tovelix,
        baseline,
        ratio,
        f"ratio >= {target:g}{note}",
        spread(ratio)["median"] >= target,
    )


def at_most_row(
    figure: str, unit: str, tovelix: list[float], target: float, baseline: list[float] | None = None
) -> Row:
    """tovelix's own figure against an upper bound (with the baseline beside it, if given)."""
    ratio = None if baseline is None else paired_ratios(baseline, tovelix)
    return figure_row(
        figure,
        unit,
        tovelix,
        baseline,
        ratio,
        f"<= {target:g} {unit}",
        spread(tovelix)["median"] <= target,
    )


# --------------------------------------------------------------------------
# workload: ops — a graph of ~100k operations built with the operators

OPS_PER_ITER = 9  # nodes created by one iteration of build_ops


def build_ops(leaves: Sequence[AnyNode], iters: int) -> AnyNode:
    """A long running sum mixing products, sums, relu, powers, negation and a
    numeric operand. Creates exactly OPS_PER_ITER * iters nodes."""
    k = len(leaves)
    acc = leaves[0]
    for i in range(iters):
        x = leaves[i % k]
        y = leaves[(7 * i + 3) % k]
        r = (x * y + x).relu()  # 3 nodes
        q = y**2.0  # 1 node
        acc = acc + r  # 1 node
        acc = acc + (-q) * 0.5  # neg, constant, product, sum: 4 nodes
    return acc


def ops_round(leaves: Sequence[AnyNode], iters: int) -> tuple[float, float, float]:
    """Seconds to build the graph, to differentiate it and to drop it."""
    gc.collect()
    t0 = now()
    root = build_ops(leaves, iters)
    t1 = now()
    root.backward()
    t2 = now()
    del root
    t3 = now()
    return t1 - t0, t2 - t1, t3 - t2


def small_backward(leaves: Sequence[AnyNode], iters: int) -> float:
    """Seconds of backward() on a small ops graph built for the fourth time
    in a row, as a training loop builds its graph again on every step (from
    the fourth on, tovelix's pass finds its order planned as it was made)."""
    for _ in range(3):
        build_ops(leaves, iters).backward()
    root = build_ops(leaves, iters)
    t0 = now()
    root.backward()
    return now() - t0


def run_ops(config: Config, log: Log) -> Results:
    """Per engine, the series of ns per node of each phase, and of backward
    on a graph small enough for the core's L2 cache."""
    iters, repeats, small = config["iters"], config["repeats"], config["small_iters"]
    nodes = OPS_PER_ITER * iters
    log(f"ops: ~{nodes} nodes, and backward on {OPS_PER_ITER * small}, {repeats} repeats")
    import _tovelix

    rng = random.Random(1)
    values = [rng.uniform(0.5, 1.5) for _ in range(100)]
    engines = {"tovelix": _tovelix, "baseline_a": pyengine}
    leaves = {name: [mod.Node(v) for v in values] for name, mod in engines.items()}
    names = list(engines)
    for name in names:  # warm-up, not recorded
        ops_round(leaves[name], max(1, iters // 10))
    res: dict[str, dict[str, list[float]]] = {
        n: {"build": [], "backward": [], "teardown": [], "small_backward": []} for n in names
    }
    for r in range(repeats):
        order = names if r % 2 == 0 else names[::-1]
        for name in order:
            for phase, seconds in zip(res[name], ops_round(leaves[name], iters)):
                res[name][phase].append(seconds / nodes * 1e9)
        log(f"  ops repeat {r + 1}/{repeats}")
    # After the large graph, not between its rounds: a graph of another shape
    # in between would stop the large one from reusing its order.
    for r in range(repeats):
        for name in names if r % 2 == 0 else names[::-1]:
            seconds = small_backward(leaves[name], small)
            res[name]["small_backward"].append(seconds / (OPS_PER_ITER * small) * 1e9)
    return {"nodes": nodes, "small_nodes": OPS_PER_ITER * small, "ns_per_node": res}


def summarise_ops(results: Results) -> list[Row]:
    ns = results["ns_per_node"]
    t, a = ns["tovelix"], ns["baseline_a"]
    return [
        speedup_row(f"ops {phase}, A/tovelix", "ns/node", a[phase], t[phase], target)
        for phase, target in (("build", 2.5), ("backward", 20), ("teardown", 1.0))
    ] + [
        at_most_row(
            "ops backward, graph in L2", "ns/node", t["small_backward"], 15, a["small_backward"]
        )
    ]


# --------------------------------------------------------------------------
# the training workloads: mlp_train (the demo's training of MLP(2, [16, 16, 1])
# on the half-moons) and mlp_large (the same step for MLP(64, [64, 64, 10]) on
# ten classes)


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
    data_source=f"bench/run.py make_blobs (NumPy, seed {BLOBS_SEED})",
    loss=multiclass_loss_and_accuracy,
    loss_source="bench/run.py multiclass_loss_and_accuracy",
    floor_loss="multiclass_hinge",
)


def compile_floor(log: Log) -> tuple[Path, list[str]]:
    out_dir = ROOT / "build" / "bench"
    out_dir.mkdir(parents=True, exist_ok=True)
    exe = out_dir / "floor"
    src = HERE / "floor.cpp"
    cmd = ["g++", "-O2", "-ffp-contract=off", "-std=c++17", "-o", str(exe), str(src)]
    if not exe.exists() or exe.stat().st_mtime < src.stat().st_mtime:
        log("  compiling " + " ".join(cmd[:-3]) + " bench/floor.cpp")
        subprocess.run(cmd, check=True)
    return exe, cmd


def floor_rates(steps: int) -> list[float]:
    """The learning rates of the floor's run: an untimed warm-up step, then
    `steps` timed ones, on the demo's schedule over that run."""
    return [learning_rate(k, steps + 1) for k in range(steps + 1)]


def write_floor_data(
    path: str | Path,
    task: TrainingTask,
    points: Points,
    labels: Labels,
    rates: Sequence[float],
    weights: Sequence[float] | None = None,
) -> None:
    """The floor's input: the network's sizes and loss, the samples, the
    rectifier's slope, the weight of the L2 term, the learning rate of every
    step and optionally the initial parameters (in the order of the
    extension's parameters())."""
    with open(path, "w") as f:
        f.write(f"sizes {len(task.sizes)}\n" + " ".join(map(str, task.sizes)) + "\n")
        f.write(f"loss {task.floor_loss}\n")
        f.write(f"samples {len(points)}\n")
        for x, y in zip(points.tolist(), labels.tolist()):
            f.write(" ".join(map(repr, [*x, y])) + "\n")
        f.write(f"slope {LEAKY_SLOPE!r}\nalpha {ALPHA!r}\n")
        f.write(f"rates {len(rates)}\n" + " ".join(map(repr, rates)) + "\n")
        if weights is not None:
            f.write(f"weights {len(weights)}\n" + " ".join(map(repr, weights)) + "\n")


def run_floor(exe: Path, data_file: str | Path) -> tuple[float, float, float]:
    """Seconds per timed step, the loss of the first and of the last step."""
    out = subprocess.run(
        [str(exe), str(data_file)], check=True, capture_output=True, text=True
    ).stdout
    vals = dict(line.split() for line in out.splitlines() if line.strip())
    per_step = float(vals[f"{common.clock()}_ns_per_step"]) * 1e-9
    return per_step, float(vals["loss_first"]), float(vals["loss_last"])


# PyTorch's contenders (--torch-python PATH): bench/torch_worker.py in a child
# process of an interpreter that has PyTorch, the same training from the same
# initial weights, as 0-d tensors ("torch_scalar") or as matrices over the
# whole batch ("torch_batched").
TORCH_FORMS = {"torch_scalar": "scalar", "torch_batched": "batched"}
TORCH_NAMES = {"torch_scalar": "torch 0-d", "torch_batched": "torch batched"}
# Float32 in another order of summation: the losses agree to about 1e-6 at
# the start and drift apart slowly over a run.
TORCH_AGREEMENT = 1e-3


def check_torch_python(python: str) -> str:
    """The version of PyTorch that `python` imports; SystemExit if it has none."""
    out = subprocess.run(
        [python, "-c", "import torch; print(torch.__version__)"],
        capture_output=True,
        text=True,
        check=False,
    )
    if out.returncode != 0:
        raise SystemExit(
            f"run.py: --torch-python {python} cannot import torch: {out.stderr[-500:]}"
        )
    return out.stdout.strip()


def write_torch_data(
    workload: str, name: str, task: TrainingTask, points: Points, labels: Labels, steps: int
) -> Path:
    """The torch child's input: the network, the samples and labels, initial
    weights of a new network of the extension (in its parameters() order),
    the rectifier's slope, ALPHA and the rates of a warm-up step and `steps`
    timed ones, as the floor has them."""
    import _tovelix as tvx
    from tovelix import params

    path = ROOT / "build" / "bench" / f"{workload}_{name}.json"
    data = {
        "sizes": list(task.sizes),
        "points": points.tolist(),
        "labels": labels.tolist(),
        "weights": params.values(task.model(tvx)).tolist(),
        "slope": LEAKY_SLOPE,
        "alpha": ALPHA,
        "rates": floor_rates(steps),
    }
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(json.dumps(data))
    return path


def run_torch(python: str, data_file: Path, name: str) -> tuple[float, list[float]]:
    """Seconds per timed step and the loss of every step of one torch child."""
    out = subprocess.run(
        [python, str(HERE / "torch_worker.py"), str(data_file), TORCH_FORMS[name], common.clock()],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    result = json.loads(out.strip().splitlines()[-1])
    return result["seconds_per_step"], result["losses"]


def tovelix_reference(
    task: TrainingTask, data_file: Path, rows: Samples, labels: Labels
) -> list[float]:
    """The losses of the extension's training from a torch child's data
    file: its initial weights, its learning rates."""
    import _tovelix as tvx
    from tovelix import params

    data = json.loads(data_file.read_text())
    model = task.model(tvx)
    params.load(model, data["weights"])
    run = Training(model, rows, labels, len(data["rates"]), task.loss)
    return [run.step()[0] for _ in data["rates"]]


def relative_difference(a: Sequence[float], b: Sequence[float]) -> float:
    """The largest |x - y| / |y| over two series of losses of the same length."""
    return max(abs(x - y) / max(abs(y), 1e-30) for x, y in zip(a, b, strict=True))


def run_training(workload: str, task: TrainingTask, config: Config, log: Log) -> Results:
    """Times the contenders named in config["steps"]: tovelix_array (a float32
    array per sample), tovelix_nodes (a list of new nodes per sample),
    baseline_a (the same in the pure-Python engine) and baseline_b (the
    floor), each with its own number of steps per repeat."""
    samples, repeats, steps = config["samples"], config["repeats"], config["steps"]
    torch_python = config.get("torch_python")
    torch_steps: dict[str, int] = config["torch_steps"] if torch_python else {}
    log(f"{workload}: {task.network}, {samples} samples, {repeats} repeats")
    import _tovelix as tvx

    points, labels = task.data(samples)
    rows = list(points)  # one float32 array per sample
    floats = points.tolist()  # the same samples as Python floats
    forms: dict[str, Callable[[], tuple[AnyModel, Samples]]] = {
        "tovelix_array": lambda: (task.model(tvx), rows),
        "tovelix_nodes": lambda: (NodeInputs(task.model(tvx), tvx.Node), floats),
        "baseline_a": lambda: (NodeInputs(task.model(pyengine), pyengine.Node), floats),
    }
    contenders = {
        name: Training(*forms[name](), labels, 1 + repeats * k, task.loss)
        for name, k in steps.items()
        if name != "baseline_b"
    }
    data_file = ROOT / "build" / "bench" / f"{workload}.txt"
    exe, cmd = compile_floor(log)
    write_floor_data(data_file, task, points, labels, floor_rates(steps["baseline_b"]))

    torch_files = {
        name: write_torch_data(workload, name, task, points, labels, k)
        for name, k in torch_steps.items()
    }
    names = list(contenders) + ["baseline_b"] + list(torch_steps)
    torch_losses: dict[str, list[float]] = {}
    first = {name: run.step() for name, run in contenders.items()}  # warm-up
    last: dict[str, tuple[float, float]] = {}
    times: dict[str, list[float]] = {n: [] for n in names}
    floor_losses = (math.nan, math.nan)
    for r in range(repeats):
        order = names if r % 2 == 0 else names[::-1]
        for name in order:
            if name == "baseline_b":
                per_step, loss_first, loss_last = run_floor(exe, data_file)
                floor_losses = (loss_first, loss_last)
                times[name].append(per_step)
                continue
            if name in torch_files:
                assert torch_python is not None
                per_step, torch_losses[name] = run_torch(torch_python, torch_files[name], name)
                times[name].append(per_step)
                continue
            run = contenders[name]
            gc.collect()
            k = steps[name]
            t0 = now()
            for _ in range(k):
                last[name] = run.step()
            times[name].append((now() - t0) / k)
        log(f"  {workload} repeat {r + 1}/{repeats}")
    training_report = {
        name: {
            "loss_first": first[name][0],
            "loss_last": last[name][0],
            "accuracy_last": last[name][1],
        }
        for name in contenders
    }
    training_report["baseline_b"] = {"loss_first": floor_losses[0], "loss_last": floor_losses[1]}
    torch_report = {}
    if torch_steps:
        assert torch_python is not None
        torch_report = {
            "python": torch_python,
            "steps_per_repeat": torch_steps,
            "losses": torch_losses,
            "tovelix_losses": {
                name: tovelix_reference(task, torch_files[name], rows, labels)
                for name in torch_steps
            },
        }
    return {
        "samples": samples,
        "network": task.network,
        "data": task.data_source,
        "loss": task.loss_source,
        "alpha": ALPHA,
        "learning_rate": "tovelix.demo.learning_rate over each contender's run",
        "steps_per_repeat": steps,
        "floor_compile": " ".join(cmd[:-3]) + " bench/floor.cpp",
        "seconds_per_step": times,
        "training": training_report,
    } | ({"torch": torch_report} if torch_report else {})


def training_rows(
    workload: str, results: Results, target: float | None = None, note: str = ""
) -> list[Row]:
    """Per tovelix input form: A/tovelix (against the target, if any) and
    tovelix/B, how far above the floor."""
    s = results["seconds_per_step"]
    forms = [form for form in ("tovelix_array", "tovelix_nodes") if form in s]
    rows = []
    for form in forms:
        figure = f"{workload} {form.split('_')[1]} call, A/tovelix"
        if target is None:
            ratio = paired_ratios(s["baseline_a"], s[form])
            rows.append(figure_row(figure, "s/step", s[form], s["baseline_a"], ratio))
        else:
            rows.append(speedup_row(figure, "s/step", s["baseline_a"], s[form], target, note))
    for form in forms:
        rows.append(
            figure_row(
                f"{workload} {form.split('_')[1]} call, tovelix/B (slowdown vs floor)",
                "s/step",
                s[form],
                s["baseline_b"],
                paired_ratios(s[form], s["baseline_b"]),
            )
        )
    return rows + torch_rows(workload, results)


def torch_rows(workload: str, results: Results) -> list[Row]:
    """PyTorch's time per step over the extension's (array call), and whether
    its losses agree with the extension's from the same weights and rates."""
    if "torch" not in results:
        return []
    s, torch = results["seconds_per_step"], results["torch"]
    rows = [
        figure_row(
            f"{workload}, {TORCH_NAMES[name]}/tovelix",
            "s/step",
            s["tovelix_array"],
            s[name],
            paired_ratios(s[name], s["tovelix_array"]),
        )
        for name in torch["losses"]
    ]
    for name, losses in torch["losses"].items():
        difference = relative_difference(losses, torch["tovelix_losses"][name])
        rows.append(
            check_row(
                f"{workload}, {TORCH_NAMES[name]} losses vs tovelix's over"
                f" {len(losses)} steps: differ by {difference:.2g} at most",
                f"relative difference <= {TORCH_AGREEMENT:g}",
                difference <= TORCH_AGREEMENT,
            )
        )
    return rows


def run_mlp_train(config: Config, log: Log) -> Results:
    return run_training("mlp_train", MLP_TRAIN, config, log)


def summarise_mlp_train(results: Results) -> list[Row]:
    return training_rows("mlp_train", results, 30, " (aim 50)")


def run_mlp_large(config: Config, log: Log) -> Results:
    """The demo's training step for a larger network: MLP(64, [64, 64, 10])
    on 100 samples of 64 features in 10 classes (make_blobs, from NumPy with
    a fixed seed), about 1.8 million nodes per step, nearly all of them built
    by the native network calls. The loss is the multiclass hinge loss (the
    mean over every sample and wrong class k of max(0, s_k - s_t + 1), t the
    right class) plus the demo's L2 term (multiclass_loss_and_accuracy); the
    learning rate follows the demo's schedule. tovelix takes an array per
    sample; baseline A, whose steps take seconds, runs fewer steps. No target:
    the ratios are for information."""
    return run_training("mlp_large", MLP_LARGE, config, log)


def summarise_mlp_large(results: Results) -> list[Row]:
    return training_rows("mlp_large", results)


# --------------------------------------------------------------------------
# workload: digits_epoch — one epoch of the digits demo's training


def run_digits_epoch(config: Config, log: Log) -> Results:
    """Per repeat, one epoch of the digits demo's training from the same
    initial weights (bench/trainer.py digits_epoch), the first `batches`
    batches of it if that is not None: the seconds of the epoch, of every
    batch, and the losses, which must be the same in every repeat."""
    from tovelix import digits

    batches, repeats = config["batches"], config["repeats"]
    images, labels = trainer.digits_training_set()
    per_epoch = -(-len(images) // digits.DEFAULT_BATCH)
    count = per_epoch if batches is None else min(batches, per_epoch)
    log(
        f"digits_epoch: MLP(64, {digits.SIZES}), {count} batches of {digits.DEFAULT_BATCH} "
        f"of {len(images)} pictures, {repeats} repeats"
    )
    trainer.digits_epoch(images, labels, config["warmup"])  # untimed
    seconds: list[float] = []
    batch_ms: list[float] = []
    losses: list[list[float]] = []
    for r in range(repeats):
        gc.collect()
        one = trainer.digits_epoch(images, labels, batches, clock=common.clock())
        seconds.append(one["seconds"])
        batch_ms.extend(t * 1e3 for t in one["batch_seconds"])
        losses.append(one["losses"])
        log(f"  digits_epoch repeat {r + 1}/{repeats}")
    return {
        "network": f"MLP(64, {digits.SIZES})",
        "optimizer": f"tovelix.optim.Adam, lr {digits.DEFAULT_LR}",
        "pictures": len(images),
        "batch_size": digits.DEFAULT_BATCH,
        "batches": count,
        "seed": trainer.SEED,
        "seconds_per_epoch": seconds,
        "ms_per_batch": batch_ms,
        "losses": losses[0],
        "loss_last": losses[0][-1],
        "repeats_agree": all(run == losses[0] for run in losses),
    }


def summarise_digits_epoch(results: Results) -> list[Row]:
    batches = results["batches"]
    rows = [
        figure_row(
            f"digits_epoch, {batches} batches of {results['batch_size']}",
            "s/epoch",
            results["seconds_per_epoch"],
        ),
        figure_row(
            "digits_epoch, one batch (every batch of every repeat)",
            "ms/batch",
            results["ms_per_batch"],
        ),
    ]
    if not results["repeats_agree"]:
        rows.append(check_row("digits_epoch, losses of every repeat", "identical", False))
    return rows


# --------------------------------------------------------------------------
# workload: backward — a figure for each way backward() takes through a graph
# (see the head of src/node_backward.cpp): the tree walk, the full search with
# nodes finished on the way down, the replay of the last order and the order
# planned as the graph is made


def neuron_chain(n: int, held: bool) -> tuple[AnyNode, list[AnyNode]]:
    """The chain bias + w0*x0 + ... of Neuron(n, nonlin=False), 2n new nodes,
    and what must stay alive with it. It is a tree below its result, unless
    `held`: then its first input is a computed node that a Python variable
    holds, so that the check for a tree walks the whole chain before it
    finds that node at the bottom, and the chain is searched."""
    import _tovelix as tvx

    xs = [tvx.Node(0.5 + 0.125 * (i % 8)) for i in range(n)]
    if held:
        xs[0] = xs[0] * 2.0
    return tvx.Neuron(n, False)(xs), xs


RECURRENCE_NODES_PER_STEP = 8  # nodes created by one step of recurrence


def recurrence(steps: int) -> AnyNode:
    """A scalar recurrent unit run over a sequence, with a loss at every step:
    h = relu(w*h + u*x), loss += (h - y)**2 with y the next value. Every state
    feeds both the next step and the loss, so the graph is one long chain that
    is not a tree. Creates RECURRENCE_NODES_PER_STEP nodes per step."""
    import _tovelix as tvx

    w, u = tvx.Node(0.5), tvx.Node(0.25)
    xs = [tvx.Node(math.sin(0.01 * t)) for t in range(steps + 1)]
    h = loss = tvx.Node(0.0)
    for x, y in zip(xs, xs[1:]):
        h = (w * h + u * x).relu()
        loss = loss + (h - y) ** 2.0
    return loss


def record_another_shape() -> AnyNode:
    """Has backward() record the order of a small graph of another shape (a
    product used twice, differentiated twice), so that the next graph of the
    demo's shape is searched in full instead of replayed; and returns a node
    made after that, to be held while the demo's graph is made: the graph's
    nodes then come one place later than they were made before, so that its
    order is not planned either."""
    import _tovelix as tvx

    u = tvx.Node(1.0) * tvx.Node(2.0)
    twice = u + u
    twice.backward()
    twice.backward()
    return tvx.Node(1.0) * tvx.Node(2.0)


def timed_backward(root: AnyNode) -> float:
    """Seconds of one backward() on root, with the collector held off."""
    gc.disable()
    try:
        t0 = now()
        root.backward()
        return now() - t0
    finally:
        gc.enable()


def demo_backward(model: AnyModel, points: Points, labels: Floats, way: str) -> float:
    """Seconds of backward() on the demo's loss, taking one of three ways:
    "planned" (its graph built for the fourth time in a row, as every
    training step from the fourth on builds it, so that its order was
    planned and checked as it was made), "replayed" (built for the third
    time, a node made just before it, which puts its nodes one place off
    the plan: the recorded order is replayed) or "searched" (built after a
    graph of another shape was recorded, and one place off the plan)."""
    import _tovelix as tvx

    if way == "searched":
        held = record_another_shape()
    else:
        for _ in range(3 if way == "planned" else 2):
            loss_and_accuracy(model, points, labels)[0].backward()
        held = tvx.Node(1.0) * tvx.Node(2.0) if way == "replayed" else None
    seconds = timed_backward(loss_and_accuracy(model, points, labels)[0])
    del held
    return seconds


BACKWARD_CASES = (
    "tree",
    "held",
    "recurrence",
    "network",
    "demo_planned",
    "demo_replayed",
    "demo_searched",
)


def run_backward(config: Config, log: Log) -> Results:
    """Per case, the series of one backward() each repeat on a graph built
    for it (untimed): ns per node for the chains and the recurrence, ms per
    pass for the network's graph, µs per pass (the sum of `passes` passes,
    each on a new graph, divided by their number) for the demo's. The cases
    take turns within each repeat, in alternating order."""
    n, steps, repeats, passes = config["n"], config["steps"], config["repeats"], config["passes"]
    import _tovelix as tvx

    log(
        f"backward: chains of {2 * n} nodes, a recurrence of "
        f"{RECURRENCE_NODES_PER_STEP * steps} nodes, {MLP_LARGE.network} on "
        f"{config['samples']} samples, the demo's graph; {repeats} repeats"
    )
    demo_model = MLP_TRAIN.model(tvx)
    demo_data = MLP_TRAIN.data(config["demo_samples"])
    large_model = MLP_LARGE.model(tvx)
    large_data = MLP_LARGE.data(config["samples"])

    def chain(held: bool) -> float:
        out, _ = neuron_chain(n, held)
        seconds = timed_backward(out)
        del out
        common.flush_static_results()  # the neuron's static result holds the chain
        return seconds / (2 * n) * 1e9

    cases: dict[str, Callable[[], float]] = {
        "tree": lambda: chain(False),
        "held": lambda: chain(True),
        "recurrence": lambda: (
            timed_backward(recurrence(steps)) / (RECURRENCE_NODES_PER_STEP * steps) * 1e9
        ),
        "network": lambda: timed_backward(MLP_LARGE.loss(large_model, *large_data)[0]) * 1e3,
        **{
            f"demo_{way}": (
                lambda way=way: (
                    sum(demo_backward(demo_model, *demo_data, way) for _ in range(passes))
                    / passes
                    * 1e6
                )
            )
            for way in ("planned", "replayed", "searched")
        },
    }
    res: dict[str, list[float]] = {case: [] for case in BACKWARD_CASES}
    for r in range(repeats):
        for case in BACKWARD_CASES if r % 2 == 0 else BACKWARD_CASES[::-1]:
            res[case].append(cases[case]())
        log(f"  backward repeat {r + 1}/{repeats}")
    return {
        "chain_nodes": 2 * n,
        "recurrence_nodes": RECURRENCE_NODES_PER_STEP * steps,
        "network": MLP_LARGE.network,
        "samples": config["samples"],
        "demo_samples": config["demo_samples"],
        "figures": res,
    }


def summarise_backward(results: Results) -> list[Row]:
    """Each way with its figure; beside the tree walk and the replay, the
    search of the same graph, and how many times slower it is."""
    f = results["figures"]
    chain = f"{results['chain_nodes']:,}-node chain"
    return [
        speedup_row(
            f"backward tree walk, {chain}; search/tree when held at its bottom",
            "ns/node",
            f["held"],
            f["tree"],
            1.2,
        ),
        figure_row(
            "backward search, nodes finished on the way down:"
            f" recurrence of {results['recurrence_nodes']:,} nodes",
            "ns/node",
            f["recurrence"],
        ),
        figure_row(
            f"backward search, {results['network']} graph on {results['samples']} samples",
            "ms/pass",
            f["network"],
        ),
        speedup_row(
            "backward replay, demo graph; search/replay",
            "µs/pass",
            f["demo_searched"],
            f["demo_replayed"],
            1.3,
        ),
        speedup_row(
            "backward of a planned order, demo graph; search/planned",
            "µs/pass",
            f["demo_searched"],
            f["demo_planned"],
            1.3,
        ),
    ]


# --------------------------------------------------------------------------
# workloads run in a fresh process: deep_chain and memory


def in_fresh_process(workload: str, **kwargs: Any) -> dict[str, Any]:
    """The result of the workload's worker, run with kwargs in a new interpreter."""
    out = subprocess.run(
        [
            sys.executable,
            str(Path(__file__).resolve()),
            "--clock",
            common.clock(),
            "--worker",
            workload,
            json.dumps(kwargs),
        ],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


DEEP_CHAIN_PHASES = ("build", "backward", "teardown")


def worker_deep_chain(n: int) -> dict[str, float]:
    """Build, differentiate and drop the chain twice in one fresh process: the
    first round also pays for the process's first touch of that much memory
    (page faults), the second reuses memory the process already has."""
    import _tovelix as tvx

    rng = random.Random(2)
    xs = [tvx.Node(rng.uniform(-1.0, 1.0)) for _ in range(n)]
    neuron = tvx.Neuron(n, False)
    nodes = 2 * n
    result: dict[str, float] = {"nodes": nodes}
    for prefix in ("", "warm_"):
        gc.collect()
        gc.disable()
        t0 = now()
        out = neuron(xs)
        t1 = now()
        out.backward()
        t2 = now()
        del out
        common.flush_static_results(collect=False)  # the neuron's static result held the chain
        t3 = now()
        gc.enable()
        for phase, seconds in zip(DEEP_CHAIN_PHASES, (t1 - t0, t2 - t1, t3 - t2)):
            result[prefix + phase] = seconds / nodes * 1e9
    return result


def run_deep_chain(config: Config, log: Log) -> Results:
    n, repeats = config["n"], config["repeats"]
    log(f"deep_chain: {2 * n} nodes, {repeats} fresh processes")
    res: dict[str, list[float]] = {
        prefix + phase: [] for prefix in ("", "warm_") for phase in DEEP_CHAIN_PHASES
    }
    for r in range(repeats):
        one = in_fresh_process("deep_chain", n=n)
        for k in res:
            res[k].append(one[k])
        log(f"  deep_chain run {r + 1}/{repeats}")
    return {"nodes": 2 * n, "ns_per_node": res}


def summarise_deep_chain(results: Results) -> list[Row]:
    ns = results["ns_per_node"]
    return [
        at_most_row("deep_chain build", "ns/node", ns["build"], 40),
        at_most_row("deep_chain backward", "ns/node", ns["backward"], 25),
        figure_row("deep_chain teardown", "ns/node", ns["teardown"]),
    ] + [
        figure_row(f"deep_chain {phase}, 2nd round", "ns/node", ns["warm_" + phase])
        for phase in DEEP_CHAIN_PHASES
    ]


def worker_memory(engine: str, n: int) -> dict[str, float]:
    """Resident memory of the call of Neuron(n, False) on n existing leaves
    (2n new nodes), and of everything from before the leaves to after the
    call: n leaves made in Python, n weights and a bias made by the Neuron,
    the 2n nodes of the call."""
    mod: Any = pyengine
    if engine == "tovelix":
        import _tovelix as mod
    gc.collect()
    start = common.rss_bytes()
    xs = [mod.Node(0.5) for _ in range(n)]
    neuron = mod.Neuron(n, False)
    gc.collect()
    before = common.rss_bytes()
    out = neuron(xs)
    gc.collect()
    after = common.rss_bytes()
    nodes = 2 * n
    every = 4 * n + 1
    assert out is not None
    return {
        "nodes": nodes,
        "rss_start": start,
        "rss_before": before,
        "rss_after": after,
        "bytes_per_node": (after - before) / nodes,
        "nodes_overall": every,
        "bytes_per_node_overall": (after - start) / every,
    }


def run_memory(config: Config, log: Log) -> Results:
    n, repeats = config["n"], config["repeats"]
    log(f"memory: {2 * n} nodes, {repeats} fresh processes per engine")
    res: dict[str, list[float]] = {"tovelix": [], "baseline_a": []}
    overall: dict[str, list[float]] = {"tovelix": [], "baseline_a": []}
    for r in range(repeats):
        order = ["tovelix", "baseline_a"] if r % 2 == 0 else ["baseline_a", "tovelix"]
        for name in order:
            engine = "tovelix" if name == "tovelix" else "python"
            one = in_fresh_process("memory", engine=engine, n=n)
            res[name].append(one["bytes_per_node"])
            overall[name].append(one["bytes_per_node_overall"])
        log(f"  memory run {r + 1}/{repeats}")
    return {
        "nodes": 2 * n,
        "bytes_per_node": res,
        "nodes_overall": 4 * n + 1,
        "bytes_per_node_overall": overall,
    }


def summarise_memory(results: Results) -> list[Row]:
    b = results["bytes_per_node"]
    rows = [at_most_row("memory, A/tovelix", "B/node", b["tovelix"], 128, baseline=b["baseline_a"])]
    if "bytes_per_node_overall" in results:
        o = results["bytes_per_node_overall"]
        rows.append(
            at_most_row(
                "memory overall, leaves included, A/tovelix",
                "B/node",
                o["tovelix"],
                64,
                baseline=o["baseline_a"],
            )
        )
    return rows


# --------------------------------------------------------------------------
# workload run in a fresh process: released_free


def worker_released_free(n: int) -> dict[str, float]:
    """n products of one node, each with its operands released by
    clear_prev, then dropped together: the time to drop them, per product.
    Each released product is on its shared operand's list of watchers until
    it dies (Note [Released operands] in src/node.cpp)."""
    import _tovelix as tvx

    x = tvx.Node(1.0)
    products = [x * 2.0 for _ in range(n)]
    for product in products:
        product.clear_prev()
    gc.collect()
    gc.disable()
    t0 = now()
    del products
    t1 = now()
    gc.enable()
    return {"nodes": n, "teardown": (t1 - t0) / n * 1e9}


def run_released_free(config: Config, log: Log) -> Results:
    sizes = {"large": config["n"], "small": config["n"] // 10}
    repeats = config["repeats"]
    log(f"released_free: {sizes['large']} and {sizes['small']} products, {repeats} rounds")
    res: dict[str, list[float]] = {"large": [], "small": []}
    for r in range(repeats):
        for name in ("large", "small") if r % 2 == 0 else ("small", "large"):
            one = in_fresh_process("released_free", n=sizes[name])
            res[name].append(one["teardown"])
        log(f"  released_free round {r + 1}/{repeats}")
    return {"nodes": sizes, "ns_per_node": res}


def summarise_released_free(results: Results) -> list[Row]:
    ns = results["ns_per_node"]
    # Linear in the number of products: ten times as many cost about as much each.
    growth = [large / small for large, small in zip(ns["large"], ns["small"])]
    return [
        at_most_row("released_free teardown", "ns/node", ns["large"], 1000),
        at_most_row("released_free teardown, 10x nodes per node", "x", growth, 2),
    ]


# --------------------------------------------------------------------------
# the workloads


@dataclass(frozen=True)
class Workload:
    """One benchmark: its sizes, how to run it and how to summarise it."""

    full: Config  # the sizes of a full run
    quick: Config  # the sizes of a quick run (seconds)
    run: Callable[[Config, Log], Results]
    summarise: Callable[[Results], list[Row]]
    # The part a fresh process runs (`run.py --worker NAME JSON-ARGUMENTS`), if any.
    worker: Callable[..., dict[str, Any]] | None = None


WORKLOADS: dict[str, Workload] = {
    "ops": Workload(
        # 13,500 nodes for the small graph: 540 KB of nodes and 216 KB of
        # order and record, within a core's 1 MiB of L2.
        full={"iters": 11112, "small_iters": 1500, "repeats": 15},
        quick={"iters": 1112, "small_iters": 150, "repeats": 3},
        run=run_ops,
        summarise=summarise_ops,
    ),
    "mlp_train": Workload(
        full={
            "samples": 100,
            "repeats": 15,
            "steps": {
                "tovelix_array": 10,
                "tovelix_nodes": 10,
                "baseline_a": 2,
                "baseline_b": 2000,
            },
            # run only with --torch-python
            "torch_steps": {"torch_scalar": 1, "torch_batched": 200},
        },
        quick={
            "samples": 20,
            "repeats": 2,
            "steps": {"tovelix_array": 1, "tovelix_nodes": 1, "baseline_a": 1, "baseline_b": 50},
            "torch_steps": {"torch_scalar": 1, "torch_batched": 5},
        },
        run=run_mlp_train,
        summarise=summarise_mlp_train,
    ),
    "digits_epoch": Workload(
        # A whole epoch: 45 batches of 32 of the 1,438 training pictures.
        full={"batches": None, "warmup": 3, "repeats": 7},
        quick={"batches": 3, "warmup": 1, "repeats": 2},
        run=run_digits_epoch,
        summarise=summarise_digits_epoch,
    ),
    "mlp_large": Workload(
        full={
            "samples": 100,
            "repeats": 5,
            "steps": {"tovelix_array": 5, "baseline_a": 1, "baseline_b": 100},
        },
        quick={
            "samples": 4,
            "repeats": 2,
            "steps": {"tovelix_array": 1, "baseline_a": 1, "baseline_b": 5},
        },
        run=run_mlp_large,
        summarise=summarise_mlp_large,
    ),
    "backward": Workload(
        # Chains and a recurrence of about 2M and 1.6M nodes and the network
        # graph of mlp_large (1.8M): all beyond the orders the scratch space
        # keeps (see release_if_large in src/node_backward.cpp), as a long
        # pass leaves the caches far behind.
        full={
            "n": 1_000_000,
            "steps": 200_000,
            "samples": 100,
            "demo_samples": 100,
            "passes": 10,
            "repeats": 7,
        },
        quick={
            "n": 20_000,
            "steps": 2_000,
            "samples": 2,
            "demo_samples": 10,
            "passes": 1,
            "repeats": 1,
        },
        run=run_backward,
        summarise=summarise_backward,
    ),
    "deep_chain": Workload(
        full={"n": 1_000_000, "repeats": 7},
        quick={"n": 50_000, "repeats": 1},
        run=run_deep_chain,
        summarise=summarise_deep_chain,
        worker=worker_deep_chain,
    ),
    "memory": Workload(
        full={"n": 500_000, "repeats": 3},
        quick={"n": 50_000, "repeats": 1},
        run=run_memory,
        summarise=summarise_memory,
        worker=worker_memory,
    ),
    "released_free": Workload(
        full={"n": 1_000_000, "repeats": 3},
        quick={"n": 20_000, "repeats": 1},
        run=run_released_free,
        summarise=summarise_released_free,
        worker=worker_released_free,
    ),
}


# --------------------------------------------------------------------------
# --compare REV: the training workloads in REV's build beside this tree's


@dataclass(frozen=True)
class Compared:
    """How a workload runs in bench/trainer.py when builds are compared: its
    loop, what a step is called, the result's time that is compared, the
    unit of that time, and the task of `k` steps with no warm-up (callgrind)."""

    loop: str
    step: str
    seconds: str
    unit: str
    steps_only: Callable[[int], dict[str, int]]


COMPARED = {
    # A step's time is the median of a process's steps: the machines this
    # runs on are shared, and a burst of another process's work moves the
    # mean of 20 steps by up to half.
    "mlp_train": Compared(
        "demo", "step", "median_step_seconds", "s/step", lambda k: {"steps": k, "warmup": 0}
    ),
    "digits_epoch": Compared("digits", "batch", "seconds", "s/epoch", lambda k: {"batches": k}),
}
COMPARE_CONFIG: dict[str, Config] = {
    "full": {
        "rounds": 5,
        "mlp_train": {"steps": 20, "warmup": 2},
        "digits_epoch": {"batches": None, "warmup": 3},
        # Steps (batches) of the two callgrind runs per build: the figure is
        # the difference of their instructions over the difference of steps.
        "callgrind": {"mlp_train": [2, 12], "digits_epoch": [1, 4]},
    },
    "quick": {
        "rounds": 1,
        "mlp_train": {"steps": 2, "warmup": 2},
        "digits_epoch": {"batches": 2, "warmup": 1},
        "callgrind": {"mlp_train": [2, 3], "digits_epoch": [1, 2]},
    },
}
BUILDS = ("rev", "this")
# The digits' training set, for the children (trainer.write_digits_data).
DIGITS_DATA = ROOT / "build" / "bench" / "digits_train.npz"


def compare_task(workload: str, config: Config, steps: int | None = None) -> dict[str, Any]:
    """The trainer's task of a workload: its steps (batches) from the
    compare configuration, or `steps` of them with no warm-up (callgrind)."""
    compared = COMPARED[workload]
    task: dict[str, Any] = {"loop": compared.loop, "clock": common.clock()}
    if workload == "digits_epoch":
        task["data"] = str(DIGITS_DATA)
    sizes = dict(config[workload]) if steps is None else compared.steps_only(steps)
    return task | sizes


def run_compare(
    rev: str,
    sites: dict[str, Path | None],
    workloads: Sequence[str],
    config: Config,
    log: Log,
    callgrind: bool = False,
) -> Results:
    """Per round and workload, one fresh child per build (sites["rev"],
    sites["this"]; None is the environment's own), in alternating order;
    their times and losses. With callgrind, the instructions per step of
    each build, from two runs of different lengths."""
    rounds = config["rounds"]
    log(
        f"compare: {', '.join(workloads)} in {rev}'s build and this tree's, {rounds} rounds, "
        "one fresh process per build and round, in alternating order"
    )
    times = {w: {b: [] for b in BUILDS} for w in workloads}
    losses: dict[str, dict[str, list[list[float]]]] = {
        w: {b: [] for b in BUILDS} for w in workloads
    }
    modules: dict[str, str] = {}
    if "digits_epoch" in workloads:
        DIGITS_DATA.parent.mkdir(parents=True, exist_ok=True)
        trainer.write_digits_data(str(DIGITS_DATA))
    for r in range(rounds):
        for w in workloads:
            for build in BUILDS if r % 2 == 0 else BUILDS[::-1]:
                one = compare.child(compare_task(w, config), sites[build])
                times[w][build].append(one[COMPARED[w].seconds])
                losses[w][build].append(one["losses"])
                modules[build] = one["module"]
        log(f"  compare round {r + 1}/{rounds}")
    results: Results = {
        "revision": rev,
        "sites": {b: None if site is None else str(site) for b, site in sites.items()},
        "modules": modules,
        "tasks": {w: compare_task(w, config) for w in workloads},
        "seconds": times,
        "losses": {w: {b: runs[0] for b, runs in losses[w].items()} for w in workloads},
        "losses_agree": {
            w: all(run == losses[w]["this"][0] for b in BUILDS for run in losses[w][b])
            for w in workloads
        },
    }
    if callgrind:
        results["instructions_per_step"] = compare_instructions(sites, workloads, config, log)
    return results


def compare_instructions(
    sites: dict[str, Path | None], workloads: Sequence[str], config: Config, log: Log
) -> dict[str, dict[str, float]]:
    """Instructions per step (batch) of each build under callgrind: two runs
    of k1 and k2 steps, (I(k2) - I(k1)) / (k2 - k1), so that starting the
    interpreter, importing and loading the data cancel out."""
    out: dict[str, dict[str, float]] = {}
    for w in workloads:
        k1, k2 = config["callgrind"][w]
        out[w] = {}
        for build in BUILDS:
            log(f"  callgrind: {w} in {build}'s build, {k1} and {k2} {COMPARED[w].step}s")
            counts = [
                compare.instructions(compare_task(w, config, k), sites[build]) for k in (k1, k2)
            ]
            out[w][build] = (counts[1] - counts[0]) / (k2 - k1)
    return out


def summarise_compare(results: Results) -> list[Row]:
    """Per workload: REV's time over this tree's (the speedup), whether the
    losses of both builds agree bit for bit and, with callgrind, the
    instructions per step of each build and their ratio."""
    rev = results["revision"]
    rows = []
    for w, times in results["seconds"].items():
        unit = COMPARED[w].unit
        rows.append(
            figure_row(
                f"{w}, {rev}/this (fresh process per build)",
                unit,
                times["this"],
                times["rev"],
                paired_ratios(times["rev"], times["this"]),
            )
        )
        count = len(results["losses"][w]["this"])
        rows.append(
            check_row(
                f"{w}, {rev} and this: the {count} losses of every run",
                "bit for bit",
                results["losses_agree"][w],
            )
        )
        instructions = results.get("instructions_per_step", {}).get(w)
        if instructions is not None:
            this, other = instructions["this"], instructions["rev"]
            rows.append(
                figure_row(
                    f"{w}, {rev}/this, callgrind",
                    f"M instr/{COMPARED[w].step}",
                    [this / 1e6],
                    [other / 1e6],
                    [other / this],
                )
            )
    return rows


# --------------------------------------------------------------------------
# the report


def print_table(rows: Sequence[Row], out: TextIO | None = None) -> None:
    out = out or sys.stdout
    head = ("figure", "tovelix", "baseline", "ratio", "target", "status")

    def cell(s: dict[str, Any] | None, suffix: str) -> str:
        if s is None:
            return "-"
        scale = 1.0
        if suffix == " s/step":  # shown in milliseconds
            scale, suffix = 1e3, " ms"
        return fmt_spread(s["median"] * scale, s["min"] * scale, s["max"] * scale, suffix)

    table = [head]
    for row in rows:
        unit = "" if row["tovelix"] is None else " " + row["tovelix"]["unit"]
        status = {True: "met", False: "MISSED", None: ""}[row["met"]]
        table.append(
            (
                row["figure"],
                cell(row["tovelix"], unit),
                cell(row["baseline"], unit),
                cell(row["ratio"], "x"),
                row["target"],
                status,
            )
        )
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    for i, r in enumerate(table):
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip(), file=out)
        if i == 0:
            print("  ".join("-" * w for w in widths), file=out)
    print(
        "Each cell: median (min-max) over the repeats; ratios are paired per repeat;"
        " status judges the median.",
        file=out,
    )


def machine_info() -> dict[str, Any]:
    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    info: dict[str, Any] = {
        "cpu_model": cpu,
        "cores": os.cpu_count(),
        "platform": platform.platform(),
    }
    try:
        info["load_average_at_start"] = list(os.getloadavg())
    except OSError:
        pass
    return info


def git_commit() -> str | None:
    try:
        return subprocess.run(
            ["git", "describe", "--always", "--dirty"],
            cwd=ROOT,
            check=True,
            capture_output=True,
            text=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


def main(argv: Sequence[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="short smoke run (seconds)")
    p.add_argument(
        "--only",
        default=",".join(WORKLOADS),
        help="comma-separated workloads to run (default: all)",
    )
    p.add_argument(
        "--out",
        help="JSON output path (default: bench/results/latest.json for "
        "a full run of every workload, none otherwise)",
    )
    p.add_argument(
        "--clock",
        choices=sorted(common.CLOCKS),
        default="cpu",
        help="process CPU time (default) or wall time",
    )
    p.add_argument(
        "--rounds",
        type=int,
        help="repeats of every workload chosen (and rounds of --compare), "
        "instead of each one's own number",
    )
    p.add_argument(
        "--compare",
        metavar="REV",
        help="also time mlp_train and digits_epoch in REV's build (a git revision, "
        "built once into build/bench/compare/) beside this tree's, a fresh process each",
    )
    p.add_argument(
        "--callgrind",
        action="store_true",
        help="with --compare: also count each build's instructions per step under callgrind",
    )
    p.add_argument(
        "--torch-python",
        metavar="PATH",
        help="an interpreter with PyTorch: adds PyTorch's contenders to mlp_train",
    )
    p.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    common.set_clock(args.clock)

    if args.worker:
        name, kwargs = args.worker
        worker = WORKLOADS[name].worker if name in WORKLOADS else None
        if worker is None:
            p.error(f"no worker for {name}")
        print(json.dumps(worker(**json.loads(kwargs))))
        return 0

    only = [w.strip() for w in args.only.split(",") if w.strip()]
    unknown = set(only) - set(WORKLOADS)
    if unknown:
        p.error(f"unknown workload(s): {', '.join(sorted(unknown))}")
    if args.rounds is not None and args.rounds < 1:
        p.error("--rounds must be at least 1")
    if args.callgrind and not args.compare:
        p.error("--callgrind needs --compare")
    compared = [w for w in only if w in COMPARED]
    if args.compare and not compared:
        p.error(f"--compare times {' and '.join(COMPARED)}: --only names neither")
    config = {w: dict(WORKLOADS[w].quick if args.quick else WORKLOADS[w].full) for w in only}
    if args.rounds is not None:
        for w in only:
            config[w]["repeats"] = args.rounds
    if args.torch_python and "mlp_train" not in only:
        p.error("--torch-python adds contenders to mlp_train: --only leaves it out")
    if args.torch_python:
        config["mlp_train"]["torch_python"] = args.torch_python
        config["mlp_train"]["torch_version"] = check_torch_python(args.torch_python)

    def log(msg: str) -> None:
        print(msg, file=sys.stderr, flush=True)

    started = _dt.datetime.now(_dt.UTC)
    t0 = time.perf_counter()
    compare_config: Config | None = None
    sites: dict[str, Path | None] = {}
    if args.compare:
        try:
            sha = compare.resolve(args.compare)
        except compare.CompareError as error:
            p.error(str(error))
        compare_config = COMPARE_CONFIG["quick" if args.quick else "full"] | {
            "revision": args.compare,
            "sha": sha,
        }
        if args.rounds is not None:
            compare_config["rounds"] = args.rounds
        sites = {"rev": compare.build(args.compare, log), "this": None}
    results = {w: WORKLOADS[w].run(config[w], log) for w in only}
    rows = [row for w in only for row in WORKLOADS[w].summarise(results[w])]
    if compare_config is not None:
        results["compare"] = run_compare(
            args.compare, sites, compared, compare_config, log, args.callgrind
        )
        rows += summarise_compare(results["compare"])
    print()
    print_table(rows)
    print(
        f"Times are {common.CLOCK_NAMES[common.clock()]}; "
        f"load average at start {machine_info().get('load_average_at_start')}."
    )

    report = {
        "date": started.isoformat(timespec="seconds"),
        "command": "./run.sh bench" + "".join(" " + a for a in (argv or sys.argv[1:])),
        "quick": args.quick,
        "machine": machine_info(),
        "python": sys.version,
        "numpy": np.__version__,
        "commit": git_commit(),
        "clock": common.CLOCK_NAMES[common.clock()],
        "wall_seconds": round(time.perf_counter() - t0, 1),
        "config": config | ({"compare": compare_config} if compare_config else {}),
        "results": results,
        "summary": rows,
    }
    out = args.out
    if out is None and not args.quick and set(only) == set(WORKLOADS):
        out = HERE / "results" / "latest.json"
    if out:
        Path(out).parent.mkdir(parents=True, exist_ok=True)
        with open(out, "w") as f:
            json.dump(report, f, indent=1)
            f.write("\n")
        log(f"results written to {os.path.relpath(out, Path.cwd())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
