"""Reading the nodes of any autograd engine: ``Reader``.

tovelix's checker (``tovelix.check``) works on the nodes of any engine
written in Python, such as the small one a course has students write. A node
of such an engine holds a value, a gradient, its operands and the label of
the operation that made it, under names its author chose. A ``Reader`` says
which names those are:

    Reader(value="data", grad="grad", operands="_prev", op="_op")

Each is the name of an attribute, read as it is, or of a method, called
without arguments; or a function that takes the node and returns the thing.
Names left out are found on their own among the common spellings (the
``*_NAMES`` tuples below), attributes and methods alike, so most engines,
this one's ``Node`` included, need no Reader at all.

Operands may come in a list or tuple, in the operation's order, or in a set,
as many small engines keep them; a set says nothing about order and holds an
operand used twice (``x * x``) once, which the checker allows for.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Set
from dataclasses import dataclass
from typing import Any, Final

__all__ = [
    "BACKWARD_NAMES",
    "GRAD_NAMES",
    "OPERAND_NAMES",
    "OP_NAMES",
    "VALUE_NAMES",
    "Operands",
    "Reader",
]

# The spellings looked for, in this order, where a Reader names none.
VALUE_NAMES: Final = ("data", "value", "val")
GRAD_NAMES: Final = ("grad", "gradient")
OPERAND_NAMES: Final = (
    "_prev",
    "prev",
    "_children",
    "children",
    "operands",
    "inputs",
    "_parents",
    "parents",
)
OP_NAMES: Final = ("_op", "op", "operation", "_operation")
BACKWARD_NAMES: Final = ("backward",)

Way = str | Callable[[Any], Any]


@dataclass(frozen=True)
class Operands:
    """A node's operands as read: ``ordered`` is false when they came in a set."""

    nodes: tuple[Any, ...]
    ordered: bool


def _describe(way: Way) -> str:
    return f".{way}" if isinstance(way, str) else getattr(way, "__name__", repr(way))


def _getter(way: Way, what: str) -> Callable[[Any], Any]:
    """A function reading ``what`` of a node the way given."""
    if callable(way):
        return way
    if not isinstance(way, str) or not way.isidentifier():
        raise TypeError(
            f"{what} must be the name of an attribute or method (a str such as 'data') or a "
            f"function of the node; got {way!r}"
        )

    def read(node: Any) -> Any:
        try:
            found = getattr(node, way)
        except AttributeError:
            raise TypeError(
                f"cannot read the {what} of {type(node).__name__} {node!r}: it has no "
                f"attribute or method {way!r}"
            ) from None
        return found() if callable(found) else found

    return read


def _find(node: object, names: Iterable[str], what: str, keyword: str) -> str:
    for name in names:
        if hasattr(node, name):
            return name
    raise TypeError(
        f"cannot find the {what} of {type(node).__name__} {node!r}: none of "
        f"{', '.join(names)} is an attribute or method of it; say which with "
        f"Reader({keyword}=...), the name of an attribute or method or a function of the node"
    )


class Reader:
    """How to read a node: ``value``, ``grad``, ``operands``, ``op`` and ``backward``.

    Each is an attribute's or method's name, or a function of the node; None
    finds it among the common spellings (see the module's text) when the
    reader is ``resolve``d against a node. ``backward`` is what starts the
    engine's backward pass from a node (a method called on the start node).
    """

    def __init__(
        self,
        value: Way | None = None,
        grad: Way | None = None,
        operands: Way | None = None,
        op: Way | None = None,
        backward: Way | None = None,
    ) -> None:
        self._ways: dict[str, Way | None] = {
            "value": value,
            "grad": grad,
            "operands": operands,
            "op": op,
            "backward": backward,
        }
        for what, way in self._ways.items():
            if way is not None:
                _getter(way, what)  # a wrong kind of way fails here, not at the first read
        self._value = _getter(value, "value") if value is not None else None
        self._grad = _getter(grad, "gradient") if grad is not None else None
        self._operands = _getter(operands, "operands") if operands is not None else None
        self._op = _getter(op, "operation") if op is not None else None
        self._backward = backward

    def __repr__(self) -> str:
        given = ", ".join(
            f"{what}={way if isinstance(way, str) else _describe(way)!r}"
            for what, way in self._ways.items()
            if way is not None
        )
        return f"Reader({given})"

    def resolve(self, node: object, *, for_pass: bool = True) -> Reader:
        """This reader with every way it leaves open found on ``node``.

        Without ``for_pass`` (for pictures, which run no pass) the operation
        and the backward pass may be missing: every node then reads as
        unlabelled, and ``backward`` refuses. The others must be there.
        """
        ways = dict(self._ways)
        searches = {
            "value": (VALUE_NAMES, "value"),
            "grad": (GRAD_NAMES, "gradient"),
            "operands": (OPERAND_NAMES, "operands"),
            "op": (OP_NAMES, "operation"),
            "backward": (BACKWARD_NAMES, "backward pass"),
        }
        for what, (names, description) in searches.items():
            if ways[what] is not None:
                continue
            if what in ("op", "backward") and not for_pass:
                if not any(hasattr(node, n) for n in names):
                    ways[what] = _no_op if what == "op" else _no_backward
                    continue
            ways[what] = _find(node, names, description, what)
        return Reader(**ways)

    # ---- reading (on a resolved reader) ---------------------------------------------

    def value(self, node: Any) -> float:
        return _number(self._need(self._value, "value")(node), "value", node)

    def grad(self, node: Any) -> float:
        found = self._need(self._grad, "grad")(node)
        return 0.0 if found is None else _number(found, "gradient", node)

    def operands(self, node: Any) -> Operands:
        found = self._need(self._operands, "operands")(node)
        if found is None:
            return Operands((), True)
        if isinstance(found, Set | dict):
            return Operands(tuple(found), False)
        try:
            return Operands(tuple(found), True)
        except TypeError:
            raise TypeError(
                f"the operands of {node!r} must be a list, tuple or set of nodes; got "
                f"{type(found).__name__} {found!r}"
            ) from None

    def op(self, node: Any) -> str:
        found = self._need(self._op, "op")(node)
        return "" if found is None else str(found)

    def backward(self, node: Any) -> None:
        way = self._backward
        if way is None:
            raise TypeError("this Reader is not resolved: call resolve(node) first")
        if callable(way):
            way(node)
            return
        _need_method(node, way)()

    def _need(self, getter: Callable[[Any], Any] | None, what: str) -> Callable[[Any], Any]:
        if getter is None:
            raise TypeError(f"this Reader does not know the {what} yet: call resolve(node) first")
        return getter


def _no_op(node: object) -> str:
    return ""


def _no_backward(node: object) -> None:
    raise TypeError(
        f"cannot run the backward pass of {type(node).__name__} {node!r}: it has no method "
        f"among {', '.join(BACKWARD_NAMES)}; say which with Reader(backward=...)"
    )


def _need_method(node: object, name: str) -> Callable[[], object]:
    found = getattr(node, name, None)
    if not callable(found):
        raise TypeError(f"{type(node).__name__} {node!r} has no method {name!r} to call")
    return found  # type: ignore[no-any-return]


def _number(found: object, what: str, node: object) -> float:
    try:
        return float(found)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise TypeError(
            f"the {what} of {node!r} must be a number; got {type(found).__name__} {found!r}"
        ) from None
