"""Workload ops: a graph of ~100k operations built with the operators, its
build, backward pass and teardown timed in both engines, and backward on a
graph small enough for the core's L2 cache."""

from __future__ import annotations

import gc
import random
from collections.abc import Sequence

import pyengine
from common import AnyNode, Config, Log, Results, Row, now
from report import at_most_row, speedup_row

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
