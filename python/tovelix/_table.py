"""The steps of a trace as a table: one row per contribution, as text.

``print(trace)`` shows ``table_text``; the stepper (tovelix._stepper) shows
the same rows as an HTML table beside the picture.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Final

from tovelix._step import Step

__all__ = ["COLUMNS", "Row", "headline", "num", "numbered_rows", "table_text"]

COLUMNS: Final = (
    "step",
    "node",
    "grad held",
    "operand",
    "local derivative",
    "contribution",
    "operand grad before → after",
)

# A row of the table, with the place (from 1) of the step it belongs to.
Row = tuple[int, tuple[str, ...]]


def num(x: float) -> str:
    """A number as the table and the stepper's sentences write it: six significant digits."""
    return f"{x:.6g}"


def headline(steps: Sequence[Step], start_gradient_before: float) -> str:
    """What backward() did first, and the rule for the others."""
    return (
        f"backward() set the gradient of {steps[0].label} to 1 (it held "
        f"{num(start_gradient_before)}); every other gradient started where it "
        "was, and each step adds into its operands' gradients."
    )


def numbered_rows(steps: Sequence[Step]) -> list[Row]:
    """The rows of the table, each with the place of its step (from 1)."""
    out: list[Row] = []
    for position, step in enumerate(steps, 1):
        first = (str(step.number), step.label, num(step.gradient))
        if not step.contributions:
            what = step.note or ("leaf: nothing to pass on" if not step.op else "")
            out.append((position, (*first, what, "", "", "")))
        for k, c in enumerate(step.contributions):
            row = (
                *(first if k == 0 else ("", "", "")),
                c.label,
                num(c.derivative),
                num(c.amount),
                f"{num(c.before)} → {num(c.after)}",
            )
            out.append((position, row))
        if step.note and step.contributions:
            out.append((position, ("", "", "", f"({step.note})", "", "", "")))
    return out


def table_text(head: str, rows: Sequence[tuple[str, ...]]) -> str:
    """The headline, then the rows in aligned columns under their names."""
    lines_of = [COLUMNS, *rows]
    widths = [max(len(r[c]) for r in lines_of) for c in range(len(COLUMNS))]
    # A long note would widen its column: it is written out past the others.
    widths[3] = max(len(r[3]) for r in lines_of if not r[3].startswith("("))
    lines = [head]
    for r in lines_of:
        line = "  ".join(cell.ljust(widths[c]) for c, cell in enumerate(r))
        lines.append(line.rstrip())
    return "\n".join(lines)
