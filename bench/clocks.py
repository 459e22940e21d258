"""The clocks a benchmark can time with, by name: process CPU time (the
default, which leaves out the time other processes hold the core on a
shared machine) and wall time. Standard library only, so that the child
scripts (trainer.py, and torch_worker.py in another interpreter) import it
as the driver does."""

import time
from collections.abc import Callable

CLOCKS: dict[str, Callable[[], float]] = {"cpu": time.process_time, "wall": time.perf_counter}
