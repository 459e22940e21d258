"""The benchmark's workloads. Every workload is one entry of WORKLOADS: its
sizes for a full and a quick run, the function that runs it and the one
that turns its results into rows of the summary table."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from common import Config, Log, Results, Row

from .backward import run_backward, summarise_backward
from .digits_epoch import run_digits_epoch, summarise_digits_epoch
from .fresh_process import (
    run_deep_chain,
    run_memory,
    run_released_free,
    summarise_deep_chain,
    summarise_memory,
    summarise_released_free,
    worker_deep_chain,
    worker_memory,
    worker_released_free,
)
from .ops import run_ops, summarise_ops
from .training import run_mlp_large, run_mlp_train, summarise_mlp_large, summarise_mlp_train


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
            "neuron_steps": 100_000,
            "samples": 100,
            "demo_samples": 100,
            "passes": 10,
            "repeats": 7,
        },
        quick={
            "n": 20_000,
            "steps": 2_000,
            "neuron_steps": 2_000,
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
