"""Benchmarks of the _tovelix extension against a pure-Python engine and a
hand-written C++ floor.

Run with `./run.sh bench` (full run, a few minutes) or `./run.sh bench --quick`
(smoke run, seconds). See bench/README.md for what the figures mean.

The machine may be shared and noisy, so every comparison is measured side by
side in one run: the contenders take turns within each repeat (the order
alternates between repeats) and each ratio is formed per repeat from the
paired measurements, then summarised as median and min-max over the repeats.

This file is the command line: it runs the chosen workloads (workloads/, one
entry of WORKLOADS each) and the comparison with another revision
(revisions.py), prints the summary (report.py) and writes the JSON report.
It is also what a fresh process of a workload runs (`--worker`).
"""

from __future__ import annotations

import argparse
import datetime as _dt
import importlib.util
import json
import os
import sys
import time
from collections.abc import Sequence
from pathlib import Path

HERE = Path(__file__).resolve().parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import common  # noqa: E402
import compare  # noqa: E402
import numpy as np  # noqa: E402
import readme_figures  # noqa: E402
from common import Config  # noqa: E402
from report import git_commit, machine_info, print_table  # noqa: E402
from revisions import COMPARE_CONFIG, COMPARED, run_compare, summarise_compare  # noqa: E402
from workloads import WORKLOADS  # noqa: E402
from workloads.torch_contenders import check_torch_python  # noqa: E402


def main(argv: Sequence[str] | None = None) -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="short smoke run (seconds)")
    p.add_argument(
        "--only",
        default=",".join(WORKLOADS),
        help="comma-separated workloads to run (default: all)",
    )
    p.add_argument(
        "--out",
        help="JSON output path (default: bench/results/latest.json for "
        "a full run of every workload, none otherwise)",
    )
    p.add_argument(
        "--clock",
        choices=sorted(common.CLOCKS),
        default="cpu",
        help="process CPU time (default) or wall time",
    )
    p.add_argument(
        "--rounds",
        type=int,
        help="repeats of every workload chosen (and rounds of --compare), "
        "instead of each one's own number",
    )
    p.add_argument(
        "--compare",
        metavar="REV",
        help="also time mlp_train and digits_epoch in REV's build (a git revision, "
        "built once into build/bench/compare/) beside this tree's, a fresh process each",
    )
    p.add_argument(
        "--callgrind",
        action="store_true",
        help="with --compare: also count each build's instructions per step under callgrind",
    )
    p.add_argument(
        "--torch-python",
        metavar="PATH",
        help="an interpreter with PyTorch: adds PyTorch's contenders to mlp_train "
        "(by default this one, when it has the `torch` extra)",
    )
    p.add_argument("--worker", nargs=2, help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    common.set_clock(args.clock)

    if args.worker:
        name, kwargs = args.worker
        worker = WORKLOADS[name].worker if name in WORKLOADS else None
        if worker is None:
            p.error(f"no worker for {name}")
        print(json.dumps(worker(**json.loads(kwargs))))
        return 0

    only = [w.strip() for w in args.only.split(",") if w.strip()]
    unknown = set(only) - set(WORKLOADS)
    if unknown:
        p.error(f"unknown workload(s): {', '.join(sorted(unknown))}")
    if args.rounds is not None and args.rounds < 1:
        p.error("--rounds must be at least 1")
    if args.callgrind and not args.compare:
        p.error("--callgrind needs --compare")
    compared = [w for w in only if w in COMPARED]
    if args.compare and not compared:
        p.error(f"--compare times {' and '.join(COMPARED)}: --only names neither")
    config = {w: dict(WORKLOADS[w].quick if args.quick else WORKLOADS[w].full) for w in only}
    if args.rounds is not None:
        for w in only:
            config[w]["repeats"] = args.rounds
    if args.torch_python and "mlp_train" not in only:
        p.error("--torch-python adds contenders to mlp_train: --only leaves it out")
    if not args.torch_python and "mlp_train" in only and importlib.util.find_spec("torch"):
        args.torch_python = sys.executable  # the `torch` extra is installed here
    if args.torch_python:
        config["mlp_train"]["torch_python"] = args.torch_python
        config["mlp_train"]["torch_version"] = check_torch_python(args.torch_python)

    def log(msg: str) -> None:
        print(msg, file=sys.stderr, flush=True)

    started = _dt.datetime.now(_dt.UTC)
    t0 = time.perf_counter()
    compare_config: Config | None = None
    sites: dict[str, Path | None] = {}
    if args.compare:
        try:
            sha = compare.resolve(args.compare)
        except compare.CompareError as error:
            p.error(str(error))
        compare_config = COMPARE_CONFIG["quick" if args.quick else "full"] | {
            "revision": args.compare,
            "sha": sha,
        }
        if args.rounds is not None:
            compare_config["rounds"] = args.rounds
        sites = {"rev": compare.build(args.compare, log), "this": None}
    results = {w: WORKLOADS[w].run(config[w], log) for w in only}
    rows = [row for w in only for row in WORKLOADS[w].summarise(results[w])]
    if compare_config is not None:
        results["compare"] = run_compare(
            args.compare, sites, compared, compare_config, log, args.callgrind
        )
        rows += summarise_compare(results["compare"])
    print()
    print_table(rows)
    print(
        f"Times are {common.CLOCK_NAMES[common.clock()]}; "
        f"load average at start {machine_info().get('load_average_at_start')}."
    )

    report = {
        "date": started.isoformat(timespec="seconds"),
        "command": "./run.sh bench" + "".join(" " + a for a in (argv or sys.argv[1:])),
        "quick": args.quick,
        "machine": machine_info(),
        "python": sys.version,
        "numpy": np.__version__,
        "commit": git_commit(),
        "clock": common.CLOCK_NAMES[common.clock()],
        "wall_seconds": round(time.perf_counter() - t0, 1),
        "config": config | ({"compare": compare_config} if compare_config else {}),
        "results": results,
        "summary": rows,
    }
    out = args.out
    latest = out is None and not args.quick and set(only) == set(WORKLOADS)
    if latest:
        out = readme_figures.LATEST
    if out:
        Path(out).parent.mkdir(parents=True, exist_ok=True)
        with open(out, "w") as f:
            json.dump(report, f, indent=1)
            f.write("\n")
        log(f"results written to {os.path.relpath(out, Path.cwd())}")
    if latest:  # the full run that bench/README.md quotes
        readme_figures.write(report)
        log(f"its figures written into {os.path.relpath(readme_figures.README, Path.cwd())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
