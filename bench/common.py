"""Helpers shared by the benchmark scripts: the bench's and the repository's
directories, the types the driver and its workloads pass around, the clock,
the statistics and number formats of the summary, resident memory, and, from
the tests' helpers (tests/helpers.py, their one source), the live-node count
of checking builds and the flush of the network classes' static results.

The scripts import it as ``common`` (they run with bench/ on the path).
"""

from __future__ import annotations

import os
import statistics
import sys
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import Any, Final, TypedDict

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
TESTS = ROOT / "tests"
if str(TESTS) not in sys.path:
    sys.path.append(str(TESTS))

# CLOCKS: the clocks by name (clocks.py). flush_static_results() lets go of
# the last results Neuron, Layer and MLP keep; live_nodes() counts the nodes
# alive, or is None in a build without the counter.
from clocks import CLOCKS  # noqa: E402
from helpers import flush_static_results, live_nodes  # noqa: E402, F401

# --------------------------------------------------------------------------
# what the driver and the workloads pass around

Config = dict[str, Any]  # a workload's sizes
Results = dict[str, Any]  # a workload's measurements, as the JSON report holds them
Row = dict[str, Any]  # a row of the summary table (report.py)
Log = Callable[[str], None]  # where progress is told
# The two engines share one Python API but no classes: their nodes and
# networks are typed loosely.
AnyNode = Any
AnyModel = Any

# --------------------------------------------------------------------------
# the clock

CLOCK_NAMES: Final[dict[str, str]] = {"cpu": "process CPU time", "wall": "wall time"}
_clock_name = "cpu"  # set once by the driver


def set_clock(name: str) -> None:
    """Chooses the clock of every later call of now(): "cpu" or "wall"."""
    global _clock_name
    if name not in CLOCKS:
        raise ValueError(f"unknown clock {name!r}: expected one of {sorted(CLOCKS)}")
    _clock_name = name


def clock() -> str:
    """The name of the chosen clock."""
    return _clock_name


def now() -> float:
    """The chosen clock's reading, in seconds."""
    return CLOCKS[_clock_name]()


# --------------------------------------------------------------------------
# statistics and formats of the summary


class Spread(TypedDict):
    median: float
    min: float
    max: float
    q1: float
    q3: float
    samples: list[float]


def spread(samples: Sequence[float]) -> Spread:
    """Median, min, max, quartiles and the raw samples of a series."""
    xs = sorted(samples)
    if len(xs) >= 2:
        q1, _, q3 = statistics.quantiles(xs, n=4, method="inclusive")
    else:
        q1 = q3 = xs[0]
    return {
        "median": statistics.median(xs),
        "min": xs[0],
        "max": xs[-1],
        "q1": q1,
        "q3": q3,
        "samples": list(samples),
    }


def paired_ratios(num: Sequence[float], den: Sequence[float]) -> list[float]:
    """num[i] / den[i] for each repeat i: a ratio of two measurements taken side by side."""
    return [a / b for a, b in zip(num, den, strict=True)]


def fmt(x: float) -> str:
    """x with three or four significant digits at most."""
    if x == 0:
        return "0"
    ax = abs(x)
    if ax >= 100:
        return f"{x:.0f}"
    if ax >= 10:
        return f"{x:.1f}"
    if ax >= 1:
        return f"{x:.2f}"
    return f"{x:.3g}"


def fmt_spread(median: float, low: float, high: float, unit: str = "") -> str:
    """ "median (low-high)" followed by the unit."""
    return f"{fmt(median)}{unit} ({fmt(low)}-{fmt(high)})"


# --------------------------------------------------------------------------
# memory and nodes

PAGE: Final[int] = os.sysconf("SC_PAGE_SIZE")
MIB: Final[int] = 2**20


def rss_bytes() -> int:
    """Resident memory of this process, in bytes."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE
