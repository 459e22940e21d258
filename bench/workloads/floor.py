"""Baseline B, the floor: the same training in bench/floor.cpp, flat arrays
in C++, compiled once and run in a child process."""

from __future__ import annotations

import subprocess
from collections.abc import Sequence
from pathlib import Path

import common
from common import BENCH, ROOT, Log
from tovelix._rectifier import LEAKY_SLOPE
from tovelix.demo import ALPHA, learning_rate

from .tasks import Labels, Points, TrainingTask


def compile_floor(log: Log) -> tuple[Path, list[str]]:
    out_dir = ROOT / "build" / "bench"
    out_dir.mkdir(parents=True, exist_ok=True)
    exe = out_dir / "floor"
    src = BENCH / "floor.cpp"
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
