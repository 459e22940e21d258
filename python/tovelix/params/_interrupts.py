"""Writes that a Ctrl-C does not cut in two: SIGINT waits until a write is done."""

from __future__ import annotations

import contextlib
import signal
import sys
import threading
from collections.abc import Iterator
from types import FrameType

# Note [Ctrl-C during a write]
# ~~~~~~~~~~~~~~~~~~~~~~~~~~~~
# Writing into an MLP takes two steps (see tovelix.params' docstring), and the
# network holds zeros between them; an optimizer also has its own state to
# move on together with the values. Python raises KeyboardInterrupt between
# any two bytecodes, so a Ctrl-C there would leave zeros, or new values with
# the old optimizer state, and a "save on Ctrl-C" handler would then write
# that out. Every write therefore runs inside _uninterrupted(): while it runs,
# SIGINT only records that it came; afterwards the caller's own handler is
# put back and the signal is raised again, so the KeyboardInterrupt (or
# whatever that handler does) comes once the write is whole. Writes nest: an
# inner one hands a signal on to the outer one, which raises it at its end.
# Only the main thread receives signals, and signal.signal() works only
# there, so elsewhere there is nothing to defer. A handler that was not set
# from Python (getsignal() gives None) cannot be put back; it is left alone.
#
# Another signal's handler may raise anywhere, even in the few lines that
# put the caller's handler back (Note [A write is whole]). The deferring
# handler therefore knows its write: a SIGINT that comes once that write's
# frame is gone puts the caller's handler back and goes to it.


@contextlib.contextmanager
def _uninterrupted() -> Iterator[None]:
    """Defers SIGINT until the block is done (Note [Ctrl-C during a write])."""
    previous = signal.getsignal(signal.SIGINT)
    if previous is None or threading.current_thread() is not threading.main_thread():
        yield
        return
    received: list[int] = []
    writer = sys._getframe(2)  # the frame of the with statement (contextlib's __enter__ between)

    def record(signum: int, frame: FrameType | None) -> None:
        while frame is not None and frame is not writer:
            frame = frame.f_back
        if frame is not None:
            received.append(signum)
            return
        # The write is over, but an exception cut its end short before the
        # old handler was back: put it back now, and let it have this signal.
        signal.signal(signal.SIGINT, previous)
        signal.raise_signal(signal.SIGINT)

    try:
        signal.signal(signal.SIGINT, record)
        yield
    finally:
        if signal.getsignal(signal.SIGINT) is record:
            signal.signal(signal.SIGINT, previous)
        if received:
            signal.raise_signal(signal.SIGINT)  # runs the caller's handler before it returns
