"""Nodes of another engine, seen as tovelix's pictures and trace see this engine's.

``draw``, ``to_text`` and ``trace`` (tovelix.viz) take a node of any engine
written in Python. ``as_node`` wraps it in a ``Foreign``, which answers as
this engine's ``Node`` does: ``data()``, ``grad()``, ``op()`` (the other
engine's own label), ``prev()`` (the operands, each a ``Foreign`` too) and
``backward()``, all read through a ``Reader`` (tovelix.nodelike): ``adapt``
does it for the pictures and the trace. One
``Foreign`` stands for each node of the other engine (a ``View`` keeps them),
so the pictures tell nodes apart by identity, as they do this engine's.

``prev()`` gives the operands in the order of the operation: operands kept in
a set are put in order, and one used twice but kept once stands for both, as
``tovelix.check`` does (Note [How a pass is checked]). ``derivatives()``
gives the local derivative by each, by check's rules, or None where no rule
is known.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any, cast

from _tovelix import Node

from tovelix._check import CheckError, StudentRule, _Node, foreign_derivatives
from tovelix.nodelike import Reader

__all__ = ["Foreign", "View", "adapt", "as_node"]


class View:
    """The nodes of one graph of another engine: one ``Foreign`` for each."""

    def __init__(self, reader: Reader, rules: Mapping[str, StudentRule] | None = None) -> None:
        self.reader = reader
        self.rules: Mapping[str, StudentRule] = rules or {}
        self._found: dict[int, Foreign] = {}

    def wrap(self, node: Any) -> Foreign:
        found = self._found.get(id(node))
        if found is None:
            found = self._found[id(node)] = Foreign(node, self)
        return found


class Foreign:
    """A node of another engine, read through its view's Reader."""

    __slots__ = ("node", "_view", "_prev", "_derivatives")

    def __init__(self, node: Any, view: View) -> None:
        self.node = node  # also keeps the node alive, so that its id stays its own
        self._view = view
        self._prev: list[Foreign] | None = None
        self._derivatives: list[float] | None = None

    def data(self) -> float:
        return self._view.reader.value(self.node)

    def grad(self) -> float:
        return self._view.reader.grad(self.node)

    def op(self) -> str:
        return self._view.reader.op(self.node) if self._operands() else ""

    def prev(self) -> list[Foreign]:
        if self._prev is None:
            self._resolve()
        assert self._prev is not None
        return list(self._prev)

    def derivatives(self) -> list[float] | None:
        """The local derivative by each of ``prev()``, or None where no rule is known."""
        if self._prev is None:
            self._resolve()
        return None if self._derivatives is None else list(self._derivatives)

    def backward(self) -> None:
        self._view.reader.backward(self.node)

    def __repr__(self) -> str:
        op = self.op()
        return f"{type(self.node).__name__}(data={self.data():g}, grad={self.grad():g}, op={op!r})"

    def _operands(self) -> tuple[Any, ...]:
        return self._view.reader.operands(self.node).nodes

    def _resolve(self) -> None:
        read = self._view.reader.operands(self.node)
        operands = [self._view.wrap(node) for node in read.nodes]
        self._prev, self._derivatives = operands, None
        if not operands:
            self._derivatives = []
            return
        item = _Node(self.node, self._view.reader.op(self.node), self.data())
        item.label = item.op
        values = [operand.data() for operand in operands]
        try:
            derivatives, places = foreign_derivatives(item, values, read.ordered, self._view.rules)
        except CheckError:
            return  # drawn without derivatives, operands as read
        self._prev = [operands[k] for k in places]
        self._derivatives = derivatives


def as_node(root: object, read: Reader | None = None, *, for_pass: bool = False) -> Node | Foreign:
    """``root`` itself if it is this engine's node, else a ``Foreign`` standing for it.

    ``for_pass``: its backward pass will be run (and its operations' labels read).
    """
    if isinstance(root, Node | Foreign) and read is None:
        return root
    if read is not None and not isinstance(read, Reader):
        raise TypeError(f"read must be a tovelix.nodelike.Reader; got {type(read).__name__}")
    try:
        reader = (read or Reader()).resolve(root, for_pass=for_pass)
    except TypeError as error:
        raise TypeError(
            f"expected a Node or a node of another engine, got {type(root).__name__}: {error}"
        ) from None
    return View(reader).wrap(root)


def adapt(
    root: object, names: object, read: Reader | None, *, for_pass: bool = False
) -> tuple[Node, Any]:
    """``root`` as the pictures and the trace take it, and ``names`` keyed alike.

    This engine's node is itself. A node of another engine is a ``Foreign``,
    which they treat as a ``Node`` (it answers everything they ask of one),
    and so are the keys of ``names``; names that are not a mapping are left
    for the pictures' own check to refuse.
    """
    node = as_node(root, read, for_pass=for_pass)
    if isinstance(node, Node):
        return node, names
    view = node._view
    if isinstance(names, Mapping):
        names = {view.wrap(key): name for key, name in names.items()}
    return cast(Node, node), names
