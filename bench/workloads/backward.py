"""Workload backward: a figure for each way backward() takes through a graph
(see the head of src/node_backward.cpp): the tree walk and the full search
with nodes finished on the way down, on chains of nodes, on the demo's
graph and on a neuron called on its own output over and over."""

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
    and what must stay alive with it. Its second input is computed from its
    first, so the call is made as its chain, not as one node (Note [A
    neuron's call as one node]); only that product holds it. The chain is a
    tree below its result, unless `held`: then its first input is a computed
    node that a Python variable holds, so that the check for a tree walks the
    whole chain before it finds that node at the bottom, and the chain is
    searched."""
    import _tovelix as tvx

    xs = [tvx.Node(0.5 + 0.125 * (i % 8)) for i in range(n)]
    if held:
        xs[0] = xs[0] * 2.0
    inputs = list(xs)
    inputs[1] = xs[0] * 1.0
    return tvx.Neuron(n, False)(inputs), xs


def recurrent_neuron(steps: int) -> AnyNode:
    """h = n([h, x]) over a sequence, with n = Neuron(2): one call node per
    step, each the first input of the next, a chain of `steps` calls."""
    import _tovelix as tvx

    n = tvx.Neuron(2)
    h = tvx.Node(0.0)
    for t in range(steps):
        h = n([h, tvx.Node(math.sin(0.01 * t))])
    return h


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


def timed_backward(root: AnyNode) -> float:
    """Seconds of one backward() on root, with the collector held off."""
    gc.disable()
    try:
        t0 = now()
        root.backward()
        return now() - t0
    finally:
        gc.enable()


def demo_backward(model: AnyModel, points: Points, labels: Floats) -> float:
    """Seconds of backward() on the demo's loss, a graph of one node per
    neuron's call and the loss's own nodes, which is searched."""
    return timed_backward(loss_and_accuracy(model, points, labels)[0])


BACKWARD_CASES = ("tree", "held", "recurrence", "recurrent_neuron", "network", "demo")


def run_backward(config: Config, log: Log) -> Results:
    """Per case, the series of one backward() each repeat on a graph built
    for it (untimed): ns per node for the chains and the recurrence, ns per
    step for the recurrent neuron, ms per
    pass for the network's graph, µs per pass (the sum of `passes` passes,
    each on a new graph, divided by their number) for the demo's. The cases
    take turns within each repeat, in alternating order."""
    n, steps, repeats, passes = config["n"], config["steps"], config["repeats"], config["passes"]
    import _tovelix as tvx

    log(
        f"backward: chains of {2 * n} nodes, a recurrence of "
        f"{RECURRENCE_NODES_PER_STEP * steps} nodes, a neuron called on its own "
        f"output {config['neuron_steps']:,} times, {MLP_LARGE.network} on "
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
        "recurrent_neuron": lambda: (
            timed_backward(recurrent_neuron(config["neuron_steps"])) / config["neuron_steps"] * 1e9
        ),
        "network": lambda: timed_backward(MLP_LARGE.loss(large_model, *large_data)[0]) * 1e3,
        "demo": lambda: (
            sum(demo_backward(demo_model, *demo_data) for _ in range(passes)) / passes * 1e6
        ),
    }
    res: dict[str, list[float]] = {case: [] for case in BACKWARD_CASES}
    for r in range(repeats):
        for case in BACKWARD_CASES if r % 2 == 0 else BACKWARD_CASES[::-1]:
            res[case].append(cases[case]())
        log(f"  backward repeat {r + 1}/{repeats}")
    return {
        "chain_nodes": 2 * n,
        "recurrence_nodes": RECURRENCE_NODES_PER_STEP * steps,
        "neuron_steps": config["neuron_steps"],
        "network": MLP_LARGE.network,
        "samples": config["samples"],
        "demo_samples": config["demo_samples"],
        "figures": res,
    }


def summarise_backward(results: Results) -> list[Row]:
    """Each way with its figure; beside the tree walk, the search of the
    same graph, and how many times slower it is."""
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
        figure_row(
            f"backward search, a neuron called on its own output {results['neuron_steps']:,} times",
            "ns/step",
            f["recurrent_neuron"],
        ),
        figure_row("backward search, demo graph", "µs/pass", f["demo"]),
    ]
