"""Workloads mlp_train and mlp_large: a training step of tovelix (a float32
array per sample, or a list of new nodes per sample) timed beside the
pure-Python engine's (baseline A), the floor's (baseline B) and, if asked
for, PyTorch's, the contenders taking turns within each repeat."""

from __future__ import annotations

import gc
import math
from collections.abc import Callable

import pyengine
from common import ROOT, AnyModel, Config, Log, Results, Row, now, paired_ratios
from report import check_row, figure_row, speedup_row
from tovelix.demo import ALPHA

from .floor import compile_floor, floor_rates, run_floor, write_floor_data
from .tasks import MLP_LARGE, MLP_TRAIN, NodeInputs, Samples, Training, TrainingTask
from .torch_contenders import (
    TORCH_AGREEMENT,
    TORCH_NAMES,
    relative_difference,
    run_torch,
    tovelix_reference,
    write_torch_data,
)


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
