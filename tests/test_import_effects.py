"""Importing any module of tovelix changes nothing outside it.

A fresh interpreter imports the package's dependencies first, then records
every call that changes the process's state (the umask, the directory, the
environment, signal handlers, warning filters, seeds, exit handlers, threads,
loaded libraries, ...) while it imports every module of the package, with
the module whose code made the call, and compares that state before and
after. Work that needs such a call does it when it is asked for, not at
import.
"""

import importlib.util
import json
from pathlib import Path

import pytest
import tovelix
from helpers import run_python

_CHILD = r"""
import atexit, ctypes, gc, json, locale, logging, os, random, signal, sys, threading, warnings
import numpy as np
import tqdm
try:
    import torch  # the optional dependency of tovelix.torch: what it does is its own
except ImportError:
    pass
import _tovelix
import tovelix

umask = os.umask  # read through the real one, before it is recorded

def state():
    return {
        "umask": (lambda m: (umask(m), m)[1])(umask(0o022)),
        "cwd": os.getcwd(),
        "environ": dict(os.environ),
        "path": list(sys.path),
        "warnings": [repr(f) for f in warnings.filters],
        "signals": {
            s.name: repr(signal.getsignal(s)) for s in signal.Signals
            if s not in (signal.SIGKILL, signal.SIGSTOP)
        },
        "recursion": sys.getrecursionlimit(),
        "numpy errors": np.geterr(),
        "numpy print": repr(np.get_printoptions()),
        "random": repr(random.getstate()),
        "numpy random": repr(np.random.get_state()[1][:4]),
        "threads": threading.active_count(),
        "logging": repr(logging.root.handlers) + repr(logging.root.level),
        "locale": repr(locale.getlocale()),
        "gc": [gc.isenabled(), gc.get_threshold()],
        "streams": [id(sys.stdout), id(sys.stderr), id(sys.stdin), id(sys.excepthook)],
    }

calls = []
importing = [""]

def record(owner, name):
    original = getattr(owner, name)
    def recorded(*args, **kwargs):
        caller = sys._getframe(1).f_globals.get("__name__", "?")
        calls.append([caller, f"{getattr(owner, '__name__', owner)}.{name}", importing[0]])
        return original(*args, **kwargs)
    setattr(owner, name, recorded)

before = state()
for owner, names in [
    (os, ["umask", "chdir", "putenv", "unsetenv", "nice", "setpgrp", "setsid"]),
    (signal, ["signal", "alarm", "setitimer"]),
    (atexit, ["register"]),
    (sys, ["setrecursionlimit", "settrace", "setprofile", "setswitchinterval"]),
    (warnings, ["filterwarnings", "simplefilter", "resetwarnings"]),
    (logging, ["basicConfig", "disable"]),
    (locale, ["setlocale"]),
    (random, ["seed"]),
    (np, ["seterr", "set_printoptions"]),
    (np.random, ["seed"]),
    (ctypes, ["CDLL", "PyDLL"]),
    (threading.Thread, ["start"]),
    (gc, ["disable", "set_threshold", "freeze"]),
]:
    for name in names:
        record(owner, name)

for module in sys.argv[1:]:
    importing[0] = module
    __import__(module)
importing[0] = ""
after = state()
print(json.dumps({
    "calls": calls,
    "changed": {k: [repr(before[k])[:300], repr(after[k])[:300]] for k in before
                if before[k] != after[k]},
}))
"""


def package_modules() -> list[str]:
    """Every module of the package and of its subpackages, the package itself
    excepted; tovelix.torch only where PyTorch is installed."""
    folder = Path(tovelix.__file__).parent
    names = set()
    for path in folder.rglob("*.py"):
        parts = path.relative_to(folder).with_suffix("").parts
        names.add(".".join(("tovelix", *(parts[:-1] if parts[-1] == "__init__" else parts))))
    if importlib.util.find_spec("torch") is None:
        names.discard("tovelix.torch")
    return sorted(names - {"tovelix"})


@pytest.fixture(scope="module")
def imported() -> dict[str, object]:
    """The calls (caller, call, module being imported) and the state changed."""
    found: dict[str, object] = json.loads(run_python(_CHILD, *package_modules()).stdout)
    return found


@pytest.mark.parametrize("module", package_modules())
def test_no_module_changes_the_process_at_import(imported, module):
    made = [call for call in imported["calls"] if call[0] == module]
    assert not made, f"calls made at import (caller, call, module being imported): {made}"


def test_importing_the_package_leaves_the_process_as_it_was(imported):
    modules = package_modules()
    assert "tovelix.viz" in modules and "tovelix.demo" in modules
    others = [call for call in imported["calls"] if call[0] not in modules]
    assert not others, f"calls made at import (caller, call, module being imported): {others}"
    changed = imported["changed"]
    assert not changed, f"changed by importing (before, after): {changed}"
