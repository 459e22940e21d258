"""Soak run: 2,000 training steps of the demo network MLP(2, [16, 16, 1]) on
100 two-moons points (hinge loss plus L2 penalty, all node arithmetic), with
resident memory printed along the way. After the first steps it must stay flat:
every step's graph is freed when the next one replaces it.

    ./run.sh python bench/soak.py [steps]
"""

import ctypes
import math
import os
import sys
import time

import numpy as np

import _tovelix
from _tovelix import MLP

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


def live_nodes():
    """The live-node count where the build exports it (checking builds), else None."""
    try:
        fn = ctypes.CDLL(_tovelix.__file__).tovelix_live_nodes
    except AttributeError:
        return None
    fn.restype = ctypes.c_int
    return fn()


def two_moons(n, noise=0.1, seed=1):
    rng = np.random.default_rng(seed)
    upper = n // 2
    t = rng.uniform(0.0, math.pi, n)
    x = np.where(np.arange(n) < upper, np.cos(t), 1.0 - np.cos(t))
    y = np.where(np.arange(n) < upper, np.sin(t), 0.5 - np.sin(t))
    points = np.stack([x, y], axis=1) + rng.normal(0.0, noise, (n, 2))
    labels = np.where(np.arange(n) < upper, 1.0, -1.0)
    return points.astype(np.float32), labels


def hinge(score, label):
    """max(0, 1 - label * score) from node arithmetic."""
    # A node minus a number is refused, so 1 - m is written (-m) + 1. The
    # module's relu leaks 0.2 of negative inputs, which would make the loss
    # unbounded below; subtracting 0.2 * h and rescaling leaves the plain one.
    h = (-(score * float(label))) + 1
    return (h.relu() + h * -0.2) * 1.25


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    points, labels = two_moons(100)
    model = MLP(2, [16, 16, 1])
    alpha = 1e-4
    report_at = {1, 2, 5, 10, 20, 50} | set(range(100, steps + 1, 100))
    print(f"{'step':>5} {'loss':>9} {'accuracy':>8} {'rss MiB':>8} {'live nodes':>10}")
    start = time.perf_counter()
    first_rss = None
    for k in range(1, steps + 1):
        scores = [model(p)[0] for p in points]
        data_loss = sum(hinge(s, y) for s, y in zip(scores, labels)) * (1.0 / len(points))
        reg_loss = sum(p * p for p in model.parameters()) * alpha
        loss = data_loss + reg_loss
        loss.backward()
        model.step(1.0 - 0.9 * k / steps)
        if k in report_at:
            accuracy = np.mean([(s.data() > 0) == (y > 0) for s, y in zip(scores, labels)])
            rss = rss_mib()
            if k == 10:
                first_rss = rss
            live = live_nodes()
            print(f"{k:5d} {loss.data():9.5f} {accuracy:8.2f} {rss:8.1f} {'-' if live is None else live:>10}")
    elapsed = time.perf_counter() - start
    print(f"{steps} steps in {elapsed:.1f} s ({1000 * elapsed / steps:.2f} ms/step)")
    if first_rss is not None:
        print(f"rss growth from step 10 to the end: {rss_mib() - first_rss:+.1f} MiB")


if __name__ == "__main__":
    main()
