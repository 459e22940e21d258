"""What the demos' command lines share: checking the picture's path before any
training, and failing in one line."""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import NoReturn


class OutputError(ValueError):
    """The picture cannot be written where the user asked for it."""


def check_output(path: str) -> Path:
    """Makes sure the picture can be written to ``path`` before any training.

    Returns the absolute path. Raises OutputError with a one-line reason when
    the directory is missing or not writable, the path is a directory, the
    suffix is not a picture format matplotlib writes, or matplotlib itself is
    missing.
    """
    target = Path(path).expanduser().absolute()
    folder = target.parent
    if target.is_dir():
        raise OutputError(f"{target} is a directory; give the name of a picture file")
    if not folder.exists():
        raise OutputError(f"the directory {folder} does not exist")
    if not folder.is_dir():
        raise OutputError(f"{folder} is not a directory")
    if not os.access(folder, os.W_OK | os.X_OK) or (
        target.exists() and not os.access(target, os.W_OK)
    ):
        raise OutputError(f"no permission to write {target}")
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise OutputError('the picture needs matplotlib: pip install "tovelix[plot]"') from None
    formats = FigureCanvasBase.get_supported_filetypes()
    suffix = target.suffix.lower().lstrip(".")
    if suffix and suffix not in formats:
        raise OutputError(
            f"cannot write a picture as .{suffix}; use one of "
            + ", ".join("." + f for f in sorted(formats))
        )
    return target


def fail(message: str, prog: str = "python -m tovelix.demo") -> NoReturn:
    """Ends the program with one line on standard error and exit status 2."""
    print(f"{prog}: error: {message}", file=sys.stderr)
    raise SystemExit(2)


def output_or_fail(path: str, prog: str = "python -m tovelix.demo") -> Path:
    """check_output, or the one-line failure saying what is wrong with the path."""
    try:
        return check_output(path)
    except OutputError as error:
        fail(str(error), prog)
