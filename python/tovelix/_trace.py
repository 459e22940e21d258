"""A trace of ``backward()``: every step of the pass, as the engine runs it.

``tovelix.viz.trace(node)`` is the entry; this module does the work. The steps
are folded for the reader in tovelix._fold, printed as a table by
tovelix._table and shown as a stepper by tovelix._stepper.

Note [How a trace is made]
~~~~~~~~~~~~~~~~~~~~~~~~~~
The engine does not report its steps, so the trace computes them itself and
then checks itself against the engine:

1. It orders the graph as ``backward()`` does: depth-first from the start
   node, each node after its operands, a node's operands in ``prev()``
   order, each node entered once at its first occurrence. The steps run in
   the reverse of that order.
2. It reads every gradient as it is now (the pass starts from the nodes'
   current gradients), sets the start node's to 1 as the engine does, and
   runs every node's step in that order with the engine's own rules and
   arithmetic (tovelix._rules): each operand's gradient before, the local
   derivative, the contribution and the gradient after.
3. It runs the real ``node.backward()``.
4. It compares every gradient it computed with ``grad()``, bit for bit (any
   NaN matches any NaN: the sign and payload of a NaN are not arithmetic).
   The first node that differs, in the order of the steps, is reported by a
   TraceMismatchError that carries the trace, never silently.

Everything that can stop the trace (a power whose number exponent cannot be
known, TraceError) is found in step 1 or 2, before ``backward()`` runs, so a
trace that fails to start changes no gradient. Reading such an exponent may
run the power's own step and undo it (Note [Reading a power's exponent] in
tovelix._rules), which leaves every gradient as it found it.

A function box is traced node by node like any other part of the graph, and
then shown as one step (tovelix._fold).

Note [Tracing another engine]: a node of an engine written in Python comes
as a ``Foreign`` (tovelix._foreign), which answers as a node of this one
does. Its local derivatives are those ``tovelix.check`` uses, its steps are
computed in Python's floats, and its gradients after the pass agree with the
trace's where they differ by at most ``check``'s share of their size; a
disagreement is a fault of the other engine's pass, which ``check`` names.

A node whose operands were released by ``clear_prev()`` keeps its step, and
the engine still adds into those operands while they are alive. They are no
longer reachable through ``prev()``, so the trace cannot show them: such a
step says so, and if one of those operands is part of the traced graph, the
check of step 4 reports the disagreement.
"""

from __future__ import annotations

import html
import os
from collections.abc import Mapping
from pathlib import Path

from _tovelix import Node

from tovelix import _frames, _table
from tovelix._check import DEFAULT_RTOL, gradients_agree
from tovelix._convert import DEFAULT_DPI
from tovelix._dot import Rankdir
from tovelix._fold import Event, fold_steps
from tovelix._foreign import Foreign
from tovelix._frames import FrameFormat
from tovelix._graph import title, walk
from tovelix._render import picture
from tovelix._rules import (
    ExponentUnknownError,
    engine_order,
    f32,
    in_double,
    local_derivatives,
)
from tovelix._step import Contribution, Step, released, same_bits
from tovelix._stepper import StepperPicture, stepper_html, stepper_picture
from tovelix._table import Row

__all__ = ["Contribution", "Step", "Trace", "TraceError", "TraceMismatchError", "run_trace"]


class TraceError(ValueError):
    """The pass cannot be traced; ``backward()`` was not run."""


class TraceMismatchError(RuntimeError):
    """The trace and the engine disagree about a gradient after the pass.

    ``trace`` is the trace as computed, ``node`` the first node (in the order
    of the steps) whose gradient differs, ``expected`` the trace's gradient
    and ``actual`` the engine's.
    """

    def __init__(
        self, message: str, trace: Trace, node: Node, expected: float, actual: float
    ) -> None:
        super().__init__(message)
        self.trace = trace
        self.node = node
        self.expected = expected
        self.actual = actual


def run_trace(
    start: Node,
    *,
    names: Mapping[Node, str],
    max_nodes: int | None,
    rankdir: Rankdir,
    expand_functions: bool,
) -> Trace:
    """Traces ``start.backward()`` (Note [How a trace is made]).

    ``start`` may stand for a node of another engine (a ``Foreign``, Note
    [Tracing another engine]).
    """
    foreign = isinstance(start, Foreign)
    if not (isinstance(start, Node) or foreign):
        raise TypeError(f"trace() expects a Node, got {type(start).__name__}")
    order, operands = engine_order(start)
    position = {id(node): i for i, node in enumerate(order)}
    try:
        derivatives = [_derivatives(n, prev) for n, prev in zip(order, operands)]
    except (ExponentUnknownError, TraceError) as error:
        raise TraceError(f"cannot trace this pass, and backward() was not run: {error}") from None

    grads = [n.grad() for n in order]
    start_before = grads[-1]
    grads[-1] = 1.0
    held = [0.0] * len(order)
    sizes = [abs(g) for g in grads]  # what went into each gradient, for another engine's
    # events[i]: (operand's place in the order, derivative, amount, before, after)
    events: list[list[Event]] = [[] for _ in order]
    for i in range(len(order) - 1, -1, -1):
        g = held[i] = grads[i]
        double = foreign or in_double(order[i], operands[i])
        for operand, d in zip(operands[i], derivatives[i]):
            j = position[id(operand)]
            before = grads[j]
            if foreign:  # in the other engine's own precision, as far as Python's goes
                amount = d * g
                after = before + amount
                sizes[j] += abs(amount)
            elif double:
                amount = d * g
                after = f32(before + amount)
            else:
                amount = f32(d * g)
                after = f32(before + amount)
            grads[j] = after
            events[i].append((j, d, amount, before, after))

    start.backward()

    steps = fold_steps(order, operands, held, events, names, expand_functions)
    result = Trace(start, start_before, steps, names, max_nodes, rankdir, expand_functions)
    for i in range(len(order) - 1, -1, -1):
        actual = order[i].grad()
        if foreign:
            agree = gradients_agree(actual, grads[i], sizes[i], DEFAULT_RTOL)
        else:
            agree = same_bits(grads[i], actual)
        if not agree:
            raise _mismatch(result, order, operands, i, grads[i], actual, names)
    return result


def _derivatives(node: Node, operands: list[Node]) -> list[float]:
    """The local derivatives of ``node``: the engine's rules, or another engine's node's own."""
    if not isinstance(node, Foreign):
        return local_derivatives(node, operands)
    found = node.derivatives()
    if found is None:
        raise TraceError(
            f"no rule is known for the operation {node.op()!r} of {node!r}; "
            "tovelix.check(loss, rules=...) takes one and says more"
        )
    return found


def _mismatch(
    trace: Trace,
    order: list[Node],
    operands: list[list[Node]],
    i: int,
    expected: float,
    actual: float,
    names: Mapping[Node, str],
) -> TraceMismatchError:
    node = order[i]
    where = next((s for s in trace.steps if s.node is node), None)
    label = where.label if where is not None else title(node, None, names)
    at = f"step {where.number}" if where is not None else "a node inside a function box"
    message = (
        f"the trace disagrees with backward(): node {label} ({at}, {node!r}) has gradient "
        f"{actual!r} after the pass, but the trace computed {expected!r}"
    )
    if any(released(n, prev) for n, prev in zip(order, operands)):
        message += (
            "; the graph has nodes whose operands were released by clear_prev(), and "
            "their steps still add into those operands, which the trace cannot see"
        )
    return TraceMismatchError(message, trace, node, expected, actual)


class Trace:
    """The steps of one ``backward()`` pass, in the order the engine ran them.

    ``steps[0]`` is the start node's step: ``backward()`` set its gradient to
    1 (it held ``start_gradient_before``); every other gradient started where
    it was and only had contributions added. ``print(trace)`` shows the steps
    as a table; in a notebook the trace shows as a stepper (Previous / Next
    buttons, a slider, the node being handled with its neighbours, the whole
    graph where it fits, the table, and a quiz); ``save(path)`` writes that
    stepper as a self-contained HTML file.
    """

    def __init__(
        self,
        start: Node,
        start_gradient_before: float,
        steps: tuple[Step, ...],
        names: Mapping[Node, str],
        max_nodes: int | None,
        rankdir: Rankdir,
        expand_functions: bool,
    ) -> None:
        self.start = start
        self.start_gradient_before = start_gradient_before
        self.steps = steps
        self._names = dict(names)
        self._max_nodes = max_nodes
        self._rankdir: Rankdir = rankdir
        self._expand = expand_functions

    def __len__(self) -> int:
        return len(self.steps)

    def __repr__(self) -> str:
        return (
            f"<Trace of backward() from {self.steps[0].label}: {len(self.steps)} steps; "
            "print() it for the table>"
        )

    def headline(self) -> str:
        """What backward() did first, and the rule for the others."""
        return _table.headline(self.steps, self.start_gradient_before)

    def rows(self) -> list[tuple[str, ...]]:
        """The table: one row per contribution, or per step without one."""
        return [row for _, row in self.numbered_rows()]

    def numbered_rows(self) -> list[Row]:
        """The rows of the table, each with the place of its step (from 1)."""
        return _table.numbered_rows(self.steps)

    def __str__(self) -> str:
        return _table.table_text(self.headline(), self.rows())

    # ---- the stepper --------------------------------------------------------------

    def _repr_html_(self) -> str:
        return self.html()

    def save(self, path: str | os.PathLike[str]) -> Path:
        """Writes the stepper to an HTML file that works offline, in any browser."""
        target = Path(path)
        page = (
            '<!DOCTYPE html>\n<html lang="en"><head><meta charset="utf-8">'
            f"<title>backward() from {html.escape(self.steps[0].label)}</title></head>"
            f"<body>\n{self.html()}\n</body></html>\n"
        )
        target.write_text(page, encoding="utf-8")
        return target

    def html(self) -> str:
        """The stepper: inline SVG, CSS and script, no network, no kernel."""
        return stepper_html(
            start=self.start,
            steps=self.steps,
            headline=self.headline(),
            rows=self.numbered_rows(),
            graph=walk(self.start, self._max_nodes, expand_functions=self._expand),
            names=self._names,
            max_nodes=self._max_nodes,
            rankdir=self._rankdir,
        )

    # ---- still frames, for slides ---------------------------------------------------

    def frames(self) -> list[str]:
        """The stepper's picture at each position as SVG: the start, then after each step.

        Note [Frames of the stepper] in tovelix._frames. Needs a renderer
        (``tovelix.viz.renderer()``): GraphvizNotFoundError otherwise.
        """
        drawn: StepperPicture = stepper_picture(
            start=self.start,
            steps=self.steps,
            headline=self.headline(),
            graph=walk(self.start, self._max_nodes, expand_functions=self._expand),
            names=self._names,
            max_nodes=self._max_nodes,
            rankdir=self._rankdir,
        )
        svg = picture(drawn.dot, "svg").decode("utf-8")
        return _frames.frames(svg[svg.index("<svg") :], drawn.prefix, drawn.data, drawn.say_start)

    def save_frames(
        self,
        directory: str | os.PathLike[str],
        *,
        format: FrameFormat = "png",
        dpi: float = DEFAULT_DPI,
    ) -> list[Path]:
        """Writes every frame to ``directory``: ``step-000.png`` (the start), ``step-001.png``, ...

        ``format`` is "png" (at ``dpi`` dots per inch), "svg" or "pdf"; PNG
        and PDF are made in this process (the ``plot`` extra), with or
        without Graphviz's ``dot``. Returns the paths written; nothing is
        written unless every frame could be made.
        """
        kind = _frames.check_format(format)
        _frames.check_directory(directory)
        return _frames.save_frames(self.frames(), directory, kind, dpi)

    def save_gif(
        self, path: str | os.PathLike[str], *, seconds: float = 1.5, dpi: float = 96.0
    ) -> Path:
        """Writes the stepper as an animated GIF: every frame for ``seconds``, looping.

        Made in this process with Pillow (the ``plot`` extra), without ffmpeg
        or Graphviz's ``dot``.
        """
        _frames.check_seconds(seconds)
        return _frames.save_gif(self.frames(), path, seconds, dpi)
