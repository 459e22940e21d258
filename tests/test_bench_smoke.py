"""The benchmark's pure-Python engine must compute what the extension computes,
or the speed ratios compare different work. No timing is checked here."""

import importlib.util
import io
import json
import math
import os
import shutil
import sys
from pathlib import Path

import _tovelix as tvx
import numpy as np
import pytest
import tovelix
from helpers import reachable
from tovelix import demo, digits, params

BENCH = Path(__file__).resolve().parent.parent / "bench"
sys.path.insert(0, str(BENCH))
import compare  # noqa: E402
import pyengine  # noqa: E402
import revisions  # noqa: E402
import trainer  # noqa: E402
from workloads import floor, ops, tasks, torch_contenders  # noqa: E402

# The command line, bench/run.py, by a name of its own.
_spec = importlib.util.spec_from_file_location("bench_run", BENCH / "run.py")
bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(bench)

ENGINES = [tvx, pyengine]
needs_gxx = pytest.mark.skipif(
    shutil.which("g++") is None, reason="needs g++ to build the C++ floor"
)


def close(a, b, rel=1e-4, abs_=1e-5):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return a == b or math.isclose(a, b, rel_tol=rel, abs_tol=abs_)


def mixed_expression(E, values):
    a, b, c, d = (E.Node(v) for v in values)
    e = (a * b + 2.0 * c).relu() - d / (a + 1.5)
    f = (-e) ** 2.0 + (b**c) * 0.5 + 3 * a
    g = (f * e + (-f).relu() + c.__rsub__(d)).relu()
    return [a, b, c, d], g


@pytest.mark.parametrize("values", [(1.5, 0.7, 2.0, -0.3), (-0.8, 1.2, 0.5, 2.5)])
def test_python_engine_agrees_on_values_gradients_and_shape(values):
    leaves = {}
    roots = {}
    for E in ENGINES:
        leaves[E], roots[E] = mixed_expression(E, values)
        roots[E].backward()
    t, p = roots[tvx], roots[pyengine]
    assert close(t.data(), p.data())
    for lt, lp in zip(leaves[tvx], leaves[pyengine]):
        assert close(lt.grad(), lp.grad()), (lt, lp)
    ops_t = sorted(n.op() for n in reachable(t))
    ops_p = sorted(n.op() for n in reachable(p))
    assert ops_t == ops_p


@pytest.mark.parametrize("E", ENGINES, ids=["tovelix", "pyengine"])
def test_python_engine_follows_the_same_operand_rules(E):
    x, y = E.Node(1.0), E.Node(2.0)
    for bad in (lambda: x - 1.0, lambda: 1.0 - x, lambda: x / 2.0, lambda: 2.0 / x):
        with pytest.raises(TypeError):
            bad()
    assert [n.data() for n in (3.0 * x).prev()] == [1.0, 3.0]
    assert [n.data() for n in x.__rmul__(y).prev()] == [2.0, 1.0]
    assert [n.data() for n in x.__radd__(y).prev()] == [2.0, 1.0]
    assert [n.op() for n in (x - y).prev()] == ["", "neg"]
    assert [n.op() for n in (x / y).prev()] == ["", "pow"]


def test_ops_workload_builds_the_same_graph_in_both_engines():
    iters = 50
    roots = {}
    for E in ENGINES:
        leaves = [E.Node(0.5 + 0.01 * i) for i in range(10)]
        roots[E] = ops.build_ops(leaves, iters)
        roots[E].backward()
        assert len(reachable(roots[E])) - len(leaves) == ops.OPS_PER_ITER * iters
        roots[E] = (roots[E], leaves)
    (rt, lt), (rp, lp) = roots[tvx], roots[pyengine]
    assert close(rt.data(), rp.data())
    assert all(close(a.grad(), b.grad()) for a, b in zip(lt, lp))


RELU_OP = tvx.Node(1.0).relu().op()

# The training workloads' tasks, with the parameter count of their networks
# and a number of samples to check them on (a few: the larger network has
# more rectifiers, and network_away_from_kink has to find one whose inputs
# all keep away from the kink).
TASKS = [
    pytest.param(tasks.MLP_TRAIN, 337, 8, id="mlp_train"),
    pytest.param(tasks.MLP_LARGE, 8970, 3, id="mlp_large"),
]


def near_kink(model, rows):
    """True if some rectifier input of the forward pass is so close to 0 that
    single and double precision could take different slopes."""
    roots = [demo.node_sum(model(x)) for x in rows]  # one walk reaches every output
    return any(
        n.op() == RELU_OP and abs(n.prev()[0].data()) < 1e-3
        for root in roots
        for n in reachable(root)
    )


def network_away_from_kink(task, rows):
    """A fresh network of the task none of whose rectifiers sees an input at
    the kink, where float32 and double rounding could pick different slopes."""
    for _ in range(20):
        model = task.model(tvx)
        if not near_kink(model, rows):
            return model
    pytest.skip("every random network had a rectifier input at the kink")


def test_training_follows_the_demo_schedule_over_the_run():
    points, labels = demo.make_moons(6)
    model = tasks.NodeInputs(pyengine.MLP(2, [16, 16, 1]), pyengine.Node)
    rates = []
    model.step = rates.append  # records the learning rates instead of stepping
    run = tasks.Training(model, points.tolist(), labels, length=3)
    for _ in range(3):
        run.step()
    assert rates == [demo.learning_rate(k, 3) for k in range(3)] == floor.floor_rates(2)


@pytest.mark.parametrize("task, params, samples", TASKS)
def test_training_step_agrees_with_the_extension(task, params, samples):
    points, labels = task.data(samples)
    rows = list(points)
    model = network_away_from_kink(task, rows)
    twin = task.model(pyengine)
    tp, pp = model.parameters(), twin.parameters()
    assert len(tp) == len(pp) == params
    for a, b in zip(tp, pp):
        b.v = a.data()

    ours = tasks.Training(model, rows, labels, 2, task.loss)
    theirs = tasks.Training(
        tasks.NodeInputs(twin, pyengine.Node), points.tolist(), labels, 2, task.loss
    )
    for _ in range(2):
        loss_t, acc_t = ours.step()
        loss_p, acc_p = theirs.step()
        assert close(loss_t, loss_p)
        assert acc_t == acc_p
        for a, b in zip(model.parameters(), twin.parameters()):
            assert close(a.data(), b.data())
            assert a.grad() == b.grad() == 0.0
            assert a.prev() == [] and b.prev() == []


class FixedScores:
    """A stand-in network that answers sample i with the given scores, as
    new nodes of the engine, and has one parameter."""

    def __init__(self, E, scores, parameter):
        self.E = E
        self.scores = scores
        self.outputs = []
        self.param = E.Node(parameter)

    def __call__(self, i):
        self.outputs.append([self.E.Node(v) for v in self.scores[i]])
        return self.outputs[-1]

    def parameters(self):
        return [self.param]


@pytest.mark.parametrize("E", ENGINES, ids=["tovelix", "pyengine"])
def test_multiclass_loss_is_the_mean_hinge_over_the_wrong_classes(E):
    # Sample 0 (right class 0) leads class 1 by more than the margin and class
    # 2 by 0.5 only; sample 1 (right class 1) is beaten by class 2.
    scores = [[2.0, 0.5, 1.5], [0.0, 0.25, 3.0]]
    model = FixedScores(E, scores, parameter=2.0)
    loss, accuracy = tasks.multiclass_loss_and_accuracy(model, [0, 1], np.array([0, 1]))
    # margins 0, 0.5 (sample 0) and 0.75, 3.75 (sample 1), then the L2 term
    assert close(loss.data(), (0.0 + 0.5 + 0.75 + 3.75) / 4 + demo.ALPHA * 2.0**2, rel=1e-6)
    assert accuracy == 0.5
    loss.backward()
    grads = [[s.grad() for s in out] for out in model.outputs]
    expected = [[-0.25, 0.0, 0.25], [0.25, -0.5, 0.25]]
    for got, want in zip(grads, expected):
        assert all(close(g, w, rel=1e-6, abs_=1e-7) for g, w in zip(got, want)), grads
    assert close(model.param.grad(), demo.ALPHA * 2 * 2.0, rel=1e-6)


@pytest.mark.parametrize(
    "workload, figures",
    [
        ("ops", ("ops build", "ops backward", "ops teardown")),
        ("released_free", ("released_free teardown",)),
        pytest.param(
            "mlp_train",
            ("mlp_train array call, A/tovelix", "mlp_train nodes call, tovelix/B"),
            marks=needs_gxx,
        ),
        pytest.param(
            "mlp_large",
            ("mlp_large array call, A/tovelix", "mlp_large array call, tovelix/B"),
            marks=needs_gxx,
        ),
        ("backward", ("backward tree walk", "backward search", "backward search, demo graph")),
    ],
)
def test_quick_run_prints_the_summary(capsys, tmp_path, workload, figures):
    report = tmp_path / "report.json"
    assert bench.main(["--quick", "--only", workload, "--out", str(report)]) == 0
    out = capsys.readouterr().out
    for figure in figures:
        assert figure in out
    # A training run that diverged would time arithmetic on infinities and NaN.
    training = json.loads(report.read_text())["results"][workload].get("training", {})
    for name, losses in training.items():
        assert all(math.isfinite(v) for v in losses.values()), (name, losses)


@needs_gxx
@pytest.mark.parametrize("task, params, samples", TASKS)
def test_cxx_floor_does_the_same_training_arithmetic(tmp_path, task, params, samples):
    points, labels = task.data(samples)
    rows = list(points)
    model = network_away_from_kink(task, rows)
    data = tmp_path / "data.txt"
    steps = 2  # after the warm-up: the last loss depends on the schedule's length
    weights = [p.data() for p in model.parameters()]
    assert len(weights) == params
    floor.write_floor_data(data, task, points, labels, floor.floor_rates(steps), weights)
    exe, _ = floor.compile_floor(lambda msg: None)
    _, floor_first, floor_last = floor.run_floor(exe, data)

    run = tasks.Training(model, rows, labels, steps + 1, task.loss)
    losses = [run.step()[0] for _ in range(steps + 1)]
    assert close(floor_first, losses[0], rel=1e-5)
    assert close(floor_last, losses[-1], rel=1e-5)


@pytest.mark.parametrize(
    "args, message",
    [
        (["--rounds", "0"], "--rounds must be at least 1"),
        (["--callgrind"], "--callgrind needs --compare"),
        (["--compare", "HEAD", "--only", "ops"], "--only names neither"),
        (["--compare", "no-such-revision^"], "names no commit of this repository"),
        (["--torch-python", sys.executable, "--only", "ops"], "--only leaves it out"),
    ],
)
def test_refused_options_say_why(capsys, args, message):
    with pytest.raises(SystemExit):
        bench.main(["--quick", *args])
    assert message in capsys.readouterr().err


def test_rounds_replace_every_chosen_workloads_repeats(capsys, tmp_path):
    report = tmp_path / "report.json"
    only = "released_free,memory"
    assert bench.main(["--quick", "--only", only, "--rounds", "2", "--out", str(report)]) == 0
    assert "memory overall, leaves included, A/tovelix" in capsys.readouterr().out
    data = json.loads(report.read_text())
    assert [data["config"][w]["repeats"] for w in only.split(",")] == [2, 2]
    assert len(data["results"]["released_free"]["ns_per_node"]["large"]) == 2
    overall = data["results"]["memory"]["bytes_per_node_overall"]
    assert len(overall["tovelix"]) == len(overall["baseline_a"]) == 2


def test_digits_epoch_trains_as_the_digits_demo(capsys, tmp_path):
    report = tmp_path / "report.json"
    assert bench.main(["--quick", "--only", "digits_epoch", "--out", str(report)]) == 0
    assert "digits_epoch, 3 batches of 32" in capsys.readouterr().out
    result = json.loads(report.read_text())["results"]["digits_epoch"]
    assert result["repeats_agree"] and len(result["losses"]) == result["batches"] == 3

    images, labels = digits.load_digits()
    train_at, _ = digits.split(labels, seed=0)
    net = tvx.MLP(64, digits.SIZES)
    params.init(net, 0)
    run = digits.train(
        net,
        images[train_at],
        labels[train_at],
        epochs=1,
        batch_size=digits.DEFAULT_BATCH,
        lr=digits.DEFAULT_LR,
        seed=0,
        stream=io.StringIO(),
    )
    assert result["losses"] == list(run.batches["loss"][:3])


def site_of_this_build(tmp_path, learning_rate=None):
    """A directory holding copies of the installed extension and package, as
    `--compare` unpacks another build's; with the demo's schedule replaced by
    `learning_rate` (source text) if given."""
    site = tmp_path / "site"
    shutil.copytree(Path(tovelix.__file__).parent, site / "tovelix")
    shutil.copy(tvx.__file__, site)
    if learning_rate is not None:
        demo_py = site / "tovelix" / "demo.py"
        text = demo_py.read_text()
        old = "    return 1.0 - 0.9 * step / max(steps, 1)\n"
        assert old in text
        demo_py.write_text(text.replace(old, f"    return {learning_rate}\n"))
    return site


@pytest.mark.parametrize("changed", [False, True], ids=["same build", "changed schedule"])
def test_compare_runs_both_builds_and_checks_their_losses(tmp_path, changed):
    site = site_of_this_build(tmp_path, "0.5" if changed else None)
    workloads = ["mlp_train", "digits_epoch"]
    config = revisions.COMPARE_CONFIG["quick"] | {"rounds": 2}
    results = revisions.run_compare("REV", {"rev": site, "this": None}, workloads, config, print)
    assert Path(results["modules"]["rev"]).parent == site
    assert Path(results["modules"]["this"]).parent != site
    for w in workloads:
        assert [len(runs) for runs in results["seconds"][w].values()] == [2, 2]
    # Only the demo's schedule was changed: the digits run the same.
    assert results["losses_agree"] == {"mlp_train": not changed, "digits_epoch": True}
    rows = {row["figure"]: row for row in revisions.summarise_compare(results)}
    assert rows["mlp_train, REV and this: the 4 losses of every run"]["met"] is not changed
    assert len(rows["digits_epoch, REV/this (fresh process per build)"]["ratio"]["samples"]) == 2
    if not changed:
        demo_run = trainer.demo_steps(config["mlp_train"]["steps"])
        assert results["losses"]["mlp_train"]["this"] == demo_run["losses"]


def test_compare_refuses_a_child_that_imported_another_build(tmp_path):
    (tmp_path / "empty").mkdir()
    with pytest.raises(compare.CompareError, match="not the build in"):
        compare.child({"loop": "demo", "steps": 1, "warmup": 0}, tmp_path / "empty")


def torch_python():
    """An interpreter with PyTorch: this one if it has it, else the one
    TOVELIX_TORCH_PYTHON names, else None."""
    if importlib.util.find_spec("torch") is not None:
        return sys.executable
    return os.environ.get("TOVELIX_TORCH_PYTHON")


@needs_gxx
@pytest.mark.skipif(torch_python() is None, reason="needs an interpreter with PyTorch")
def test_torch_contenders_train_as_the_extension(capsys, tmp_path):
    report = tmp_path / "report.json"
    args = ["--quick", "--only", "mlp_train", "--torch-python", torch_python()]
    assert bench.main([*args, "--out", str(report)]) == 0
    out = capsys.readouterr().out
    assert "mlp_train, torch 0-d/tovelix" in out and "mlp_train, torch batched/tovelix" in out
    torch = json.loads(report.read_text())["results"]["mlp_train"]["torch"]
    for name, losses in torch["losses"].items():
        reference = torch["tovelix_losses"][name]
        assert len(losses) == len(reference) == torch["steps_per_repeat"][name] + 1
        assert (
            torch_contenders.relative_difference(losses, reference)
            <= torch_contenders.TORCH_AGREEMENT
        )
