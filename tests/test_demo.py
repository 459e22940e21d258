"""The half-moons demo: data, loss pieces, progress output, picture, learning."""

import io
import subprocess
import sys

import numpy as np
import pytest
from _tovelix import Node
from helpers import PNG_MAGIC, Terminal
from tovelix import demo


def test_moons_are_reproducible_and_balanced():
    X, y = demo.make_moons(100, seed=3)
    X2, y2 = demo.make_moons(100, seed=3)
    assert X.dtype == np.float32 and X.shape == (100, 2)
    assert np.array_equal(X, X2) and np.array_equal(y, y2)
    assert sorted(set(y)) == [-1.0, 1.0] and (y == 1.0).sum() == 50
    assert not np.array_equal(X, demo.make_moons(100, seed=4)[0])
    # The upper moon lies higher on average than the lower one.
    assert X[y == 1.0, 1].mean() > X[y == -1.0, 1].mean() + 0.5


@pytest.mark.parametrize("u, value, slope", [(2.0, 2.0, 1.0), (0.5, 0.5, 1.0), (-3.0, 0.0, 0.0)])
def test_hinge_is_clipped_at_zero(u, value, slope):
    x = Node(u)
    h = demo.hinge(x)
    assert h.data() == pytest.approx(value, abs=1e-6)
    h.backward()
    assert x.grad() == pytest.approx(slope, abs=1e-6)


def test_loss_combines_hinge_and_penalty():
    from _tovelix import MLP

    X, y = demo.make_moons(10, seed=1)
    model = MLP(2, [16, 16, 1])
    loss, accuracy = demo.loss_and_accuracy(model, X, y)
    scores = np.array([model(x)[0].data() for x in X])
    hinge = np.maximum(0.0, 1.0 - y * scores).mean()
    penalty = demo.ALPHA * sum(p.data() ** 2 for p in model.parameters())
    assert loss.data() == pytest.approx(hinge + penalty, rel=1e-4)
    assert accuracy == np.mean(np.where(scores > 0, 1.0, -1.0) == y)


def test_main_writes_the_picture(tmp_path):
    out = io.StringIO()
    path = tmp_path / "moons.png"
    result = demo.main(["--steps", "12", "--output", str(path), "--seed", "5"], stream=out)
    assert path.read_bytes().startswith(PNG_MAGIC)
    text = out.getvalue()
    assert text.endswith(f"Wrote {path}\n")
    # Plain progress lines when the output is no terminal: the first, every
    # tenth and the last step.
    steps = [line[:10] for line in text.splitlines() if line.startswith("step")]
    assert steps == ["step  1/12", "step 11/12", "step 12/12"]
    assert "\r" not in text
    assert result.steps == 12 and len(result.history) == 12
    assert result.history.columns == ("loss", "accuracy", "seconds")
    assert 0.0 <= result.accuracy <= 1.0


def test_default_picture_goes_to_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    demo.main(["--steps", "1"], stream=io.StringIO())
    assert (tmp_path / "tovelix-demo.png").read_bytes().startswith(PNG_MAGIC)


def test_progress_bar_on_a_terminal():
    from _tovelix import MLP

    X, y = demo.make_moons(10, seed=1)
    term = Terminal()
    history = demo.train(MLP(2, [4, 1]), X, y, 4, term)
    text = term.getvalue()
    # One bar redrawn in place: no plain progress lines, the last state kept.
    assert text.startswith("\r") and text.endswith("\n") and text.count("\n") == 1
    assert "4/4" in text and history.summary(columns=("loss", "accuracy")) in text
    assert "step 1/4" not in text


@pytest.mark.parametrize(
    "argv, message",
    [
        (["--steps", "0"], "--steps must be at least 1"),
        (["--steps", "x"], "argument --steps: invalid int value: 'x'"),
        (["--seed", "1.5"], "argument --seed: must be a non-negative integer; got '1.5'"),
        (["--seed", "-1"], "argument --seed: must be a non-negative integer; got '-1'"),
        (["--init-seed", "-3"], "argument --init-seed: must be a non-negative integer; got '-3'"),
    ],
)
def test_bad_options_end_in_one_error_line_with_status_2(argv, message, capsys):
    with pytest.raises(SystemExit) as caught:
        demo.parse_args(argv)
    assert caught.value.code == 2
    err = capsys.readouterr().err
    assert err.splitlines()[-1] == f"python -m tovelix.demo: error: {message}"
    assert "Traceback" not in err


def test_the_command_line_fails_without_a_traceback():
    # The whole program in a child, as a user runs it.
    result = subprocess.run(
        [sys.executable, "-m", "tovelix.demo", "--seed", "-1"], capture_output=True, text=True
    )
    assert result.returncode == 2 and result.stdout == ""
    assert result.stderr.splitlines()[-1].endswith("got '-1'")
    assert "Traceback" not in result.stderr


def test_init_seed_fixes_the_initial_weights(tmp_path):
    from _tovelix import MLP
    from tovelix import params

    runs = [
        demo.main(
            ["--steps", "3", "--init-seed", "4", "-o", str(tmp_path / f"{k}.png")], io.StringIO()
        )
        for k in range(2)
    ]
    assert runs[0].history["loss"].tolist() == runs[1].history["loss"].tolist()
    # The first step's loss is that of the network params.init makes from the seed.
    net = MLP(2, [16, 16, 1])
    params.init(net, 4)
    X, y = demo.make_moons(demo.SAMPLES, seed=demo.DEFAULT_SEED)
    assert runs[0].history["loss"][0] == demo.loss_and_accuracy(net, X, y)[0].data()


def test_help_says_which_seed_does_what(capsys):
    with pytest.raises(SystemExit):
        demo.parse_args(["--help"])
    text = " ".join(capsys.readouterr().out.split())
    assert "--seed SEED seed of the data set" in text
    assert "--init-seed SEED seed of the initial weights, drawn by tovelix.params.init" in text
    assert "random weights" in text


def test_default_run_learns_the_moons(tmp_path):
    # Initial weights are random; one unlucky start may fall short, two in a row
    # would mean the demo is broken.
    accuracies = []
    for attempt in range(2):
        result = demo.main(["--output", str(tmp_path / f"run{attempt}.png")], stream=io.StringIO())
        accuracies.append(result.accuracy)
        if result.accuracy >= 0.95:
            break
    assert max(accuracies) >= 0.95, accuracies


@pytest.mark.parametrize(
    "target, reason",
    [
        ("missing/x.png", "the directory {tmp}/missing does not exist"),
        (".", "{tmp} is a directory"),
        ("file.txt/x.png", "{tmp}/file.txt is not a directory"),
        ("x.xyz", "cannot write a picture as .xyz; use one of"),
        # matplotlib would add .png to a name without a suffix: that path is checked
        ("taken", "{tmp}/taken.png is a directory"),
        ("taken.", "{tmp}/taken.png is a directory"),
    ],
)
def test_unusable_output_path_fails_before_training_in_one_line(
    target, reason, tmp_path, monkeypatch, capsys
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file.txt").write_text("")
    (tmp_path / "taken.png").mkdir()
    out = io.StringIO()
    with pytest.raises(SystemExit) as caught:
        demo.main(["--steps", "1000000", "-o", target], stream=out)
    assert caught.value.code == 2
    assert out.getvalue() == ""  # nothing was trained
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("python -m tovelix.demo: error: ")
    assert reason.format(tmp=tmp_path) in line


@pytest.mark.parametrize("name", ["moons", "moons."])
def test_a_name_without_suffix_is_written_and_reported_with_png(name, tmp_path):
    out = io.StringIO()
    result = demo.main(["--steps", "1", "-o", str(tmp_path / name)], stream=out)
    written = tmp_path / "moons.png"
    assert [p.name for p in tmp_path.iterdir()] == ["moons.png"]
    assert written.read_bytes().startswith(PNG_MAGIC)
    assert result.output == str(written) and out.getvalue().endswith(f"Wrote {written}\n")


def test_picture_title_names_the_data_seed_and_the_steps(tmp_path, monkeypatch):
    from matplotlib.figure import Figure

    titles = []
    save = Figure.savefig

    def savefig(fig, *args, **kwargs):
        titles.append(fig.get_suptitle())
        save(fig, *args, **kwargs)

    monkeypatch.setattr(Figure, "savefig", savefig)
    demo.main(["--steps", "3", "--seed", "11", "-o", str(tmp_path / "m.png")], stream=io.StringIO())
    demo.main(["--steps", "2", "--init-seed", "5", "-o", str(tmp_path / "m.png")], io.StringIO())
    assert "data seed 11, random weights, 3 steps" in titles[0]
    assert "data seed 7, init seed 5, 2 steps" in titles[1]
