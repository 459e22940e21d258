"""Helpers around the native autograd module ``_tovelix``.

The package re-exports the five native classes and adds the training toolkit:
``tovelix.params`` (exact parameter values, seeds, files), ``tovelix.optim``
(SGD and Adam), ``tovelix.functional`` (math functions and losses) and
``tovelix.gradcheck`` (gradients against finite differences).
"""

from _tovelix import MLP, Layer, Module, Neuron, Node

from . import functional, optim, params
from ._gradcheck import GradcheckResult, GradcheckRow, gradcheck

__all__ = [
    "MLP",
    "Layer",
    "Module",
    "Neuron",
    "Node",
    "functional",
    "optim",
    "params",
    "gradcheck",
    "GradcheckResult",
    "GradcheckRow",
]
