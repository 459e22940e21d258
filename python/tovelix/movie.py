"""A training run as a movie: the decision boundary moving, step by step.

    history = History("step")
    for step in range(120):
        loss, accuracy = loss_and_accuracy(net, X, y)
        loss.backward()
        optimizer.step()
        history.record(loss=loss, accuracy=accuracy)
        if step % 4 == 3:
            history.snapshot(net)        # the weights after this step
    movie = boundary_movie(history, net, X, y)
    HTML(movie.to_jshtml())              # in a notebook: plays in the page
    save_gif(movie, "boundary.gif")      # on disk, through Pillow: no ffmpeg

Each frame loads one snapshot's weights into a copy of the network (``net``
itself is left as it is) and draws its score over the plane, as the demo's
picture does, beside the loss curve with the frame's row marked. Needs
matplotlib (the ``plot`` extra), which brings Pillow.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import TYPE_CHECKING

import numpy as np
import numpy.typing as npt
from _tovelix import MLP

from tovelix import params
from tovelix.demo import draw_boundary
from tovelix.history import History

if TYPE_CHECKING:
    from matplotlib.animation import FuncAnimation
    from matplotlib.artist import Artist

__all__ = ["boundary_movie", "save_gif"]


def boundary_movie(
    history: History,
    net: MLP,
    X: npt.ArrayLike,
    y: npt.ArrayLike,
    *,
    resolution: int = 40,
    interval: int = 200,
) -> FuncAnimation:
    """The decision boundary of ``net`` at each of ``history``'s snapshots, as an animation.

    ``X`` holds the points (two coordinates each) and ``y`` their labels, +1
    or -1; ``resolution`` is the number of grid points along each side of the
    map and ``interval`` the time between frames in milliseconds. The result
    is matplotlib's ``FuncAnimation``: ``to_jshtml()`` plays it in a
    notebook, ``save_gif`` writes it to a file.
    """
    import matplotlib.pyplot as plt
    from matplotlib.animation import FuncAnimation

    snapshots = history.snapshots
    if not snapshots:
        raise ValueError(
            "the history has no snapshots: call history.snapshot(net) after record() "
            "during the run, for example every few steps"
        )
    if not isinstance(net, MLP):
        raise TypeError(f"boundary_movie() draws an MLP's scores; got {type(net).__name__}")
    if not isinstance(resolution, int) or isinstance(resolution, bool) or resolution < 2:
        raise ValueError(f"resolution must be an int of at least 2, got {resolution!r}")
    points = np.asarray(X, dtype=np.float32)
    labels = np.asarray(y, dtype=np.float64)
    if points.ndim != 2 or points.shape[1] != 2 or labels.shape != (len(points),):
        raise ValueError(
            f"X must hold points of two coordinates and y one label for each; got X of shape "
            f"{points.shape} and y of shape {labels.shape}"
        )
    shape = params.shape(net)
    copy = MLP(shape.nin or 0, list(shape.nouts))
    count = len(net.parameters())
    for row, taken in snapshots:
        if taken.shape != (count,):
            raise ValueError(
                f"the snapshot after row {row} holds {taken.size} values, but the network has "
                f"{count} parameters: it was taken of another network"
            )

    figure, (ax_map, ax_loss) = plt.subplots(
        1, 2, figsize=(10, 4.4), gridspec_kw={"width_ratios": [1.15, 1]}, layout="constrained"
    )
    loss_column = next((c for c in history.columns if c.endswith("loss")), None)
    marker = None
    if loss_column is not None:
        history.plot(loss_column, axes=ax_loss, color="#2d3748", linewidth=1.8)
        ax_loss.grid(True, which="both", alpha=0.25)
        (marker,) = ax_loss.plot([], [], "o", color="#d62728", markersize=8, zorder=3)
    else:
        ax_loss.set_axis_off()
    shown = [c for c in history.columns if c != "seconds"]

    def frame(k: int) -> list[Artist]:
        row, taken = snapshots[k]
        params.load(copy, taken)
        ax_map.clear()
        draw_boundary(ax_map, copy, points, labels, resolution)
        ax_map.set_title(history.line(row, of=len(history), columns=shown), fontsize=10)
        if marker is not None and loss_column is not None:
            marker.set_data([row + 1], [history[loss_column][row]])
        return []

    movie = FuncAnimation(figure, frame, frames=len(snapshots), interval=interval, blit=False)
    plt.close(figure)  # shown through the animation, not as a still picture as well
    return movie


def save_gif(
    movie: FuncAnimation, path: str | os.PathLike[str], *, fps: float | None = None
) -> Path:
    """Writes the animation to an animated GIF through Pillow (no ffmpeg needed).

    ``fps`` is the number of frames a second; by default the animation's own
    pace (1000 / its interval).
    """
    from matplotlib.animation import PillowWriter

    target = Path(path)
    pace = fps if fps is not None else 1000.0 / movie._interval  # type: ignore[attr-defined]
    if not (isinstance(pace, float | int) and not isinstance(pace, bool) and 0 < pace <= 100):
        raise ValueError(f"fps must be a number above 0 and at most 100, got {fps!r}")
    # matplotlib's types ask for a whole number, but Pillow takes the time of a
    # frame in milliseconds, 1000 / fps, and any pace works
    movie.save(str(target), writer=PillowWriter(fps=pace))  # type: ignore[arg-type]
    return target
