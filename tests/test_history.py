"""tovelix.history: the record of a run, its lines and its picture."""

import re

import numpy as np
import pytest
from _tovelix import Node
from tovelix.history import History


def test_rows_keep_their_numbers_and_time_themselves():
    history = History("step")
    history.record(loss=Node(0.5), accuracy=np.float32(0.25))
    history.record(loss=0.25, accuracy=0.5, seconds=3.0)
    assert len(history) == 2 and history.columns == ("loss", "accuracy", "seconds")
    assert history["loss"].tolist() == [0.5, 0.25]  # a Node gives its value
    assert history["accuracy"].dtype == np.float64 and history["accuracy"].tolist() == [0.25, 0.5]
    seconds = history["seconds"]
    assert seconds[0] >= 0.0 and seconds[1] == 3.0  # a given time is kept
    history["loss"][0] = 9.0  # a column is a copy
    assert history["loss"][0] == 0.5


@pytest.mark.parametrize(
    "second_row, message",
    [
        ({"loss": 1.0}, "every row holds the columns loss, accuracy, seconds; got loss"),
        ({"loss": 1.0, "accuracy": 1.0, "lr": 0.1}, "got loss, accuracy, lr"),
        ({}, "got none"),
    ],
)
def test_every_row_has_the_same_columns(second_row, message):
    history = History()
    history.record(loss=1.0, accuracy=0.5)
    with pytest.raises(ValueError, match=message):
        history.record(**second_row)
    assert len(history) == 1 and history["loss"].tolist() == [1.0]


@pytest.mark.parametrize("value", ["low", [0.5], None])
def test_a_value_that_is_no_number_is_named(value):
    history = History()
    message = f"accuracy must be a number or a Node; got {value!r}"
    with pytest.raises(TypeError, match=re.escape(message)):
        history.record(loss=1.0, accuracy=value)
    assert len(history) == 0 and history.columns == ()


def test_wrong_names_and_rows_say_what_there_is():
    history = History()
    with pytest.raises(KeyError, match="no column 'loss'; the columns are none yet"):
        history["loss"]
    with pytest.raises(IndexError, match="no rows yet"):
        history.line()
    history.record(loss=1.0)
    with pytest.raises(KeyError, match="no column 'los'; the columns are loss, seconds"):
        history.plot("los")
    with pytest.raises(IndexError, match="no row 1; the history has 1"):
        history.line(1)
    assert repr(history) == "<History: 1 epoch of loss, seconds>"


@pytest.mark.parametrize(
    "row, kwargs, line",
    [
        ({"loss": 0.25, "seconds": 1.5}, {}, "epoch 1  loss 0.2500  1.50 s"),
        ({"loss": 0.25, "seconds": 1.5}, {"of": 12}, "epoch  1/12  loss 0.2500  1.50 s"),
        ({"loss": 2.5e-5, "seconds": 0.0}, {}, "epoch 1  loss 2.500e-05  0.00 s"),
        ({"loss": 0.0, "seconds": 0.0}, {}, "epoch 1  loss 0.0000  0.00 s"),
        (
            {"loss": 1.0, "train_accuracy": 0.975, "seconds": 0.25},
            {"columns": ["train_accuracy"]},
            "epoch 1  train accuracy  97.5%",
        ),
    ],
)
def test_a_row_as_a_progress_line(row, kwargs, line):
    history = History()
    history.record(**row)
    assert history.line(**kwargs) == line


def test_plot_draws_each_column_and_adds_runs_to_given_axes():
    matplotlib = pytest.importorskip("matplotlib", reason="the plot extra brings matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    first, second = History("step"), History("step")
    for k in range(3):
        first.record(loss=1.0 / (k + 1), accuracy=0.5 + 0.1 * k, seconds=0.1)
        second.record(loss=-1.0, accuracy=0.25, seconds=0.2)
    axes = first.plot(label="first")
    assert [ax.get_ylabel() for ax in axes] == ["loss", "accuracy (%)", "seconds (s)"]
    assert [ax.get_yscale() for ax in axes] == ["log", "linear", "linear"]
    assert axes[1].get_lines()[0].get_xydata().tolist() == [[1, 50], [2, 60], [3, 70]]
    assert axes[0].get_xlabel() == "step"
    # A second run goes onto the same panels, each curve with its own label.
    assert second.plot(axes=axes, label="second") == axes
    assert [line.get_label() for line in axes[2].get_lines()] == ["first", "second"]
    # One column against another, on one given panel.
    _, ax = plt.subplots()
    (panel,) = first.plot("loss", x="accuracy", axes=ax, color="red")
    assert panel is ax and ax.get_xlabel() == "accuracy"
    assert ax.get_lines()[0].get_xdata().tolist() == pytest.approx([0.5, 0.6, 0.7])
    with pytest.raises(
        ValueError, match=r"2 column\(s\) \(loss, accuracy\) need as many axes; got 3"
    ):
        first.plot("loss", "accuracy", axes=axes)
    plt.close("all")
