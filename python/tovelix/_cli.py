"""What the demos' command lines share: the --output option, option types and
counts that fail in one line, the start of a run (where it prints, and the
picture's path checked before any training), and the progress bar."""

from __future__ import annotations

import argparse
import math
import os
import sys
from collections.abc import Sequence
from pathlib import Path
from typing import TYPE_CHECKING, Any, NoReturn, TextIO

import numpy as np

if TYPE_CHECKING:
    from tqdm import tqdm


class OutputError(ValueError):
    """The picture cannot be written where the user asked for it."""


def check_output(path: str) -> Path:
    """The path the picture will be written to, checked before any training.

    A name without a suffix gets the suffix of matplotlib's default format
    (``.png``), as matplotlib itself would add it when saving; the path
    returned is the one to save to, so that the file written is the file
    checked and reported. Raises OutputError with a one-line reason when the
    directory is missing or not writable, the path is a directory, the suffix
    is not a picture format matplotlib writes, or matplotlib itself is missing.
    """
    try:
        from matplotlib.backend_bases import FigureCanvasBase
    except ImportError:
        raise OutputError('the picture needs matplotlib: pip install "tovelix[plot]"') from None
    target = Path(path).expanduser().absolute()
    if not target.suffix and not target.is_dir():
        # matplotlib's rule for a name without a suffix: strip trailing dots,
        # add the default format's suffix.
        default = FigureCanvasBase.get_default_filetype()
        target = target.with_name(f"{target.name.rstrip('.')}.{default}")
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
    formats = FigureCanvasBase.get_supported_filetypes()
    suffix = target.suffix.lower().lstrip(".")
    if suffix not in formats:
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


def start(
    output: str, stream: TextIO | None, prog: str = "python -m tovelix.demo"
) -> tuple[TextIO, Path]:
    """What a demo's run starts with: the stream it prints on (standard output
    unless one is given) and the picture's path, checked before any training;
    or the one-line failure saying what is wrong with the path."""
    return (stream if stream is not None else sys.stdout), output_or_fail(output, prog)


# ---- options ----


def add_output_option(parser: argparse.ArgumentParser, default: str) -> None:
    """-o/--output: where the picture is written."""
    parser.add_argument(
        "--output",
        "-o",
        default=default,
        help=f"where to write the picture (default: ./{default}); "
        "a name without a suffix gets .png",
    )


def parse_counts(
    parser: argparse.ArgumentParser, argv: Sequence[str] | None, *counts: str
) -> argparse.Namespace:
    """The options of ``argv``, each of the ``counts`` (options such as
    ``--steps`` that count something) at least 1, or argparse's one-line error."""
    args = parser.parse_args(argv)
    for option in counts:
        if getattr(args, option.lstrip("-").replace("-", "_")) < 1:
            parser.error(f"{option} must be at least 1")
    return args


# option types: argparse turns their ArgumentTypeError into the one-line error


def seed_value(text: str) -> int:
    """A seed: a non-negative integer, as NumPy's generators and ``params.init`` take."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a non-negative integer; got {text!r}") from None
    if value < 0:
        raise argparse.ArgumentTypeError(f"must be a non-negative integer; got {text!r}")
    return value


def positive_float32(text: str) -> float:
    """A positive number that stays positive and finite in float32, where it is used."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number; got {text!r}") from None
    with np.errstate(over="ignore"):
        single = float(np.float32(value))
    if not (single > 0.0 and math.isfinite(single)):
        limits = np.finfo(np.float32)
        raise argparse.ArgumentTypeError(
            f"must be positive and within float32's range "
            f"({limits.smallest_subnormal:.1e} to {limits.max:.1e}); got {text!r}"
        )
    return value


# ---- progress ----


def progress_bar(stream: TextIO, total: int, **options: Any) -> tqdm[Any]:
    """A tqdm progress bar on ``stream`` when it is a terminal, a silent one otherwise.

    Where the output is no terminal (a file, a pipe, a notebook, a test), a
    bar's carriage returns would pile up; the demos print plain lines there
    instead, when ``bar.disable`` is true.
    """
    # tqdm.auto is not used: imported in a Jupyter kernel without ipywidgets it
    # warns "IProgress not found" on import, and this bar never draws in a
    # notebook anyway (a kernel's output is no terminal).
    from tqdm import tqdm

    return tqdm(total=total, file=stream, disable=not stream.isatty(), **options)
