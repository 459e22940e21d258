"""Helpers around the native autograd module ``_tovelix``.

The package re-exports the five native classes, ``gradcheck`` and ``check``
(the backward pass of any engine, this one's or a student's, checked node by
node against the chain rule; nodes of other engines are read through
``tovelix.nodelike``). Its modules
``tovelix.viz`` (pictures of graphs), ``tovelix.params`` (exact parameter
values, seeds, files, and ``Parameters`` for models written by hand),
``tovelix.optim`` (SGD and Adam), ``tovelix.functional`` (math functions,
activations and losses) and ``tovelix.history`` (recording and plotting a
training run) are imported by name, for
example ``from tovelix import params``; those of the training toolkit need
NumPy, while ``import tovelix`` itself does not. ``tovelix.torch`` (the same
network in PyTorch) needs PyTorch: ``pip install "tovelix[torch]"``.
"""

from importlib.metadata import PackageNotFoundError, version

from _tovelix import MLP, Layer, Module, Neuron, Node

from ._check import CheckError, CheckResult, check
from ._gradcheck import GradcheckResult, GradcheckRow, gradcheck

try:
    __version__ = version("tovelix")  # from the installed package's metadata
except PackageNotFoundError:  # imported from a source tree that was never installed
    __version__ = "0+unknown"

__all__ = [
    "__version__",
    "MLP",
    "Layer",
    "Module",
    "Neuron",
    "Node",
    "check",
    "CheckError",
    "CheckResult",
    "gradcheck",
    "GradcheckResult",
    "GradcheckRow",
]
