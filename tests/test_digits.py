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
        (["digits", "--lr", "-1"], "argument --lr: must be positive"),
        (["digits", "--lr", "inf"], "argument --lr: must be positive"),
        # finite as a double, but infinite or 0 in float32, where Adam computes
        (["digits", "--lr", "1e39"], "within float32's range (1.4e-45 to 3.4e+38); got '1e39'"),
        (["digits", "--lr", "1e-50"], "within float32's range (1.4e-45 to 3.4e+38); got '1e-50'"),
        (["digits", "--seed", "-1"], "argument --seed: must be a non-negative integer; got '-1'"),
    ],
)
def test_demo_command_line_passes_digits_on(argv, message, capsys):
    with pytest.raises(SystemExit) as caught:
        demo.cli(argv)
    assert caught.value.code == 2
    err = capsys.readouterr().err
    assert "Traceback" not in err
    last = err.splitlines()[-1]
    assert last.startswith("python -m tovelix.demo digits: error: ") and message in last


@pytest.mark.parametrize("terminal", [False, True])
def test_training_shows_a_line_per_epoch_and_a_bar_only_on_a_terminal(terminal):
    from _tovelix import MLP

    images, labels = digits.load_digits()
    stream = Terminal() if terminal else io.StringIO()
    run = digits.train(
        MLP(64, [4, 10]),
        images[:40],
        labels[:40],
        epochs=2,
        batch_size=16,
        lr=0.01,
        seed=1,
        stream=stream,
    )
    text = stream.getvalue()
    assert len(run.batches) == 6 and run.batches["epoch"].tolist()[:3] == [1 / 3, 2 / 3, 1.0]
    assert len(run.epochs) == 2 and run.epochs.columns == ("loss", "train_accuracy", "seconds")
    assert run.epochs["loss"][0] == pytest.approx(np.mean(run.batches["loss"][:3]))
    for epoch in range(2):
        assert run.epochs.line(epoch, of=2) + "\n" in text
    # The bar of an epoch is drawn over its batches and cleared before its line.
    assert ("\r" in text) == terminal and ("epoch 1/2:" in text) == terminal
    assert text.replace("\r", "\n").splitlines()[-1] == run.epochs.line(of=2)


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
    assert len(result.history.epochs) == digits.DEFAULT_EPOCHS
    assert f"Held-out accuracy {result.accuracy:.1%}" in text
    assert result.confusion.sum() == 359 and np.trace(result.confusion) == round(
        359 * result.accuracy
    )
