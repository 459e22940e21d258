"""`run.py --compare REV`: the training workloads mlp_train and digits_epoch in
REV's build beside this tree's, in rounds of one fresh process per build
(compare.py builds REV and runs the children); with --callgrind, each
build's instructions per step; and the rows they add to the summary."""

from __future__ import annotations

from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import common
import compare
import trainer
from common import ROOT, Config, Log, Results, Row, paired_ratios
from report import check_row, figure_row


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
