"""Float32 helpers shared by the tests of the training toolkit (import helpers)."""

import math

import numpy as np


def f32(x):
    """x rounded to float32 and widened back to a Python float (overflow gives inf)."""
    with np.errstate(over="ignore"):
        return float(np.float32(x))


def bits(values):
    """The float32 bit patterns of values, as uint32."""
    return np.asarray(values, dtype=np.float32).view(np.uint32)


def same_f32(a, b):
    """a and b are the same float32 value: bit for bit, except that any NaN matches any NaN."""
    a, b = float(a), float(b)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    return bits(a) == bits(b)


def ulp(x):
    """The spacing of float32 numbers at |x|."""
    x = np.float32(abs(x))
    return float(np.nextafter(x, np.float32(np.inf)) - x)
