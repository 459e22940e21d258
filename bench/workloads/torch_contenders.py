"""PyTorch's contenders in mlp_train (--torch-python PATH): bench/torch_worker.py
in a child process of an interpreter that has PyTorch, the same training
from the same initial weights, as 0-d tensors ("torch_scalar") or as
matrices over the whole batch ("torch_batched")."""

from __future__ import annotations

import json
import subprocess
from collections.abc import Sequence
from pathlib import Path

import common
from common import BENCH, ROOT
from tovelix._rectifier import LEAKY_SLOPE
from tovelix.demo import ALPHA

from .floor import floor_rates
from .tasks import Labels, Points, Samples, Training, TrainingTask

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
        [python, str(BENCH / "torch_worker.py"), str(data_file), TORCH_FORMS[name], common.clock()],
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
