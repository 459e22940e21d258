"""Memory and time of very large graphs: a 5,000,000-node chain built natively
(one neuron with a very large input count) and one built by a Python loop.
Prints resident memory before, after building, after the backward pass and
after deletion (and after handing freed memory back to the system), and the
bytes per node. Node memory freed by a graph stays with the process for the
next graph only up to a reserve of 32 MiB; the rest goes back to the system
at once, so resident memory after deletion returns near its starting level.

    ./run.sh python bench/huge_graph.py [nodes]
"""

import ctypes
import gc
import subprocess
import sys
import time

from _tovelix import Neuron, Node
from common import MIB, flush_static_results, rss_bytes

LIBC = ctypes.CDLL("libc.so.6")


def mib(n):
    return f"{n / MIB:8.1f} MiB"


def measure(name, build, nodes):
    gc.collect()
    base = rss_bytes()
    t0 = time.perf_counter()
    keep = build()
    t1 = time.perf_counter()
    built = rss_bytes()
    keep[0].backward()
    t2 = time.perf_counter()
    backward = rss_bytes()
    del keep
    flush_static_results()
    gc.collect()
    t3 = time.perf_counter()
    freed = rss_bytes()
    LIBC.malloc_trim(0)
    trimmed = rss_bytes()
    print(f"{name}: {nodes:,} nodes")
    print(f"  build     {t1 - t0:6.2f} s  rss {mib(built)}  (+{mib(built - base)})")
    grown = mib(backward - built)
    print(f"  backward  {t2 - t1:6.2f} s  rss {mib(backward)}  (+{grown} during/after)")
    print(f"  delete    {t3 - t2:6.2f} s  rss {mib(freed)}  (after malloc_trim {mib(trimmed)})")
    print(f"  bytes per node: {(built - base) / nodes:.1f}")


def native_chain(n_inputs):
    # One neuron of n inputs, all the same node: n weights and a chain of
    # 2n nodes (a product and a sum per input).
    x = Node(1.0)
    neuron = Neuron(n_inputs, False)
    out = neuron([x] * n_inputs)
    del neuron  # the graph keeps the weights alive
    return [out, x]


def python_chain(length):
    x = Node(1.0)
    s = x
    for _ in range(length):
        s = s + x
    return [s]


def main():
    nodes = int(sys.argv[1]) if len(sys.argv) > 1 else 5_000_000
    n = nodes // 2
    kind = sys.argv[2] if len(sys.argv) > 2 else None
    if kind == "native":
        measure("native chain (Neuron(n) on n inputs)", lambda: native_chain(n), 3 * n + 2)
    elif kind == "python":
        measure("python chain (s = s + x in a loop)", lambda: python_chain(nodes), nodes + 1)
    else:
        # Each graph in a fresh process: memory freed by the first graph stays
        # with the process for reuse and would hide the second one's size.
        for kind in ("native", "python"):
            subprocess.run([sys.executable, __file__, str(nodes), kind], check=True)


if __name__ == "__main__":
    main()
