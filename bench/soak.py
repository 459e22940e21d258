"""Soak run: 2,000 training steps of the demo network MLP(2, [16, 16, 1]) on
100 two-moons points, with the demo's own data, loss and learning rate, and
resident memory printed along the way. After the first steps it must stay flat:
every step's graph is freed when the next one replaces it.

    ./run.sh python bench/soak.py [steps]
"""

import sys
import time

from _tovelix import MLP
from common import MIB, live_nodes, rss_bytes
from tovelix.demo import learning_rate, loss_and_accuracy, make_moons


def rss_mib():
    return rss_bytes() / MIB


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    points, labels = make_moons()
    model = MLP(2, [16, 16, 1])
    report_at = {1, 2, 5, 10, 20, 50} | set(range(100, steps + 1, 100))
    print(f"{'step':>5} {'loss':>9} {'accuracy':>8} {'rss MiB':>8} {'live nodes':>10}")
    start = time.perf_counter()
    first_rss = None
    for k in range(1, steps + 1):
        loss, accuracy = loss_and_accuracy(model, points, labels)
        loss.backward()
        model.step(learning_rate(k - 1, steps))
        if k in report_at:
            rss = rss_mib()
            if k == 10:
                first_rss = rss
            live = None if live_nodes is None else live_nodes()
            shown = "-" if live is None else live
            print(f"{k:5d} {loss.data():9.5f} {accuracy:8.2f} {rss:8.1f} {shown:>10}")
    elapsed = time.perf_counter() - start
    print(f"{steps} steps in {elapsed:.1f} s ({1000 * elapsed / steps:.2f} ms/step)")
    if first_rss is not None:
        print(f"rss growth from step 10 to the end: {rss_mib() - first_rss:+.1f} MiB")


if __name__ == "__main__":
    main()
