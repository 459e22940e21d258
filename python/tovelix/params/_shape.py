"""The layer sizes of a network, read from its text form."""

from __future__ import annotations

import re
from typing import NamedTuple

from _tovelix import MLP

from tovelix.params._container import _what_it_is


class Shape(NamedTuple):
    """The sizes of a network: ``MLP(nin, nouts)``.

    ``nin`` is None when the first layer has no neurons: no weight then shows
    how many inputs the network takes, and no parameter depends on it.
    """

    nin: int | None
    nouts: tuple[int, ...]

    def __str__(self) -> str:
        nin = "?" if self.nin is None else str(self.nin)
        return f"MLP({nin}, [{', '.join(map(str, self.nouts))}])"


_NEURON = re.compile(r"  Neuron\((?P<weights>.*)b = \S+\)")


def shape(net: MLP) -> Shape:
    """Reads the layer sizes of ``net`` from its text form.

    The text lists every layer and every neuron with its weights, which is the
    only public place that shows them: a "Layer(" line opens each layer, and
    each neuron line holds one number per input followed by the bias.
    """
    if not isinstance(net, MLP):
        raise TypeError(f"shape() reads the layer sizes of an MLP; got {_what_it_is(net)}")
    text = repr(net)
    lines = text.split("\n")
    if lines[0] != "MLP(" or len(lines) < 3 or lines[-2] != "))":
        raise ValueError(f"not the text of a network, which starts 'MLP(': {lines[0][:60]!r}")
    layers: list[list[int]] = []  # the weight count of every neuron, layer by layer
    for line in lines[1:-2]:
        if line == "Layer(":
            layers.append([])
            continue
        match = _NEURON.fullmatch(line)
        if match is None or not layers:
            raise ValueError(f"unexpected line in the text of a network: {line[:60]!r}")
        weights = match["weights"]
        layers[-1].append(weights.count(", "))
    nouts = tuple(len(layer) for layer in layers)
    first = layers[0] if layers else []
    nin = first[0] if first else None
    # Every neuron of a layer reads all outputs of the layer before it.
    inputs = nin
    for layer, size in zip(layers, nouts):
        if inputs is not None and any(count != inputs for count in layer):
            raise ValueError(f"inconsistent neuron sizes in the text of a network: {layer}")
        inputs = size
    return Shape(nin, nouts)
