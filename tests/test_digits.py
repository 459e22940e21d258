"""The digits demo: data, split, confusion counts, command line, learning."""

import importlib
import io

import numpy as np
import pytest
from helpers import PNG_MAGIC, Terminal
from tovelix import demo, digits

pytest.importorskip("sklearn", reason="the digits come with the data extra")


def test_digits_load_as_scaled_float32_rows():
    images, labels = digits.load_digits()
    assert images.shape == (1797, 64) and images.dtype == np.float32
    assert images.min() == 0.0 and images.max() == 1.0
    assert sorted(set(labels.tolist())) == list(range(10))


def test_split_holds_out_the_same_share_of_every_digit_reproducibly():
    _, labels = digits.load_digits()
    train, test = digits.split(labels, 0.2, seed=3)
    assert len(set(train) | set(test)) == len(labels) and not set(train) & set(test)
    for digit in range(10):
        count = np.sum(labels == digit)
        assert np.sum(labels[test] == digit) == round(0.2 * count)
    again = digits.split(labels, 0.2, seed=3)
    assert np.array_equal(again[1], test)
    assert not np.array_equal(digits.split(labels, 0.2, seed=4)[1], test)


def test_confusion_counts_true_against_predicted():
    counts = digits.confusion(np.array([0, 1, 1, 2, 2, 2]), np.array([0, 1, 2, 2, 2, 0]), classes=3)
    assert counts.tolist() == [[1, 0, 0], [0, 1, 1], [1, 0, 2]]


def test_batch_loss_is_the_mean_cross_entropy_of_the_scores():
    from _tovelix import MLP
    from tovelix import params

    images, labels = digits.load_digits()
    net = MLP(64, [32, 10])
    params.init(net, 5)
    loss, right = digits.batch_loss(net, images[:4], labels[:4])
    reference, hits = 0.0, 0
    for image, label in zip(images[:4], labels[:4]):
        s = np.array([n.data() for n in net(image)], dtype=np.float64)
        reference += np.log(np.sum(np.exp(s - s.max()))) + s.max() - s[label]
        hits += int(np.argmax(s) == label)
    assert loss.data() == pytest.approx(reference / 4, rel=1e-5)
    assert right == hits


def test_without_scikit_learn_the_command_names_the_extra(monkeypatch, capsys):
    real = importlib.import_module

    def no_sklearn(name, *args):
        if name.startswith("sklearn"):
            raise ModuleNotFoundError(f"No module named {name!r}")
        return real(name, *args)

    monkeypatch.setattr(importlib, "import_module", no_sklearn)
    out = io.StringIO()
    with pytest.raises(SystemExit) as caught:
        digits.main(["-o", "unused.png"], stream=out)
    assert caught.value.code == 2 and out.getvalue() == ""
    (line,) = capsys.readouterr().err.splitlines()
    assert line == (
        "python -m tovelix.demo digits: error: the digits data set comes with scikit-learn: "
        'pip install "tovelix[data]" (./run.sh installs it)'
    )


@pytest.mark.parametrize(
    "argv, message",
    [
        (["digits", "-o", "/nonexistent/x.png"], "the directory /nonexistent does not exist"),
        (["digits", "--epochs", "0"], "--epochs must be at least 1"),
        (["digits", "--lr", "-1"], "--lr must be positive"),
    ],
)
def test_demo_command_line_passes_digits_on(argv, message, capsys):
    with pytest.raises(SystemExit) as caught:
        demo.cli(argv)
    assert caught.value.code == 2
    err = capsys.readouterr().err
    assert "python -m tovelix.demo digits" in err and message in err


def test_epoch_bar_on_a_terminal():
    term = Terminal()
    bar = digits.EpochBar(3, 4, term)
    for b in range(4):
        bar.batch(0, b + 1, 0.25)
    bar.epoch(0, 0.25, 0.5, 1.5)
    text = term.getvalue()
    assert text.count("\r") == 5 and text.endswith("\n")
    assert "batch 4/4" in text and "#" * 30 in text
    assert "epoch 1/3  loss 0.2500  training accuracy  50.0%  1.50 s" in text


@pytest.mark.heavy
def test_default_run_reaches_95_percent_and_draws_the_picture(tmp_path):
    # The split, the initial weights and the batch order all come from the seed,
    # so this run is the same on every machine.
    out = io.StringIO()
    path = tmp_path / "digits.png"
    result = digits.main(["-o", str(path)], stream=out)
    assert result.accuracy >= 0.95, out.getvalue()
    assert path.read_bytes().startswith(PNG_MAGIC)
    text = out.getvalue()
    assert text.count(" s\n") >= digits.DEFAULT_EPOCHS  # the time of every epoch
    assert f"Held-out accuracy {result.accuracy:.1%}" in text
    assert result.confusion.sum() == 359 and np.trace(result.confusion) == round(
        359 * result.accuracy
    )
