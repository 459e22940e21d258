"""Inputs an attacker would try: none of them may abort the interpreter, and no
failed call may leave a graph that gives wrong answers later.

Faults that used to kill the process are tried in a child interpreter, which
reports what it saw on its last line of output."""

import os
import pickle
import textwrap

import numpy as np
import pytest
from _tovelix import MLP, Layer, Neuron, Node
from helpers import run_python

CLASSES = [Node, Neuron, Layer, MLP]
SANITIZED = bool(os.environ.get("TOVELIX_SANITIZED"))

# Prepended to every child: cap the address space at what the process uses
# now plus `extra` bytes, to make an allocation fail where a test wants it.
CHILD_PRELUDE = """
import resource
def address_space():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[0]) * resource.getpagesize()
def cap_memory(extra):
    resource.setrlimit(resource.RLIMIT_AS, (address_space() + extra, resource.RLIM_INFINITY))
def uncap_memory():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
"""


def run_child(code: str) -> str:
    """Runs `code` in a fresh interpreter; returns its last line of output."""
    return run_python(CHILD_PRELUDE + textwrap.dedent(code)).stdout.strip().splitlines()[-1]


needs_address_space_cap = pytest.mark.skipif(
    SANITIZED, reason="the sanitizer reserves terabytes of address space up front"
)


@pytest.mark.parametrize(
    "cls, convert, inner, outer",
    [
        (Node, "__float__", "5.0", "F()"),
        (Neuron, "__index__", "1", "F()"),
        (Layer, "__index__", "1, 1", "F(), 2"),
        (MLP, "__index__", "1, [1]", "F(), [2]"),
    ],
)
def test_init_reentered_while_converting_its_arguments(cls, convert, inner, outer):
    # The inner __init__ wins; the outer one is refused, and the object stays
    # usable and is freed cleanly.
    name = cls.__name__
    out = run_child(
        f"""
        import gc
        from _tovelix import {name}
        obj = {name}.__new__({name})
        class F:
            def {convert}(self):
                {name}.__init__(obj, {inner})
                return {"2.0" if cls is Node else "2"}
        try:
            {name}.__init__(obj, {outer})
        except TypeError as error:
            print(type(error).__name__, "called again" in str(error), repr(obj).split("(")[0])
        del obj
        gc.collect()
        """
    )
    assert out == f"TypeError True {name}"


def test_init_reentered_keeps_the_first_value():
    out = run_child(
        """
        from _tovelix import Node
        n = Node.__new__(Node)
        class F:
            def __float__(self):
                Node.__init__(n, 5.0)
                return 2.0
        try:
            Node.__init__(n, F())
        except TypeError:
            pass
        print((n * 2.0).data())
        """
    )
    assert out == "10.0"


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickling_is_refused_for_every_protocol(protocol):
    out = run_child(
        f"""
        import pickle
        from _tovelix import MLP, Layer, Neuron, Node
        seen = []
        for obj in (Node(1.0), Neuron(2), Layer(2, 2), MLP(2, [2])):
            try:
                pickle.dumps(obj, {protocol})
                seen.append("pickled")
            except TypeError:
                seen.append("TypeError")
        print(*sorted(set(seen)))
        """
    )
    assert out == "TypeError"


def test_copying_and_calling_the_base_class_are_refused():
    out = run_child(
        """
        import copy
        from _tovelix import MLP, Layer, Module, Neuron, Node
        outcomes = set()
        attempts = [copy.copy, copy.deepcopy,
                    lambda o: o.__reduce_ex__(0), lambda o: o.__reduce_ex__(1)]
        for obj in (Node(1.0), Neuron(2), Layer(2, 2), MLP(2, [2])):
            for attempt in attempts:
                try:
                    attempt(obj)
                    outcomes.add("copied")
                except TypeError:
                    outcomes.add("TypeError")
        for call in (lambda: Node.__base__(), lambda: Module.__base__.__new__(Module.__base__)):
            try:
                call()
                outcomes.add("made")
            except TypeError as error:
                outcomes.add("cannot create" in str(error))
        # Classes of the module are still made the ordinary way.
        outcomes.add(Node.__base__.__new__(Node).__class__ is Node)
        print(*sorted(outcomes, key=str))
        """
    )
    assert out == "True TypeError"


def test_a_type_merely_named_ndarray_is_not_read_as_an_array():
    # A bytes object read as an array header: its cached hash lands on the
    # dimension count and its contents on the descriptor pointer.
    out = run_child(
        """
        import numpy
        from _tovelix import MLP
        net = MLP(2, [1])
        class Fake(bytes):
            pass
        Fake.__name__ = "numpy.ndarray"
        class Plain:
            pass
        Plain.__name__ = "numpy.ndarray"
        fakes = [Plain()]
        for i in range(100):
            fake = Fake(bytes([65 + i % 26]) * 64)
            if 0 < hash(fake) % 2**32 < 2**31:
                fakes.append(fake)
        outcomes = set()
        for fake in fakes:
            try:
                net(fake)
                outcomes.add("accepted")
            except (TypeError, ValueError) as error:
                outcomes.add(type(error).__name__)
        print(len(fakes) > 10, *sorted(outcomes))
        """
    )
    assert out.startswith("True") and "accepted" not in out


def test_arrays_still_recognised_before_and_after_numpy_is_imported():
    out = run_child(
        """
        import sys
        from _tovelix import MLP, Node
        net = MLP(2, [1])
        net([Node(1.0), Node(2.0)])          # before NumPy is loaded
        assert "numpy" not in sys.modules
        import numpy as np
        a = net(np.array([1.0, 2.0], np.float32))
        b = net(np.array([1.0, 2.0]).view(type("Sub", (np.ndarray,), {})))
        print(a[0].data() == b[0].data())
        """
    )
    assert out == "True"


@needs_address_space_cap
def test_teardown_of_a_long_right_leaning_chain_needs_no_memory():
    out = run_child(
        """
        from _tovelix import Node
        s = Node(0.0)
        for _ in range(1_000_000):
            s = Node(1.0) + s
        cap_memory(1 << 20)
        del s
        uncap_memory()
        print("freed")
        """
    )
    assert out == "freed"


@needs_address_space_cap
@pytest.mark.parametrize(
    "held, step",
    [
        # held twice, the first product makes the graph no tree: it is searched
        (True, "s = s + x"),
        # a tree, whose walk keeps every product on its stack
        (False, "s = x * 1.0 + s"),
    ],
    ids=["searched", "tree leaning right"],
)
def test_memory_error_in_backward_leaves_no_marks_behind(held, step):
    out = run_child(
        f"""
        from _tovelix import Node
        x = Node(1.0)
        s = first = x * 1.0
        {"pass" if held else "del first"}
        for _ in range(1_000_000):
            {step}
        cap_memory(2 << 20)
        try:
            s.backward()
            failed = "no error"
        except MemoryError:
            failed = "MemoryError"
        uncap_memory()
        s.backward()
        print(failed, x.grad())
        """
    )
    assert out == "MemoryError 1000001.0"


@needs_address_space_cap
def test_network_too_large_in_total_is_refused_before_building():
    out = run_child(
        """
        from _tovelix import MLP
        cap_memory(256 << 20)
        try:
            MLP(0, [46340, 46340])
        except ValueError as error:
            print(error)
        """
    )
    assert out == "MLP too large: more than 2147483647 parameters"


@pytest.mark.parametrize(
    "sizes, message",
    [
        ([3, 3_000_000_000 // 4], "Layer too large: 3000000000 parameters"),
        ([2, -1, 46340, 46340], "Layer sizes must not be negative"),
    ],
)
def test_layer_errors_keep_their_own_messages(sizes, message):
    with pytest.raises(ValueError, match=message):
        MLP(sizes[0], sizes[1:])


@pytest.mark.skipif(SANITIZED, reason="the sanitizer build allocates nodes one by one")
def test_resident_memory_returns_after_a_huge_graph():
    out = run_child(
        """
        import gc
        from _tovelix import Neuron, Node
        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * resource.getpagesize()
        x = Node(1.0)
        y = x * 1.0                        # inputs computed from x: calls made as chains
        neuron = Neuron(1, False)
        neuron([x])                        # warm up the static result slot
        before = resident()
        s = x
        for _ in range(20):
            big = Neuron(100_000, False)([y] * 100_000)   # 200,000 nodes each
            s = s + big
        s.backward()
        peak = resident()
        del s, big
        neuron([x])                        # drop the last result held by the slot
        gc.collect()
        after = resident()
        # 6,000,000 nodes of 32 bytes: 183 MiB at the peak
        print(peak - before > 150 << 20, after - before < 64 << 20)
        """
    )
    assert out == "True True"


@pytest.mark.parametrize(
    "inputs, index",
    [([1.0, None], 1), ((None, 2.0), 0), (np.array([1.0, None], dtype=object), 1)],
)
def test_none_among_plain_numbers_is_refused(inputs, index):
    net = MLP(2, [1])
    before = [p.data() for p in net.parameters()]
    with pytest.raises(TypeError, match=f"Input item {index} is None; expected a number"):
        net(inputs)
    assert [p.data() for p in net.parameters()] == before


@pytest.mark.parametrize(
    "inputs",
    [["1.5", "2"], np.array([1, 2]), np.array([True, False]), np.arange(4.0)[::2], (1, 2.5)],
)
def test_other_number_conversions_are_unchanged(inputs):
    net = MLP(2, [1])
    expected = net(np.asarray(inputs, dtype=np.float32))[0].data()
    assert net(inputs)[0].data() == expected


NOT_IMPLEMENTED_ROWS = ["__add__", "__radd__", "__mul__", "__rmul__"]
RAISING_ROWS = ["__sub__", "__truediv__", "__pow__"]


@pytest.mark.parametrize("name", NOT_IMPLEMENTED_ROWS)
def test_operator_rows_with_keywords_give_not_implemented(name):
    x, y = Node(1.0), Node(2.0)
    assert getattr(x, name)(other=y) is NotImplemented
    assert getattr(Node, name)(x, other=2.0) is NotImplemented


@pytest.mark.parametrize(
    "call",
    [
        *(lambda x, n=n: getattr(x, n)(other=x) for n in RAISING_ROWS),
        lambda x: x.__neg__(other=x),
        lambda x: x.relu(other=x),
        lambda x: x.__neg__(x),
        lambda x: x.relu(1.0),
    ],
)
def test_operator_rows_refuse_like_the_registered_rows(call):
    with pytest.raises(TypeError, match=r"incompatible function arguments(.|\n)*Invoked with"):
        call(Node(1.0))


@pytest.mark.parametrize("cls", CLASSES)
def test_text_form_takes_only_its_own_class(cls):
    assert cls.__repr__.__doc__.startswith(f"__repr__(self: _tovelix.{cls.__name__}) -> str")
    for other in (Neuron(1), Node(1.0), 3, None):
        if not isinstance(other, cls):
            with pytest.raises(TypeError, match="incompatible function arguments"):
                cls.__repr__(other)
    bare = cls.__new__(cls)
    assert "__init__ was not called" in cls.__repr__(bare)


@pytest.mark.parametrize(
    "kind, first",
    [("legacy", "main"), ("isolated", "main"), ("legacy", "subinterpreter")],
)
def test_only_the_interpreter_that_loaded_the_module_imports_it(kind, first):
    # A second setup in another interpreter would overwrite the one the first
    # interpreter's nodes depend on: it is refused, and those nodes go on.
    out = run_python(
        f"""
        import _interpreters
        interp = _interpreters.create("{kind}")
        attempt = '''if True:
            try:
                from _tovelix import Node
                kept = Node(2.0) * Node(3.0)
                print("imported", flush=True)
            except ImportError as error:
                print(error, flush=True)
        '''
        if "{first}" == "subinterpreter":
            _interpreters.run_string(interp, attempt)
        try:
            from _tovelix import Neuron, Node
            x = Node(1.0)
            y = Neuron(1)([x]) * x
            print("imported", flush=True)
        except ImportError as error:
            print(error, flush=True)
        if "{first}" == "main":
            _interpreters.run_string(interp, attempt)
            y.backward()
            del x, y
        else:
            _interpreters.run_string(interp, "kept.backward(); del kept")
        _interpreters.destroy(interp)
        print("done")
        """
    ).stdout.splitlines()
    assert out[0] == "imported" and out[2] == "done", out
    assert "does not support" in out[1] and "subinterpreters" in out[1], out


@pytest.mark.parametrize(
    "bases",
    ["Neuron, Node", "Node, Neuron", "Layer, Node", "Tagged, Node"],
)
def test_node_anywhere_among_the_bases_of_a_class(bases):
    # Objects of a class whose first base is not Node are freed by that base's
    # deallocator; the Node part must still leave the object table, so that a
    # node outliving its object comes back to Python as a new object.
    out = run_child(
        f"""
        import gc, weakref
        from _tovelix import Layer, Neuron, Node
        class Tagged(Neuron):
            pass
        class Both({bases}):
            def __init__(self):
                Node.__init__(self, 3.0)
                for base in Both.__mro__[1:]:
                    if base in (Neuron, Layer):
                        base.__init__(self, *((2,) if base is Neuron else (2, 1)))
                        break
        made = [Both() for _ in range(200)]
        b = made[0]
        y = b * 2.0
        Node.__init__(b, 5.0)    # ignored, as for every class
        assert y.prev()[0] is b and b.data() == 3.0 and y.data() == 6.0
        assert type(b([Node(1.0), Node(2.0)])) in (Node, list)  # the other class's part
        b.tag = "kept"
        alive = weakref.ref(b)
        del made, b
        gc.collect()
        assert alive() is None
        again = y.prev()[0]
        assert type(again) is Node and again.data() == 3.0
        y.backward()
        print(again.grad(), [Node(float(i)) * 1.0 for i in range(1000)][-1].prev()[0].data())
        """
    )
    assert out == "2.0 999.0"


@pytest.mark.parametrize(
    "blocker", ["None", "types.ModuleType('numpy')"], ids=["blocked", "not NumPy"]
)
def test_node_lists_need_no_numpy(blocker):
    # Whether an argument is an array is asked only to step aside for arrays;
    # a node list never needs NumPy, while numbers still go to the array call,
    # which reports why NumPy cannot be had.
    out = run_child(
        f"""
        import sys, types
        sys.modules["numpy"] = {blocker}
        from _tovelix import MLP, Node
        net = MLP(2, [1])
        outcomes = [len(net([Node(1.0), Node(2.0)])), len(net((Node(1.0), Node(2.0))))]
        try:
            net([1.0, 2.0])
            outcomes.append("numbers accepted")
        except (ImportError, AttributeError) as error:
            outcomes.append(type(error).__name__)
        print(*outcomes)
        """
    )
    assert out in ("1 1 ModuleNotFoundError", "1 1 AttributeError")


@needs_address_space_cap
def test_memory_error_while_a_subclass_object_gets_its_node():
    # The object table cannot grow: the object stays without a value, which
    # pybind11 would otherwise delete as if it owned it.
    out = run_child(
        """
        from _tovelix import Node
        class Sub(Node):
            pass
        keep = [Node(0.0) for _ in range(500_000)]
        cap_memory(16 << 20)
        try:
            while True:
                keep.append(Sub(1.0))
        except MemoryError:
            pass
        uncap_memory()
        print(len(keep) < 600_000, sum(type(k) is Sub for k in keep) > 0, Sub(2.0).data())
        """
    )
    assert out == "True True 2.0"


@pytest.mark.parametrize(
    "call",
    [Node, lambda v: type.__call__(Node, v), lambda v: type(Node).__call__(Node, v)],
    ids=["Node(v)", "type.__call__", "metaclass __call__"],
)
def test_every_way_of_calling_node_makes_the_same_node(call):
    x = call(3.0)
    assert type(x) is Node and x.data() == 3.0 and (x * 2.0).prev()[0] is x
    x.__init__(5.0)
    assert x.data() == 3.0
    with pytest.raises(TypeError):
        call(None)
