"""Writes the table of figures in bench/README.md from a full run's report.

A full run (./run.sh bench, every workload) writes the table itself, after
bench/results/latest.json; by hand:

    ./run.sh python bench/readme_figures.py            # from bench/results/latest.json
    ./run.sh python bench/readme_figures.py REPORT     # from another report
    ./run.sh python bench/readme_figures.py --check    # exit 1 if the table is stale

The table sits between two marker lines of the README and is replaced whole:
one row per row of the report's summary, with the run's date, commit, machine
and versions above it. The figures are never written by hand, so the README
cannot drift from the data it quotes; tests/test_docs.py checks that the table
is the one this script writes from bench/results/latest.json.
"""

from __future__ import annotations

import argparse
import json
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import Any

from report import cell

HERE = Path(__file__).resolve().parent
README = HERE / "README.md"
LATEST = HERE / "results" / "latest.json"
BEGIN = "<!-- figures: written by bench/readme_figures.py; edit nothing up to the end marker -->"
END = "<!-- end of figures -->"
STATUS = {True: "met", False: "**missed**", None: ""}


def table(report: dict[str, Any]) -> str:
    """The Markdown of the figures of one report, markers included."""
    machine = report["machine"]
    head = [
        BEGIN,
        "",
        f"Run of {report['date'][:10]} at commit `{report['commit']}`: `{report['command']}`, "
        f"{machine['cpu_model']} ({machine['cores']} cores), "
        f"Python {report['python'].split()[0]}, NumPy {report['numpy']}, {report['clock']}. "
        "Each cell: median (min-max) over the repeats; a ratio is formed per repeat "
        "from measurements taken side by side.",
        "",
        "| Figure | tovelix | Baseline | Ratio | Target | Status |",
        "|---|---|---|---|---|---|",
    ]
    rows = []
    for row in report["summary"]:
        # A row of figures has a unit; a check (losses that must agree) has none.
        unit = "" if row["tovelix"] is None else " " + row["tovelix"]["unit"]
        judged = row["met"] is not None  # the others are reported for information
        cells = (
            row["figure"],
            cell(row["tovelix"], unit, missing=""),
            cell(row["baseline"], unit, missing=""),
            cell(row["ratio"], "×", missing=""),
            row["target"] if judged else "",
            STATUS[row["met"]],
        )
        rows.append("| " + " | ".join(c.replace("|", "\\|") for c in cells) + " |")
    return "\n".join([*head, *rows, "", END])


def rewrite(readme: str, report: dict[str, Any]) -> str:
    """The README's text with its table of figures replaced by the report's."""
    start, end = readme.find(BEGIN), readme.find(END)
    if start < 0 or end < start:
        raise ValueError(f"bench/README.md has no figures section: expected {BEGIN!r} ... {END!r}")
    return readme[:start] + table(report) + readme[end + len(END) :]


def write(report: dict[str, Any]) -> None:
    """Replaces the table of figures in bench/README.md by the report's."""
    README.write_text(rewrite(README.read_text(), report))


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("report", nargs="?", type=Path, default=LATEST)
    parser.add_argument("--check", action="store_true", help="only say whether it is up to date")
    args = parser.parse_args(argv)
    with open(args.report) as f:
        report = json.load(f)
    if args.check:
        old = README.read_text()
        if rewrite(old, report) != old:
            print(f"bench/README.md's figures are not those of {args.report}", file=sys.stderr)
            return 1
        return 0
    write(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
