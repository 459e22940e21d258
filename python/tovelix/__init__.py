"""Helpers around the native autograd module ``_tovelix``.

The package re-exports the five native classes and ``gradcheck``. Its modules
``tovelix.viz`` (pictures of graphs), ``tovelix.params`` (exact parameter
values, seeds, files), ``tovelix.optim`` (SGD and Adam) and
``tovelix.functional`` (math functions and losses) are imported by name, for
example ``from tovelix import params``; those of the training toolkit need
NumPy, while ``import tovelix`` itself does not.
"""

from _tovelix import MLP, Layer, Module, Neuron, Node

from ._gradcheck import GradcheckResult, GradcheckRow, gradcheck

__all__ = [
    "MLP",
    "Layer",
    "Module",
    "Neuron",
    "Node",
    "gradcheck",
    "GradcheckResult",
    "GradcheckRow",
]
