"""A record of a training run: one row of numbers per step or epoch, printed as
lines and drawn as curves.

    from tovelix.history import History

    history = History("epoch")
    for epoch in range(20):
        ...                                            # one pass over the data
        history.record(loss=loss, accuracy=right / total)
        print(history.line(of=20))   # epoch  3/20  loss 0.2514  accuracy  91.0%  0.42 s
    history.plot()                   # loss, accuracy and seconds, one panel each

``snapshot(net)`` after a row keeps the network's parameter values with it,
from which ``tovelix.movie`` draws the run as a movie.

Each row holds the same named numbers; a ``Node`` gives its value. Unless a
row gives its own, its ``seconds`` is the time since the previous row (or since
the History was made): the time that step or epoch took. In lines and
pictures a column whose name ends in ``accuracy`` is a percentage, and one
whose name ends in ``loss`` is drawn on a log scale when it stays positive.
"""

from __future__ import annotations

import time
from collections.abc import Iterable, Sequence
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt
from _tovelix import Module, Node

if TYPE_CHECKING:
    from matplotlib.axes import Axes

__all__ = ["History"]

SECONDS = "seconds"


def _label(name: str) -> str:
    return name.replace("_", " ")


def _number(name: str, value: object) -> float:
    if isinstance(value, Node):
        return value.data()
    try:
        return float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be a number or a Node; got {value!r}") from None


class History:
    """Named numbers of a training run, one row per ``unit`` (a step, an epoch, a batch)."""

    def __init__(self, unit: str = "epoch") -> None:
        self.unit = unit
        self._columns: dict[str, list[float]] = {}
        self._rows = 0
        self._clock = time.perf_counter()
        self._snapshots: list[tuple[int, npt.NDArray[np.float32]]] = []

    def record(self, **values: float | Node) -> None:
        """Adds one row, for example ``record(loss=loss, accuracy=0.9)``.

        The first row fixes the columns; every later row must give the same
        ones (``seconds`` may be left out: it is then the time since the
        previous row).
        """
        now = time.perf_counter()
        row = {name: _number(name, value) for name, value in values.items()}
        row.setdefault(SECONDS, now - self._clock)
        if self._rows and row.keys() != self._columns.keys():
            raise ValueError(
                f"every row holds the columns {', '.join(self._columns)}; "
                f"got {', '.join(values) or 'none'}"
            )
        self._clock = now
        for name, value in row.items():
            self._columns.setdefault(name, []).append(value)
        self._rows += 1

    def snapshot(self, model: Module) -> None:
        """Keeps the parameter values of ``model`` as they are after the last row.

        A movie of the run (``tovelix.movie``) shows one frame per snapshot;
        taking one every few rows keeps it short.
        """
        from tovelix.params import values  # that module needs NumPy too, and more

        if not self._rows:
            raise IndexError("the history has no rows yet: record() the row first")
        taken = values(model)
        if self._snapshots and self._snapshots[-1][0] == self._rows - 1:
            raise ValueError(f"the history already has a snapshot after row {self._rows - 1}")
        self._snapshots.append((self._rows - 1, taken))

    @property
    def snapshots(self) -> tuple[tuple[int, npt.NDArray[np.float32]], ...]:
        """The snapshots: (row, counted from 0, and a copy of the parameter values)."""
        return tuple((row, taken.copy()) for row, taken in self._snapshots)

    @property
    def columns(self) -> tuple[str, ...]:
        """The names of the columns, in the order of the first row (``seconds`` last)."""
        return tuple(self._columns)

    def __len__(self) -> int:
        return self._rows

    def __getitem__(self, name: str) -> npt.NDArray[np.float64]:
        """One column as a new float64 array, one value per row."""
        return np.array(self._column(name), dtype=np.float64)

    def _column(self, name: str) -> list[float]:
        if name not in self._columns:
            known = ", ".join(self._columns) or "none yet"
            raise KeyError(f"no column {name!r}; the columns are {known}")
        return self._columns[name]

    def __repr__(self) -> str:
        rows = f"{self._rows} {self.unit}{'' if self._rows == 1 else 's'}"
        return f"<History: {rows} of {', '.join(self._columns) or 'nothing'}>"

    def _index(self, row: int) -> int:
        """``row`` counted from 0, also when given from the end (-1 the last)."""
        if not self._rows:
            raise IndexError("the history has no rows yet")
        if not -self._rows <= row < self._rows:
            raise IndexError(f"no row {row}; the history has {self._rows}")
        return row % self._rows

    def summary(self, row: int = -1, columns: Iterable[str] | None = None) -> str:
        """The numbers of one row (the last by default) as text, such as
        ``loss 0.2514  accuracy  91.0%  0.42 s``."""
        row = self._index(row)
        cells = []
        for name in self.columns if columns is None else columns:
            value = self._column(name)[row]
            if name == SECONDS:
                cells.append(f"{value:.2f} s")
            elif name.endswith("accuracy"):
                cells.append(f"{_label(name)} {value:6.1%}")
            elif value != 0.0 and abs(value) < 1e-3:
                cells.append(f"{_label(name)} {value:.3e}")
            else:
                cells.append(f"{_label(name)} {value:.4f}")
        return "  ".join(cells)

    def line(
        self, row: int = -1, *, of: int | None = None, columns: Iterable[str] | None = None
    ) -> str:
        """One row as a progress line, counted from 1: ``epoch  3/20  loss ...``.

        ``of`` is the number of rows the run will have, if known; ``columns``
        picks the numbers shown (all by default).
        """
        number = self._index(row) + 1
        count = f"{number:>{len(str(of))}}/{of}" if of else str(number)
        return f"{self.unit} {count}  {self.summary(row, columns)}"

    def plot(
        self,
        *columns: str,
        x: str | None = None,
        axes: Axes | Sequence[Axes] | None = None,
        label: str | None = None,
        **style: Any,
    ) -> list[Axes]:
        """Draws each column (all but ``x`` by default) against the row number, or
        against the column ``x``, one panel each; returns the panels.

        Without ``axes`` a new figure is made; with them (one per column),
        the curves are added there, so that ``axes = h.plot(label="a")`` and
        then ``h2.plot(axes=axes, label="b")`` compare two runs. ``style``
        goes to matplotlib's ``plot`` (``color``, ``linewidth``, ...).
        """
        names = list(columns) or [name for name in self.columns if name != x]
        xs = self[x] if x is not None else np.arange(1, self._rows + 1)
        ys = [self[name] for name in names]  # KeyError for an unknown name
        if axes is None:
            import matplotlib.pyplot as plt

            _, grid = plt.subplots(
                1, len(names), figsize=(4.5 * len(names), 3.5), squeeze=False, layout="constrained"
            )
            panels = list(grid[0])
            for panel in panels:
                panel.grid(True, alpha=0.3)
        else:
            import matplotlib.axes

            panels = [axes] if isinstance(axes, matplotlib.axes.Axes) else list(axes)
        if len(panels) != len(names):
            raise ValueError(
                f"{len(names)} column(s) ({', '.join(names)}) need as many axes; got {len(panels)}"
            )
        for panel, name, values in zip(panels, names, ys):
            percent = name.endswith("accuracy")
            panel.plot(xs, values * 100 if percent else values, label=label, **style)
            panel.set_xlabel(_label(x) if x is not None else self.unit)
            unit = " (%)" if percent else " (s)" if name == SECONDS else ""
            panel.set_ylabel(_label(name) + unit)
            if name.endswith("loss") and values.size and np.all(values > 0):
                panel.set_yscale("log")
            if label is not None:
                panel.legend()
        return panels
