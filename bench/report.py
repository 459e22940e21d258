"""The summary of a benchmark run: its rows (a figure of tovelix's beside a
baseline's or against a bound, or a check that holds or not), the table
they are printed as, and what the JSON report records of the machine and
the commit."""

from __future__ import annotations

import os
import platform
import subprocess
import sys
from collections.abc import Sequence
from typing import Any, TextIO

from common import ROOT, Row, fmt_spread, paired_ratios, spread

INFORMATION = "none (information)"


def figure_row(
    figure: str,
    unit: str,
    tovelix: list[float],
    baseline: list[float] | None = None,
    ratio: list[float] | None = None,
    target: str = INFORMATION,
    met: bool | None = None,
) -> Row:
    """One row: the spreads of tovelix's and the baseline's samples, of the
    paired ratios, the target in words and whether the median meets it."""
    return {
        "figure": figure,
        "tovelix": spread(tovelix) | {"unit": unit},
        "baseline": None if baseline is None else spread(baseline) | {"unit": unit},
        "ratio": None if ratio is None else spread(ratio),
        "target": target,
        "met": met,
    }


def check_row(figure: str, target: str, met: bool) -> Row:
    """A row without figures: whether a check holds (losses that must agree)."""
    return {
        "figure": figure,
        "tovelix": None,
        "baseline": None,
        "ratio": None,
        "target": target,
        "met": met,
    }


def speedup_row(
    figure: str,
    unit: str,
    baseline: list[float],
    tovelix: list[float],
    target: float,
    note: str = "",
) -> Row:
    """How many times tovelix beats the baseline; the target is a least ratio."""
    ratio = paired_ratios(baseline, tovelix)
    return figure_row(
        figure,
        unit,
        tovelix,
        baseline,
        ratio,
        f"ratio >= {target:g}{note}",
        spread(ratio)["median"] >= target,
    )


def at_most_row(
    figure: str, unit: str, tovelix: list[float], target: float, baseline: list[float] | None = None
) -> Row:
    """tovelix's own figure against an upper bound (with the baseline beside it, if given)."""
    ratio = None if baseline is None else paired_ratios(baseline, tovelix)
    return figure_row(
        figure,
        unit,
        tovelix,
        baseline,
        ratio,
        f"<= {target:g} {unit}",
        spread(tovelix)["median"] <= target,
    )


def cell(s: dict[str, Any] | None, suffix: str, missing: str = "-") -> str:
    """A cell of the summary: "median+suffix (min-max)" of a spread, or
    `missing` where the row has none; seconds per step are shown in ms."""
    if s is None:
        return missing
    scale = 1.0
    if suffix == " s/step":
        scale, suffix = 1e3, " ms/step"
    return fmt_spread(s["median"] * scale, s["min"] * scale, s["max"] * scale, suffix)


def print_table(rows: Sequence[Row], out: TextIO | None = None) -> None:
    out = out or sys.stdout
    head = ("figure", "tovelix", "baseline", "ratio", "target", "status")
    table = [head]
    for row in rows:
        unit = "" if row["tovelix"] is None else " " + row["tovelix"]["unit"]
        status = {True: "met", False: "MISSED", None: ""}[row["met"]]
        table.append(
            (
                row["figure"],
                cell(row["tovelix"], unit),
                cell(row["baseline"], unit),
                cell(row["ratio"], "x"),
                row["target"],
                status,
            )
        )
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    for i, r in enumerate(table):
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip(), file=out)
        if i == 0:
            print("  ".join("-" * w for w in widths), file=out)
    print(
        "Each cell: median (min-max) over the repeats; ratios are paired per repeat;"
        " status judges the median.",
        file=out,
    )


def machine_info() -> dict[str, Any]:
    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    info: dict[str, Any] = {
        "cpu_model": cpu,
        "cores": os.cpu_count(),
        "platform": platform.platform(),
    }
    try:
        info["load_average_at_start"] = list(os.getloadavg())
    except OSError:
        pass
    return info


def git_commit() -> str | None:
    try:
        return subprocess.run(
            ["git", "describe", "--always", "--dirty"],
            cwd=ROOT,
            check=True,
            capture_output=True,
            text=True,
        ).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
