"""The workloads run in fresh processes, `run.py --worker NAME JSON-ARGUMENTS`
each: deep_chain and memory, whose figures depend on what the process did
before, and released_free."""

from __future__ import annotations

import gc
import json
import random
import subprocess
import sys
from typing import Any

import common
import pyengine
from common import BENCH, Config, Log, Results, Row, now
from report import at_most_row, figure_row


def in_fresh_process(workload: str, **kwargs: Any) -> dict[str, Any]:
    """The result of the workload's worker, run with kwargs in a new interpreter."""
    out = subprocess.run(
        [
            sys.executable,
            str(BENCH / "run.py"),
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
    (page faults), the second reuses memory the process already has. The
    second input is computed from the first, so that the call is made as its
    chain (Note [A neuron's call as one node]); only its product holds it, so
    the chain stays a tree."""
    import _tovelix as tvx

    rng = random.Random(2)
    xs = [tvx.Node(rng.uniform(-1.0, 1.0)) for _ in range(n)]
    neuron = tvx.Neuron(n, False)
    nodes = 2 * n
    result: dict[str, float] = {"nodes": nodes}
    for prefix in ("", "warm_"):
        gc.collect()
        gc.disable()
        inputs = list(xs)
        inputs[1] = xs[0] * 1.0
        t0 = now()
        out = neuron(inputs)
        t1 = now()
        del inputs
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
