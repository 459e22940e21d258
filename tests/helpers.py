"""Helpers shared by the test files (import helpers).

- float32 numbers: f32, bits, same_float32, ulp;
- graphs: reachable; POWERS, the table of powers with a number exponent that
  pictures and traces must read exactly (or say they cannot);
- the leaky slope as the engine has it (LEAKY_SLOPE, read from
  tovelix._rectifier and never written out again; LEAKY_SLOPE32 to compute
  with), and a float32 model of the network: leaky32, neuron32, layer32,
  mlp32, with values and neuron_text for parameter lists;
- the static results of Neuron, Layer and MLP: flush_static_results;
- the live-node counter of checking builds: live_nodes;
  (these two are the benchmark's as well: bench/common.py imports them)
- a fresh interpreter for code that may crash or needs a clean process:
  run_python;
- whether the suite runs under CI, where a missing optional tool fails
  instead of skipping: in_ci; an optional package or the skip (or failure
  under CI) of the test without it: need;
- the demos' output: Terminal, PNG_MAGIC.
"""

import ctypes
import ctypes.util
import gc
import importlib
import io
import math
import os
import subprocess
import sys
import textwrap

import _tovelix
import numpy as np
from _tovelix import MLP, Layer, Neuron
from tovelix._rectifier import LEAKY_SLOPE

# ---- float32 numbers ----------------------------------------------------------------


def f32(x):
    """x rounded to float32 and widened back to a Python float (overflow gives inf)."""
    with np.errstate(over="ignore"):
        return float(np.float32(x))


def bits(values):
    """The float32 bit patterns of values, as uint32."""
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def same_float32(actual, expected):
    """The engine's value `actual` is `expected` rounded to float32, bit for bit.

    `actual` must be a float32 value widened exactly (as the engine hands out
    every number); the sign of zero counts, and any NaN matches any NaN.
    """
    actual = float(actual)
    assert math.isnan(actual) or f32(actual) == actual, f"{actual!r} is not a float32 value"
    with np.errstate(over="ignore"):
        expected = np.float32(expected)
    if math.isnan(actual) or math.isnan(expected):
        return math.isnan(actual) and math.isnan(expected)
    return bool(bits(actual) == bits(expected))


def ulp(x):
    """The spacing of float32 numbers at |x|."""
    x = np.float32(abs(x))
    return float(np.nextafter(x, np.float32(np.inf)) - x)


# ---- the float32 model of the network ------------------------------------------------

# The slope of the leaky rectifier, as a float32 to compute with.
LEAKY_SLOPE32 = np.float32(LEAKY_SLOPE)


def values(nodes):
    """The data of each node, as Python floats."""
    return [n.data() for n in nodes]


def leaky32(s):
    """The engine's leaky rectifier on a float32 value (NaN stays NaN, -0 stays -0)."""
    return s if s > 0 else s * LEAKY_SLOPE32


def neuron32(params, inputs, nonlin=True):
    """A neuron in float32: params are the weights then the bias; the sum
    starts from the bias and adds one product at a time, in input order."""
    *weights, bias = (np.float32(p) for p in params)
    s = bias
    for w, x in zip(weights, inputs):
        s = s + w * np.float32(x)
    return leaky32(s) if nonlin else s


def layer32(params, inputs, nout, nonlin=True):
    """A layer in float32: params are those of its neurons, one after another."""
    per = len(params) // nout if nout else 0
    return [neuron32(params[j * per : (j + 1) * per], inputs, nonlin) for j in range(nout)]


def mlp32(params, inputs, nin, nouts):
    """A network in float32: every layer rectified, each fed by the one before."""
    outs = [np.float32(x) for x in inputs]
    offset = 0
    for nout in nouts:
        count = (nin + 1) * nout
        outs = layer32(params[offset : offset + count], outs, nout)
        offset += count
        nin = nout
    assert offset == len(params), "the parameters do not fit the sizes"
    return outs


def reachable(root):
    """Every node reachable from root through prev(), each once (root included).

    Walks any engine whose nodes have prev(), without the module's own walk."""
    seen = {id(root): root}  # keeping the objects keeps their ids unique
    stack = [root]
    while stack:
        for operand in stack.pop().prev():
            if id(operand) not in seen:
                seen[id(operand)] = operand
                stack.append(operand)
    return list(seen.values())


# Powers with a number exponent: (base, exponent, the exponent as a box shows it,
# or None where the value overflows, underflows or is NaN and it cannot be known).
# The bases are those a teacher's round numbers give: an error of exactly +-1,
# a zero of either sign, the offset itself.
POWERS = [
    *[
        (base, exponent, shown)
        for base in (1.0, -1.0, 0.0, -0.0, 1e-9, 2.0, -0.5, 1e4)
        for exponent, shown in ((2, "2"), (3, "3"), (-1, "-1"), (-2, "-2"), (0, "0"), (1, "1"))
    ],
    *[
        (base, exponent, shown)
        for base in (1.0, 0.0, -0.0, 1e-9, 4.0, 0.999)
        for exponent, shown in (
            (0.5, "0.5"),
            (1 / 3, "0.33333334"),
            (1e-9, "1e-09"),
            (-0.25, "-0.25"),
        )
    ],
    (123.4, 0.1234, "0.1234"),
    (0.999, 10, "10"),
    (1.0, 40, "40"),
    (-1.0, 0.5, None),  # NaN
    (-4.0, 0.5, None),
    (1e4, 10, None),  # overflows to inf
    (0.0, 10, None),  # underflows to 0
    (0.0, -5, None),
]


def neuron_text(data):
    """The line a neuron shows for its parameter values: weights, then the bias."""
    *weights, bias = data
    return "Neuron(" + "".join(f"{w:g}, " for w in weights) + f"b = {bias:g})\n"


# ---- static results ------------------------------------------------------------------

# Created once and kept: calling them replaces every static result object
# (neuron activation and parameters, layer and network outputs and
# parameters) by results that hold nothing but the anchor neuron's bias.
_anchor_neuron = Neuron(0, False)
_anchor_layer = Layer(0, 0)
_anchor_mlp = MLP(0, [0])


def flush_static_results(collect=True):
    """Lets go of the last results Neuron, Layer and MLP keep, then collects
    garbage unless told not to (the benchmark times a teardown with this, and
    a collection would be timed with it)."""
    _anchor_neuron([])
    _anchor_neuron.parameters()
    _anchor_layer([])
    _anchor_layer.parameters()
    _anchor_mlp([])
    _anchor_mlp.parameters()
    if collect:
        gc.collect()


def _live_node_reader():
    """tovelix_live_nodes() of a checking build (./run.sh sanitize, or any
    build with TOVELIX_DEBUG_COUNTERS), or None where it is not exported."""
    lib = ctypes.CDLL(_tovelix.__file__)
    try:
        fn = lib.tovelix_live_nodes
    except AttributeError:
        return None
    fn.restype = ctypes.c_int
    fn.argtypes = []
    return fn


# How many nodes are alive now; None in a build without the counter.
live_nodes = _live_node_reader()


# ---- the demos' output ----------------------------------------------------------------

# How every PNG file begins.
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


class Terminal(io.StringIO):
    """A text stream that says it is a terminal, as progress bars want to see."""

    def isatty(self):
        return True


# ---- a fresh interpreter -------------------------------------------------------------


def run_python(code, *args, check=True):
    """Runs `code` (dedented) with `args` in a fresh interpreter of this
    environment. With `check`, a child that fails fails the test with the end
    of its error output."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code), *args],
        capture_output=True,
        text=True,
        timeout=300,
    )
    if check:
        assert result.returncode == 0, f"child died ({result.returncode}):\n{result.stderr[-3000:]}"
    return result


def in_ci():
    """True under CI (CI set to anything but empty, 0 or false)."""
    return os.environ.get("CI", "").lower() not in ("", "0", "false")


def need(module, extra):
    """Imports ``module``; without it the test skips, or fails under CI."""
    import pytest  # the benchmark imports this file too, without pytest

    try:
        return importlib.import_module(module)
    except ImportError:
        message = f"{module} is not installed (the {extra} extra brings it)"
        if in_ci():
            pytest.fail(f"{message}; CI installs every extra")
        pytest.skip(message)


def need_torch():
    """PyTorch, for the tests of tovelix.torch: like ``need``, except that the
    sanitizer build goes without it (.ci/run leaves it out there: nothing of the
    engine's own is new in the bridge, and PyTorch under the sanitizers' runtimes
    would be slow), so those tests skip in that build, in CI too."""
    import pytest

    if os.environ.get("TOVELIX_SANITIZED"):
        pytest.skip("the normal run checks the PyTorch bridge")
    return need("torch", "torch")


# ---- the C library's power and logarithm --------------------------------
# The engine computes powers and logarithms with the C library's functions;
# models call the very same ones (NumPy's power differs at infinities).

_libm = ctypes.CDLL(ctypes.util.find_library("m"))
_libm.powf.restype = ctypes.c_float
_libm.powf.argtypes = [ctypes.c_float, ctypes.c_float]
_libm.logf.restype = ctypes.c_float
_libm.logf.argtypes = [ctypes.c_float]
_libm.pow.restype = ctypes.c_double
_libm.pow.argtypes = [ctypes.c_double, ctypes.c_double]


def powf(a, b):
    """C powf in single precision."""
    return np.float32(_libm.powf(float(a), float(b)))


def logf(a):
    """C logf in single precision."""
    return np.float32(_libm.logf(float(a)))


def dpow(x, y):
    """C pow in double precision: NaN or an infinity where math.pow raises."""
    try:
        return math.pow(x, y)
    except (ValueError, OverflowError):
        return _libm.pow(x, y)
