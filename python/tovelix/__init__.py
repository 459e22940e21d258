"""Helpers around the native autograd module ``_tovelix``."""

from _tovelix import MLP, Layer, Module, Neuron, Node

__all__ = ["MLP", "Layer", "Module", "Neuron", "Node"]
