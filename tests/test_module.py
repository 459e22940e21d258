"""The module entry, class registration and the binding conventions."""

import ctypes
import importlib
import sys
import textwrap

import _tovelix
import numpy as np
import pytest
from _tovelix import MLP, Layer, Module, Neuron, Node
from helpers import run_python

CLASSES = ["Node", "Module", "Neuron", "Layer", "MLP"]


@pytest.fixture(scope="module")
def supported():
    fn = ctypes.CDLL(_tovelix.__file__).tovelix_interpreter_supported
    fn.argtypes = [ctypes.c_char_p]
    fn.restype = ctypes.c_int
    return lambda version: bool(fn(version.encode()))


@pytest.mark.parametrize(
    "version, accepted",
    [
        ("3.13.0", True),
        ("3.13.1 (main, Oct  1 2024, 02:05:46) [GCC 12.2.0]", True),
        ("3.13", True),
        ("3.13.0rc1", True),
        ("3.13+", True),
        ("3.12.1", False),
        ("3.14.0", False),
        ("3.130", False),
        ("3.131.2", False),
        ("3.1", False),
        ("2.7.18", False),
        ("", False),
        (" 3.13.0", False),
    ],
)
def test_interpreter_version_check(supported, version, accepted):
    assert supported(version) is accepted


def test_running_interpreter_is_accepted(supported):
    assert supported(sys.version)


# Py_GetVersion hands out one static buffer that it fills once; overwriting it
# in a fresh interpreter makes the import see another version string.
_FAKE_VERSION = textwrap.dedent(
    """
    import ctypes, sys
    get = ctypes.pythonapi.Py_GetVersion
    get.restype = ctypes.c_void_p
    fake = sys.argv[1].encode() + b"\\0"
    ctypes.memmove(get(), fake, len(fake))
    if ctypes.string_at(get()) != fake[:-1]:
        print("SKIP")
        raise SystemExit
    try:
        import _tovelix
    except ImportError as error:
        print("ImportError:" + str(error))
    else:
        print("imported:" + _tovelix.__doc__)
    """
)


@pytest.mark.parametrize(
    "version, expected",
    [
        (
            "3.12.1 (main)",
            "ImportError:Python version mismatch: module was compiled for Python 3.13, "
            "but the interpreter version is incompatible: 3.12.1 (main).",
        ),
        (
            "3.14.0",
            "ImportError:Python version mismatch: module was compiled for Python 3.13, "
            "but the interpreter version is incompatible: 3.14.0.",
        ),
        (
            "3.130",
            "ImportError:Python version mismatch: module was compiled for Python 3.13, "
            "but the interpreter version is incompatible: 3.130.",
        ),
        ("3.13.9 (other build)", "imported:Automatic differentation module written in C++"),
    ],
)
def test_import_under_another_version_string(version, expected):
    out = run_python(_FAKE_VERSION, version).stdout.strip()
    if out == "SKIP":
        pytest.skip("this interpreter rebuilds its version string on every call")
    assert out == expected


def test_docstring():
    assert _tovelix.__doc__ == "Automatic differentation module written in C++"


def test_reimport_gives_the_same_module_and_classes():
    first = importlib.import_module("_tovelix")
    classes = [getattr(first, name) for name in CLASSES]
    del sys.modules["_tovelix"]
    try:
        second = importlib.import_module("_tovelix")
    finally:
        sys.modules["_tovelix"] = first
    assert second is first
    assert [getattr(second, name) for name in CLASSES] == classes
    assert all(getattr(second, n) is c for n, c in zip(CLASSES, classes))


def test_module_contents():
    public = sorted(name for name in vars(_tovelix) if not name.startswith("_"))
    assert public == sorted(CLASSES)


@pytest.mark.parametrize("name", CLASSES)
def test_classes_live_in_the_module(name):
    cls = getattr(_tovelix, name)
    assert cls.__module__ == "_tovelix"
    assert cls.__qualname__ == name


def test_class_hierarchy():
    for cls in (Neuron, Layer, MLP):
        assert cls.__bases__ == (Module,)
    assert not issubclass(Node, Module)
    assert isinstance(Neuron(2), Module)
    Neuron(2).zero_grad()


def test_module_has_no_constructor():
    with pytest.raises(TypeError) as error:
        Module()
    assert str(error.value) == "_tovelix.Module: No constructor defined!"


@pytest.mark.parametrize(
    "make, attribute",
    [
        (lambda: Node(1.0), "anything"),
        (lambda: Node(1.0), "data"),
        (lambda: Node(1.0), "grad"),
        (lambda: Neuron(2), "anything"),
        (lambda: Neuron(2), "parameters"),
        (lambda: Layer(2, 3), "anything"),
        (lambda: Layer(2, 3), "size"),
        (lambda: MLP(2, [3, 1]), "anything"),
        (lambda: MLP(2, [3, 1]), "step"),
        (lambda: Neuron(1), "weights"),
        (lambda: Layer(1, 1), "layers"),
        (lambda: MLP(1, [1]), "layers"),
    ],
)
def test_no_instance_attributes(make, attribute):
    obj = make()
    with pytest.raises(AttributeError):
        setattr(obj, attribute, 1)
    with pytest.raises(AttributeError):
        setattr(obj, attribute, [])


# ---- what Neuron, Layer and MLP share ---------------------------------------------


@pytest.mark.parametrize(
    "cls, args, kwargs",
    [
        (Neuron, (2.0,), {}),
        (Neuron, (2**31,), {}),
        (Neuron, (-(2**31) - 1,), {}),
        (Neuron, ("3",), {}),
        (Neuron, (None,), {}),
        (Neuron, (3, "yes"), {}),
        (Neuron, (3, [1]), {}),
        (Neuron, (), {}),
        (Neuron, (3,), {"bias": 1}),
        (Layer, (), {"nin": 2, "nout": 3}),
        (Layer, (2,), {"nout": 3}),
        (Layer, (2.0, 3), {}),
        (Layer, (2, 3.0), {}),
        (Layer, (2**31, 1), {}),
        (Layer, ("2", 3), {}),
        (Layer, (2,), {}),
        (MLP, (2.0, [1]), {}),
        (MLP, (2, 3), {}),
        (MLP, (2, [1.5]), {}),
        (MLP, (2, "12"), {}),
        (MLP, (2, [2**31]), {}),
        (MLP, (2,), {}),
        (MLP, (), {"nin": 2, "nouts": [1]}),
    ],
)
def test_construction_refuses_wrong_kinds(cls, args, kwargs):
    with pytest.raises(TypeError):
        cls(*args, **kwargs)


@pytest.mark.parametrize(
    "make, items, index",
    [
        (lambda: Neuron(2), [1.0, None, 2.0], 1),
        (lambda: Layer(3, 2), [None, 1.0, 2.0], 0),
        (lambda: MLP(3, [2]), [1.0, 2.0, None], 2),
    ],
    ids=["neuron", "layer", "mlp"],
)
def test_none_item_is_named(make, items, index):
    inputs = [None if x is None else Node(x) for x in items]
    with pytest.raises(TypeError, match=rf"^Input item {index} is None; expected a Node$"):
        make()(inputs)


# The biases of the neurons that make the outputs: an output is a leaky
# rectifier's, so each of them has a gradient after backward().
@pytest.mark.parametrize(
    "make, inputs, count, output_biases",
    [
        (lambda: Neuron(3), [1.0, 2.0, 3.0], 4, [3]),
        (lambda: Layer(2, 3), [1.0, -1.0], 9, [2, 5, 8]),
        (lambda: MLP(2, [3, 1]), [1.0, 1.0], 13, [12]),
    ],
    ids=["neuron", "layer", "mlp"],
)
def test_zero_grad(make, inputs, count, output_biases):
    model = make()
    outputs = model([Node(x) for x in inputs])
    total = outputs if isinstance(outputs, Node) else sum(outputs[1:], outputs[0])
    total.backward()
    params = model.parameters()
    assert len(params) == count
    assert all(params[i].grad() != 0.0 for i in output_biases)
    before = [p.data() for p in params]
    model.zero_grad()
    assert [p.grad() for p in params] == [0.0] * count
    assert [p.data() for p in params] == before


def test_no_conversion_comparison_or_truth_rows():
    x, y = Node(0.0), Node(0.0)
    with pytest.raises(TypeError):
        float(x)
    with pytest.raises(TypeError):
        int(x)
    assert bool(x) is True
    assert x != y and x == x
    assert {x: 1}[x] == 1 and hash(x) != hash(y)
    with pytest.raises(TypeError):
        _ = x < y
    assert str(x) == repr(x)


def test_python_subclasses_work_as_nodes():
    class Tagged(Node):
        pass

    a, b = Tagged(2.0), Tagged(3.0)
    z = a * b
    assert type(z) is Node
    assert z.prev()[0] is a and z.prev()[1] is b
    z.backward()
    assert (a.grad(), b.grad()) == (3.0, 2.0)


def test_self_must_be_a_node():
    with pytest.raises(TypeError):
        Node.data(Neuron(1))
    with pytest.raises(TypeError):
        Node.__sub__(1.0, Node(1.0))
    # An operator row answers a foreign receiver like a foreign operand.
    assert Node.__add__(1.0, Node(1.0)) is NotImplemented


@pytest.mark.parametrize(
    "call",
    [
        lambda: Neuron(2.0),
        lambda: Neuron(2**31),
        lambda: Neuron(3, "yes"),
        lambda: Layer(nin=2, nout=3),
        lambda: Layer(2, 3).input_size(-1),
        lambda: Neuron(2)("ab"),
    ],
)
def test_integer_bool_and_list_conversions_refused(call):
    with pytest.raises(TypeError):
        call()


def test_integer_bool_and_list_conversions_accepted():
    assert len(Neuron(True).parameters()) == 2
    xs3 = [Node(1.0)] * 3
    # Without the rectifier the output is the last sum itself.
    for neuron in (
        Neuron(3, 0),
        Neuron(3, None),
        Neuron(3, np.bool_(False)),
        Neuron(nin=3, nonlin=False),
    ):
        assert neuron(xs3).op() == "+"
    assert Neuron(3, np.bool_(True))(xs3).op() == "LeakyReLU"
    xs = [Node(1.0), Node(2.0)]
    n = Neuron(2)
    expected = n(xs).data()
    assert n(tuple(xs)).data() == expected
    assert n(x for x in xs).data() == expected


def test_returned_lists_are_snapshots_of_shared_nodes():
    n = Neuron(2)
    first, second = n.parameters(), n.parameters()
    assert first is not second and first == second
    assert all(a is b for a, b in zip(first, second))
    first.clear()
    second.append(Node(0.0))
    assert len(n.parameters()) == 3


def test_isolated_subinterpreter_refuses_the_module():
    result = run_python(
        """
        import _interpreters
        iid = _interpreters.create("isolated")
        failure = _interpreters.run_string(iid, "import _tovelix")
        _interpreters.destroy(iid)
        print(failure.type.__name__ if failure else "imported")
        """,
        check=False,
    )
    if "No module named '_interpreters'" in result.stderr:
        pytest.skip("no sub-interpreter support in this build")
    assert result.stdout.strip() == "ImportError"


def test_registration_order():
    assert [name for name in vars(_tovelix) if name in CLASSES] == CLASSES
    # Besides our rows the class dict holds only Python's and pybind11's own entries.
    rows = [
        name
        for name in vars(Node)
        if name not in {"__doc__", "__module__"} and "pybind11" not in name
    ]
    assert rows == [
        "__init__",
        "__repr__",
        "backward",
        "relu",
        "data",
        "clear_prev",
        "grad",
        "prev",
        "op",
        "__add__",
        "__radd__",
        "__mul__",
        "__rmul__",
        "__neg__",
        "__sub__",
        "__rsub__",
        "__pow__",
        "__truediv__",
        "__rtruediv__",
    ]


@pytest.mark.parametrize(
    "name, first, second",
    [
        ("__add__", "_tovelix.Node", "SupportsFloat"),
        ("__radd__", "SupportsFloat", "_tovelix.Node"),
        ("__mul__", "_tovelix.Node", "SupportsFloat"),
        ("__rmul__", "SupportsFloat", "_tovelix.Node"),
        ("__pow__", "SupportsFloat", "_tovelix.Node"),
    ],
)
def test_overload_order(name, first, second):
    # The overloads are listed in the order they are tried.
    doc = getattr(Node, name).__doc__
    one, two = doc.split("\n1. ")[1].split("\n2. ")
    assert f"other: {first}" in one.replace("typing.", "")
    assert f"other: {second}" in two.replace("typing.", "")


@pytest.mark.parametrize(
    "base, args, check",
    [
        (Node, (2.0,), lambda obj: obj.data() == 2.0),
        (Neuron, (2,), lambda obj: len(obj.parameters()) == 3),
        (Layer, (2, 3), lambda obj: obj.size() == 3),
        (MLP, (2, [3, 1]), lambda obj: len(obj.parameters()) == 13),
    ],
)
def test_classes_can_be_subclassed(base, args, check):
    sub = type("Sub", (base,), {"extra": lambda self: "extra"})
    obj = sub(*args)
    assert isinstance(obj, base) and check(obj) and obj.extra() == "extra"
    # A Python subclass has its own attribute dictionary.
    obj.tag = 1
    assert obj.tag == 1
