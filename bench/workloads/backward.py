"""Workload backward: a figure for each way backward() takes through a graph
(see the head of src/node_backward.cpp): the tree walk, the full search with
nodes finished on the way down, the replay of the last order and the order
planned as the graph is made."""

from __future__ import annotations

import gc
import math
from collections.abc import Callable

import common
from common import AnyModel, AnyNode, Config, Log, Results, Row, now
from report import figure_row, speedup_row
from tovelix.demo import Floats, Points, loss_and_accuracy

from .tasks import MLP_LARGE, MLP_TRAIN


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
