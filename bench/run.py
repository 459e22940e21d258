"""Benchmarks of the _tovelix extension against a pure-Python engine and a
hand-written C++ floor.

Run with `./run.sh bench` (full run, a few minutes) or `./run.sh bench --quick`
(smoke run, seconds). See bench/README.md for what the figures mean.

The machine may be shared and noisy, so every comparison is measured side by
side in one run: the contenders take turns within each repeat (the order
alternates between repeats) and each ratio is formed per repeat from the
paired measurements, then summarised as median and min-max over the repeats.
"""

from __future__ import annotations

import argparse
import datetime as _dt
import gc
import json
import math
import os
import platform
import random
import statistics
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
if str(HERE) not in sys.path:
    sys.path.insert(0, str(HERE))

import pyengine  # noqa: E402

# The clock of every timing. Process CPU time by default: on a shared machine
# it leaves out the time other processes hold the core (wall time counts it).
CLOCKS = {"cpu": time.process_time, "wall": time.perf_counter}
CLOCK = "cpu"
now = CLOCKS[CLOCK]


def set_clock(name):
    global CLOCK, now
    CLOCK = name
    now = CLOCKS[name]


# --------------------------------------------------------------------------
# statistics helpers


def spread(samples):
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


def fmt(x):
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


def fmt_spread(s, unit=""):
    return f"{fmt(s['median'])}{unit} ({fmt(s['min'])}-{fmt(s['max'])})"


def paired_ratios(num, den):
    return [a / b for a, b in zip(num, den)]


# --------------------------------------------------------------------------
# workload: ops — a graph of ~100k operations built with the operators

OPS_PER_ITER = 9  # nodes created by one iteration of build_ops


def build_ops(leaves, iters):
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


def ops_round(engine, leaves, iters):
    gc.collect()
    t0 = now()
    root = build_ops(leaves, iters)
    t1 = now()
    root.backward()
    t2 = now()
    del root
    t3 = now()
    return t1 - t0, t2 - t1, t3 - t2


def run_ops(engines, iters, repeats, log):
    """engines: name -> module. Returns per-engine series in ns per node."""
    rng = random.Random(1)
    values = [rng.uniform(0.5, 1.5) for _ in range(100)]
    leaves = {name: [mod.Node(v) for v in values] for name, mod in engines.items()}
    nodes = OPS_PER_ITER * iters
    names = list(engines)
    for name in names:  # warm-up, not recorded
        ops_round(engines[name], leaves[name], max(1, iters // 10))
    res = {n: {"build": [], "backward": [], "teardown": []} for n in names}
    for r in range(repeats):
        order = names if r % 2 == 0 else names[::-1]
        for name in order:
            b, bw, td = ops_round(engines[name], leaves[name], iters)
            res[name]["build"].append(b / nodes * 1e9)
            res[name]["backward"].append(bw / nodes * 1e9)
            res[name]["teardown"].append(td / nodes * 1e9)
        log(f"  ops repeat {r + 1}/{repeats}")
    return {"nodes": nodes, "ns_per_node": res}


# --------------------------------------------------------------------------
# workload: mlp_train — MLP(2, [16, 16, 1]) on two moons

LR = 0.05
ALPHA = 1e-4


def two_moons(n, noise=0.1, seed=0):
    """n points of two interleaving half circles; labels -1 and +1."""
    rng = random.Random(seed)
    xs, ys = [], []
    for i in range(n):
        upper = i % 2 == 0
        t = rng.uniform(0.0, math.pi)
        if upper:
            x0, x1 = math.cos(t), math.sin(t)
        else:
            x0, x1 = 1.0 - math.cos(t), 0.5 - math.sin(t)
        xs.append((x0 + rng.gauss(0, noise), x1 + rng.gauss(0, noise)))
        ys.append(-1.0 if upper else 1.0)
    return xs, ys


def train_step(model, node_cls, inputs, ys, as_array):
    """One gradient step: forward over every sample, mean hinge loss plus an
    L2 term, backward, step. Returns (loss, accuracy)."""
    hinges = []
    correct = 0
    for x, y in zip(inputs, ys):
        out = model(x)[0] if as_array else model([node_cls(x[0]), node_cls(x[1])])[0]
        m = out * y
        z = (-m) + 1  # 1 - m; node - number is not an operator of the engine
        hinges.append(z.relu() * 1.25 + z * -0.25)  # max(0, z) with the leaky relu
        correct += (out.data() > 0) == (y > 0)
    data_loss = sum(hinges) * (1.0 / len(hinges))
    reg = sum(p * p for p in model.parameters()) * ALPHA
    loss = data_loss + reg
    loss.backward()
    model.step(LR)
    return loss.data(), correct / len(ys)


def compile_floor(log):
    out_dir = ROOT / "build" / "bench"
    out_dir.mkdir(parents=True, exist_ok=True)
    exe = out_dir / "floor"
    src = HERE / "floor.cpp"
    cmd = ["g++", "-O2", "-ffp-contract=off", "-std=c++17", "-o", str(exe), str(src)]
    if not exe.exists() or exe.stat().st_mtime < src.stat().st_mtime:
        log("  compiling " + " ".join(cmd[:-3]) + " bench/floor.cpp")
        subprocess.run(cmd, check=True)
    return exe, cmd


def write_floor_data(path, xs, ys, weights=None):
    """The floor's input: samples, then optionally its initial parameters."""
    with open(path, "w") as f:
        f.write(f"{len(xs)}\n")
        for (x0, x1), y in zip(xs, ys):
            f.write(f"{x0!r} {x1!r} {y!r}\n")
        if weights is not None:
            f.write("weights\n" + " ".join(repr(w) for w in weights) + "\n")


def run_floor(exe, data_file, steps):
    out = subprocess.run(
        [str(exe), str(data_file), str(steps), repr(LR), repr(ALPHA)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    vals = dict(line.split() for line in out.splitlines() if line.strip())
    per_step = float(vals[f"{CLOCK}_ns_per_step"]) * 1e-9
    return per_step, float(vals["loss_first"]), float(vals["loss_last"])


def run_mlp_train(tvx, n_samples, repeats, steps, log):
    import numpy as np

    xs, ys = two_moons(n_samples)
    arrays = [np.array(x, dtype=np.float32) for x in xs]
    data_file = ROOT / "build" / "bench" / "moons.txt"
    exe, cmd = compile_floor(log)
    write_floor_data(data_file, xs, ys)

    contenders = {
        "tovelix_array": (tvx.MLP(2, [16, 16, 1]), tvx.Node, arrays, True),
        "tovelix_nodes": (tvx.MLP(2, [16, 16, 1]), tvx.Node, xs, False),
        "baseline_a": (pyengine.MLP(2, [16, 16, 1]), pyengine.Node, xs, False),
    }
    names = list(contenders) + ["baseline_b"]
    first = {}
    for name, (model, node_cls, inputs, as_array) in contenders.items():  # warm-up
        first[name] = train_step(model, node_cls, inputs, ys, as_array)
    times = {n: [] for n in names}
    last = {}
    floor_losses = None
    for r in range(repeats):
        order = names if r % 2 == 0 else names[::-1]
        for name in order:
            if name == "baseline_b":
                per_step, l0, l1 = run_floor(exe, data_file, steps[name])
                floor_losses = (l0, l1)
                times[name].append(per_step)
                continue
            model, node_cls, inputs, as_array = contenders[name]
            gc.collect()
            k = steps[name]
            t0 = now()
            for _ in range(k):
                last[name] = train_step(model, node_cls, inputs, ys, as_array)
            times[name].append((now() - t0) / k)
        log(f"  mlp_train repeat {r + 1}/{repeats}")
    training = {
        name: {
            "loss_first": first[name][0],
            "loss_last": last[name][0],
            "accuracy_last": last[name][1],
        }
        for name in contenders
    }
    training["baseline_b"] = {"loss_first": floor_losses[0], "loss_last": floor_losses[1]}
    return {
        "samples": n_samples,
        "network": "MLP(2, [16, 16, 1])",
        "lr": LR,
        "alpha": ALPHA,
        "steps_per_repeat": steps,
        "floor_compile": " ".join(cmd[:-3]) + " bench/floor.cpp",
        "seconds_per_step": times,
        "training": training,
    }


# --------------------------------------------------------------------------
# workloads run in a fresh process: deep_chain and memory


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def worker_deep_chain(n):
    """Build, differentiate and drop the chain twice in one fresh process: the
    first round also pays for the process's first touch of that much memory
    (page faults), the second reuses memory the process already has."""
    import _tovelix as tvx

    rng = random.Random(2)
    xs = [tvx.Node(rng.uniform(-1.0, 1.0)) for _ in range(n)]
    neuron = tvx.Neuron(n, False)
    other = tvx.Neuron(0, False)  # its call replaces the cached neuron result
    nodes = 2 * n
    result = {"nodes": nodes}
    for prefix in ("", "warm_"):
        gc.collect()
        gc.disable()
        t0 = now()
        out = neuron(xs)
        t1 = now()
        out.backward()
        t2 = now()
        del out
        other([])
        t3 = now()
        gc.enable()
        result[prefix + "build"] = (t1 - t0) / nodes * 1e9
        result[prefix + "backward"] = (t2 - t1) / nodes * 1e9
        result[prefix + "teardown"] = (t3 - t2) / nodes * 1e9
    return result


def worker_memory(engine, n):
    if engine == "tovelix":
        import _tovelix as mod
    else:
        mod = pyengine
    xs = [mod.Node(0.5) for _ in range(n)]
    neuron = mod.Neuron(n, False)
    gc.collect()
    before = rss_bytes()
    out = neuron(xs)
    gc.collect()
    after = rss_bytes()
    nodes = 2 * n
    assert out is not None
    return {"nodes": nodes, "rss_before": before, "rss_after": after,
            "bytes_per_node": (after - before) / nodes}


def in_fresh_process(*args):
    out = subprocess.run(
        [sys.executable, str(Path(__file__).resolve()), "--clock", CLOCK, "--worker",
         *map(str, args)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def run_deep_chain(n, repeats, log):
    res = {k: [] for k in ("build", "backward", "teardown",
                           "warm_build", "warm_backward", "warm_teardown")}
    for r in range(repeats):
        one = in_fresh_process("deep_chain", n)
        for k in res:
            res[k].append(one[k])
        log(f"  deep_chain run {r + 1}/{repeats}")
    return {"nodes": 2 * n, "ns_per_node": res}


def run_memory(n, repeats, log):
    res = {"tovelix": [], "baseline_a": []}
    for r in range(repeats):
        order = ["tovelix", "baseline_a"] if r % 2 == 0 else ["baseline_a", "tovelix"]
        for name in order:
            one = in_fresh_process("memory", "tovelix" if name == "tovelix" else "python", n)
            res[name].append(one["bytes_per_node"])
        log(f"  memory run {r + 1}/{repeats}")
    return {"nodes": 2 * n, "bytes_per_node": res}


# --------------------------------------------------------------------------
# summary


def summarise(results):
    """Rows: (figure, tovelix, baseline, ratio spread or None, target text,
    met or None)."""
    rows = []

    def ratio_row(label, num, den, target, op, unit, note=""):
        r = spread(paired_ratios(num, den))
        met = r["median"] >= target if op == ">=" else r["median"] <= target
        rows.append({
            "figure": label,
            "tovelix": spread(den) | {"unit": unit},
            "baseline": spread(num) | {"unit": unit},
            "ratio": r,
            "target": f"ratio {op} {target:g}{note}",
            "met": met,
        })

    def abs_row(label, vals, target, unit, baseline=None):
        s = spread(vals)
        rows.append({
            "figure": label,
            "tovelix": s | {"unit": unit},
            "baseline": None if baseline is None else spread(baseline) | {"unit": unit},
            "ratio": None if baseline is None else spread(paired_ratios(baseline, vals)),
            "target": f"<= {target:g} {unit}",
            "met": s["median"] <= target,
        })

    if "ops" in results:
        ns = results["ops"]["ns_per_node"]
        t, a = ns["tovelix"], ns["baseline_a"]
        ratio_row("ops build, A/tovelix", a["build"], t["build"], 2.5, ">=", "ns/node")
        ratio_row("ops backward, A/tovelix", a["backward"], t["backward"], 20, ">=", "ns/node")
        ratio_row("ops teardown, A/tovelix", a["teardown"], t["teardown"], 1.0, ">=", "ns/node")
    if "mlp_train" in results:
        s = results["mlp_train"]["seconds_per_step"]
        for form in ("tovelix_array", "tovelix_nodes"):
            ratio_row(f"mlp_train {form.split('_')[1]} call, A/tovelix",
                      s["baseline_a"], s[form], 30, ">=", "s/step", " (aim 50)")
        for form in ("tovelix_array", "tovelix_nodes"):
            r = spread(paired_ratios(s[form], s["baseline_b"]))
            rows.append({
                "figure": f"mlp_train {form.split('_')[1]} call, tovelix/B (slowdown vs floor)",
                "tovelix": spread(s[form]) | {"unit": "s/step"},
                "baseline": spread(s["baseline_b"]) | {"unit": "s/step"},
                "ratio": r,
                "target": "none (information)",
                "met": None,
            })
    if "deep_chain" in results:
        ns = results["deep_chain"]["ns_per_node"]
        abs_row("deep_chain build", ns["build"], 40, "ns/node")
        abs_row("deep_chain backward", ns["backward"], 25, "ns/node")
        for key, figure in (("teardown", "deep_chain teardown"),
                            ("warm_build", "deep_chain build, 2nd round"),
                            ("warm_backward", "deep_chain backward, 2nd round"),
                            ("warm_teardown", "deep_chain teardown, 2nd round")):
            rows.append({"figure": figure, "tovelix": spread(ns[key]) | {"unit": "ns/node"},
                         "baseline": None, "ratio": None, "target": "none (information)",
                         "met": None})
    if "memory" in results:
        b = results["memory"]["bytes_per_node"]
        abs_row("memory, A/tovelix", b["tovelix"], 128, "B/node", baseline=b["baseline_a"])
    return rows


def print_table(rows, out=None):
    out = out or sys.stdout
    head = ("figure", "tovelix", "baseline", "ratio", "target", "status")
    table = [head]
    for row in rows:
        def cell(s):
            if s is None:
                return "-"
            unit = s.get("unit", "")
            if unit == "s/step":
                return fmt_spread({k: s[k] * 1e3 for k in ("median", "min", "max")}, " ms")
            return fmt_spread(s, " " + unit if unit else "")

        ratio = "-" if row["ratio"] is None else fmt_spread(row["ratio"], "x")
        status = {True: "met", False: "MISSED", None: ""}[row["met"]]
        table.append((row["figure"], cell(row["tovelix"]), cell(row["baseline"]), ratio,
                      row["target"], status))
    widths = [max(len(r[i]) for r in table) for i in range(len(head))]
    for i, r in enumerate(table):
        print("  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip(), file=out)
        if i == 0:
            print("  ".join("-" * w for w in widths), file=out)
    print("Each cell: median (min-max) over the repeats; ratios are paired per repeat;"
          " status judges the median.", file=out)


def machine_info():
    cpu = platform.processor() or "unknown"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    info = {"cpu_model": cpu, "cores": os.cpu_count(), "platform": platform.platform()}
    try:
        info["load_average_at_start"] = list(os.getloadavg())
    except OSError:
        pass
    return info


def git_commit():
    try:
        return subprocess.run(["git", "describe", "--always", "--dirty"], cwd=ROOT, check=True,
                              capture_output=True, text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None


# --------------------------------------------------------------------------
# configurations

FULL = {
    "ops": {"iters": 11112, "repeats": 15},
    "mlp_train": {"samples": 100, "repeats": 15,
                  "steps": {"tovelix_array": 10, "tovelix_nodes": 10, "baseline_a": 2,
                            "baseline_b": 2000}},
    "deep_chain": {"n": 1_000_000, "repeats": 7},
    "memory": {"n": 500_000, "repeats": 3},
}
QUICK = {
    "ops": {"iters": 1112, "repeats": 3},
    "mlp_train": {"samples": 20, "repeats": 2,
                  "steps": {"tovelix_array": 1, "tovelix_nodes": 1, "baseline_a": 1,
                            "baseline_b": 50}},
    "deep_chain": {"n": 50_000, "repeats": 1},
    "memory": {"n": 50_000, "repeats": 1},
}
WORKLOADS = ("ops", "mlp_train", "deep_chain", "memory")


def run_suite(config, only, log):
    import _tovelix as tvx

    results = {}
    if "ops" in only:
        c = config["ops"]
        log(f"ops: ~{OPS_PER_ITER * c['iters']} nodes, {c['repeats']} repeats")
        results["ops"] = run_ops({"tovelix": tvx, "baseline_a": pyengine}, c["iters"],
                                 c["repeats"], log)
    if "mlp_train" in only:
        c = config["mlp_train"]
        log(f"mlp_train: {c['samples']} samples, {c['repeats']} repeats")
        results["mlp_train"] = run_mlp_train(tvx, c["samples"], c["repeats"], c["steps"], log)
    if "deep_chain" in only:
        c = config["deep_chain"]
        log(f"deep_chain: {2 * c['n']} nodes, {c['repeats']} fresh processes")
        results["deep_chain"] = run_deep_chain(c["n"], c["repeats"], log)
    if "memory" in only:
        c = config["memory"]
        log(f"memory: {2 * c['n']} nodes, {c['repeats']} fresh processes per engine")
        results["memory"] = run_memory(c["n"], c["repeats"], log)
    return results


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="short smoke run (seconds)")
    p.add_argument("--only", default=",".join(WORKLOADS),
                   help="comma-separated workloads to run (default: all)")
    p.add_argument("--out", help="JSON output path (default: bench/results/latest.json for "
                                 "a full run of every workload, none otherwise)")
    p.add_argument("--clock", choices=sorted(CLOCKS), default="cpu",
                   help="process CPU time (default) or wall time")
    p.add_argument("--worker", nargs="+", help=argparse.SUPPRESS)
    args = p.parse_args(argv)
    set_clock(args.clock)

    if args.worker:
        kind, *rest = args.worker
        if kind == "deep_chain":
            print(json.dumps(worker_deep_chain(int(rest[0]))))
        elif kind == "memory":
            print(json.dumps(worker_memory(rest[0], int(rest[1]))))
        else:
            p.error(f"unknown worker {kind}")
        return 0

    only = [w.strip() for w in args.only.split(",") if w.strip()]
    unknown = set(only) - set(WORKLOADS)
    if unknown:
        p.error(f"unknown workload(s): {', '.join(sorted(unknown))}")
    config = QUICK if args.quick else FULL

    def log(msg):
        print(msg, file=sys.stderr, flush=True)

    import numpy as np

    started = _dt.datetime.now(_dt.timezone.utc)
    t0 = time.perf_counter()
    results = run_suite(config, only, log)
    rows = summarise(results)
    print()
    print_table(rows)
    print(f"Times are {'process CPU time' if CLOCK == 'cpu' else 'wall time'}; "
          f"load average at start {machine_info().get('load_average_at_start')}.")

    report = {
        "date": started.isoformat(timespec="seconds"),
        "command": "./run.sh bench" + "".join(" " + a for a in (argv or sys.argv[1:])),
        "quick": args.quick,
        "machine": machine_info(),
        "python": sys.version,
        "numpy": np.__version__,
        "commit": git_commit(),
        "clock": {"cpu": "process CPU time", "wall": "wall time"}[CLOCK],
        "wall_seconds": round(time.perf_counter() - t0, 1),
        "config": {w: config[w] for w in only},
        "results": results,
        "summary": rows,
    }
    out = args.out
    if out is None and not args.quick and set(only) == set(WORKLOADS):
        out = HERE / "results" / "latest.json"
    if out:
        Path(out).parent.mkdir(parents=True, exist_ok=True)
        with open(out, "w") as f:
            json.dump(report, f, indent=1)
            f.write("\n")
        log(f"results written to {os.path.relpath(out, Path.cwd())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
