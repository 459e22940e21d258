"""The half-moons demo: data, loss pieces, progress output, picture, learning."""

import io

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
    assert str(path) in text
    # Plain progress lines when the output is no terminal.
    assert "step    0" in text and "step   10" in text and "step   11" in text
    assert "\r" not in text
    assert result.steps == 12 and len(result.losses) == 13
    assert 0.0 <= result.accuracy <= 1.0


def test_default_picture_goes_to_the_current_directory(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    demo.main(["--steps", "1"], stream=io.StringIO())
    assert (tmp_path / "tovelix-demo.png").read_bytes().startswith(PNG_MAGIC)


def test_progress_bar_on_a_terminal():
    term = Terminal()
    bar = demo.Progress(4, term)
    for step in range(4):
        bar.update(step, 0.5, 0.75)
    text = term.getvalue()
    assert text.count("\r") == 4 and text.endswith("\n")
    assert "4/4" in text and "#" * 30 in text and "75.0%" in text


@pytest.mark.parametrize("argv", [["--steps", "0"], ["--steps", "x"], ["--seed", "1.5"]])
def test_bad_options(argv):
    with pytest.raises(SystemExit):
        demo.parse_args(argv)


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
    ],
)
def test_unusable_output_path_fails_before_training_in_one_line(
    target, reason, tmp_path, monkeypatch, capsys
):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "file.txt").write_text("")
    out = io.StringIO()
    with pytest.raises(SystemExit) as caught:
        demo.main(["--steps", "1000000", "-o", target], stream=out)
    assert caught.value.code == 2
    assert out.getvalue() == ""  # nothing was trained
    (line,) = capsys.readouterr().err.splitlines()
    assert line.startswith("python -m tovelix.demo: error: ")
    assert reason.format(tmp=tmp_path) in line


def test_picture_title_names_the_data_seed_and_the_steps(tmp_path, monkeypatch):
    from matplotlib.figure import Figure

    titles = []
    save = Figure.savefig

    def savefig(fig, *args, **kwargs):
        titles.append(fig.get_suptitle())
        save(fig, *args, **kwargs)

    monkeypatch.setattr(Figure, "savefig", savefig)
    demo.main(["--steps", "3", "--seed", "11", "-o", str(tmp_path / "m.png")], stream=io.StringIO())
    (title,) = titles
    assert "data seed 11" in title and "3 steps" in title
