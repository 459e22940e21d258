"""A training run's snapshots (History.snapshot) drawn as a decision-boundary movie
(tovelix.movie), in a notebook and as a GIF on disk, without ffmpeg."""

import numpy as np
import pytest
from _tovelix import MLP
from helpers import need
from tovelix import optim, params
from tovelix.demo import loss_and_accuracy, make_moons
from tovelix.history import History


@pytest.fixture
def run():
    """A short run on a few points, with a snapshot every third step."""
    X, y = make_moons(16, seed=3)
    net = MLP(2, [4, 1])
    params.init(net, 2)
    optimizer = optim.SGD(net, lr=0.1)
    history = History("step")
    for step in range(7):
        loss, accuracy = loss_and_accuracy(net, X, y)
        loss.backward()
        optimizer.step()
        history.record(loss=loss, accuracy=accuracy)
        if step % 3 == 2:
            history.snapshot(net)
    return history, net, X, y


def test_snapshots_keep_the_values_after_their_row(run):
    history, net, _, _ = run
    assert [row for row, _ in history.snapshots] == [2, 5]
    # the run went on for a step after the last snapshot
    assert not np.array_equal(history.snapshots[-1][1], params.values(net))
    history.snapshot(net)
    assert np.array_equal(history.snapshots[-1][1], params.values(net))
    history.snapshots[-1][1][:] = 0.0  # a copy: the history keeps its own
    assert np.array_equal(history.snapshots[-1][1], params.values(net))
    with pytest.raises(ValueError, match="already has a snapshot after row 6"):
        history.snapshot(net)
    with pytest.raises(IndexError, match="record\\(\\) the row first"):
        History().snapshot(net)


@pytest.mark.heavy
def test_movie_has_a_frame_per_snapshot_and_leaves_the_network_alone(run, tmp_path):
    need("matplotlib", "plot")
    import matplotlib

    matplotlib.use("Agg")
    from PIL import Image
    from tovelix.movie import boundary_movie, save_gif

    history, net, X, y = run
    before = params.values(net)
    movie = boundary_movie(history, net, X, y, resolution=8, interval=250)
    gif = save_gif(movie, tmp_path / "run.gif")
    assert np.array_equal(params.values(net), before)
    with Image.open(gif) as picture:
        assert picture.format == "GIF" and picture.n_frames == 2
        assert picture.info["duration"] == 250
        first = np.asarray(picture.convert("RGB"))
        picture.seek(1)
        second = np.asarray(picture.convert("RGB"))
    assert not np.array_equal(first, second)  # the boundary moved
    # the title of the last frame drawn is its row's line
    assert movie._fig.axes[0].get_title() == history.line(5, of=7, columns=["loss", "accuracy"])


@pytest.mark.heavy
def test_movie_refuses_what_it_cannot_draw(run, tmp_path):
    need("matplotlib", "plot")
    from tovelix.movie import boundary_movie, save_gif

    history, net, X, y = run
    cases = [
        ((History(), net, X, y), {}, ValueError, "has no snapshots"),
        ((history, MLP(2, [3, 1]), X, y), {}, ValueError, "taken of another network"),
        ((history, net, X[:, :1], y), {}, ValueError, "X must hold points of two coordinates"),
        ((history, net, X, y), {"resolution": 1}, ValueError, "resolution must be an int"),
    ]
    for args, options, error, message in cases:
        with pytest.raises(error, match=message):
            boundary_movie(*args, **options)
    movie = boundary_movie(history, net, X, y, resolution=4)
    with pytest.raises(ValueError, match="fps must be a number above 0"):
        save_gif(movie, tmp_path / "never.gif", fps=0)
    assert not (tmp_path / "never.gif").exists()
    save_gif(movie, tmp_path / "slow.gif", fps=2)  # an animation must be drawn once
