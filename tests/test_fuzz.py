"""Random call sequences over the whole Python surface.

Every call must either work or raise a clean Python exception of an expected
kind; a RuntimeError, SystemError or a crash is a fault. Where a float32
model of the result is simple (node arithmetic, neuron, layer and network
forward calls, the update step), the value must match it bit for bit.

The sequences are run by a Hypothesis state machine: each kind of call is a
rule, and Hypothesis picks the rules, draws their arguments and shrinks a
failing sequence to a short one.

Budget: the "ci" profile (chosen when CI is set) runs a modest number of
sequences; TOVELIX_FUZZ_EXAMPLES=N runs N sequences, for long runs by hand,
for example against the sanitizer build (each sequence costs about the same
however long the run, some 70 ms under the sanitizers):

    TOVELIX_FUZZ_EXAMPLES=3000 ./run.sh sanitize tests/test_fuzz.py -s
"""

import decimal
import fractions
import gc
import math
import os
import warnings

import numpy as np
import pytest
from _tovelix import MLP, Layer, Module, Neuron, Node
from helpers import dpow, in_ci, layer32, leaky32, mlp32, neuron32, same_float32
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, precondition, rule, run_state_machine_as_test

CALLS_PER_SEQUENCE = 40
settings.register_profile(
    "tovelix-ci",
    max_examples=40,
    stateful_step_count=CALLS_PER_SEQUENCE,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
settings.register_profile(
    "tovelix-dev",
    max_examples=int(os.environ.get("TOVELIX_FUZZ_EXAMPLES", "100")),
    stateful_step_count=CALLS_PER_SEQUENCE,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large],
)
PROFILE = "tovelix-ci" if in_ci() and "TOVELIX_FUZZ_EXAMPLES" not in os.environ else "tovelix-dev"

# What a wrong argument may raise. Anything else is a fault of the module.
CLEAN = (TypeError, ValueError, IndexError, MemoryError, OverflowError)

TOTALS = {"sequences": 0, "calls": 0, "raised": 0}


@pytest.fixture(scope="module", autouse=True)
def report_totals():
    yield
    print(
        f"\nfuzz: {TOTALS['sequences']} sequences, {TOTALS['calls']} calls "
        f"({TOTALS['raised']} raised a clean exception)"
    )


class GeneratorFault(Exception):
    """Raised by an input generator half way; may pass through unchanged."""


class BadFloat:
    def __float__(self):
        raise ZeroDivisionError("no float here")


class BadIndex:
    def __index__(self):
        raise ArithmeticError("no index here")


class FloatSub(float):
    pass


def as_float32(value):
    """The float32 that a number argument becomes, or None if not predictable."""
    if isinstance(value, bool | int | float | np.floating | np.integer):
        try:
            with np.errstate(over="ignore"):
                return np.float32(float(value))
        except OverflowError:
            return None
    return None


finite_or_not = st.one_of(
    st.floats(width=32),
    st.floats(),
    st.sampled_from([0.0, -0.0, 1e-45, 3.4e38, 1e39, -1e39, math.nan, math.inf, -math.inf]),
)
numbers = st.one_of(
    finite_or_not,
    st.integers(-(2**70), 2**70),
    st.booleans(),
    st.sampled_from([10**400, np.float64(2.5), np.float16(-1.5), np.int64(7), np.bool_(True)]),
)
oddities = st.one_of(
    st.sampled_from(
        [
            None,
            "1.5",
            b"2",
            [],
            (),
            BadFloat(),
            BadIndex(),
            FloatSub(0.5),
            fractions.Fraction(1, 3),
            decimal.Decimal("-2.5"),
            object(),
            1j,
            Node,
        ]
    ),
    # Objects whose __init__ never ran.
    st.sampled_from([Node, Neuron, Layer, MLP]).map(lambda cls: cls.__new__(cls)),
)
sizes = st.one_of(
    st.integers(-3, 6),
    st.sampled_from([-1, 2**31 - 1, 2**31, -(2**31), -(2**31) - 1, 2**63, 2**64]),
)
odd_sizes = st.sampled_from([None, 2.0, "3", True, False, np.int32(2), np.float32(2.0), BadIndex()])


class CallSequences(RuleBasedStateMachine):
    """One sequence of calls: the nodes and modules made so far, and the rules
    that call into them.

    Nodes and modules are kept in plain lists rather than Hypothesis bundles:
    one call takes several nodes at once, and letting go of them is a rule of
    its own. Each rule draws what it needs as it goes, from `data`.
    """

    def __init__(self):
        super().__init__()
        self.data = None
        self.nodes = [Node(1.0), Node(-2.0)]
        self.modules = []  # (module, kind, shape)
        TOTALS["sequences"] += 1

    def draw(self, strategy):
        return self.data.draw(strategy)

    def pick(self, seq):
        return seq[self.draw(st.integers(0, len(seq) - 1))]

    def call(self, fn, *args, **kwargs):
        """(ok, result or exception); any exception outside CLEAN escapes."""
        TOTALS["calls"] += 1
        try:
            return True, fn(*args, **kwargs)
        except CLEAN as error:
            TOTALS["raised"] += 1
            return False, error

    def keep(self, node):
        assert type(node) is Node
        self.nodes.append(node)
        if len(self.nodes) > 40:
            del self.nodes[self.draw(st.integers(0, len(self.nodes) - 1))]

    # ---- node inputs -------------------------------------------------------

    def node_list(self, needed):
        """A container of nodes: too short, exact or too long; sometimes odd."""
        count = max(0, needed + self.draw(st.sampled_from([0, 0, 0, 1, 3, -1, -2])))
        if needed > 64:
            count = self.draw(st.integers(0, 3))
        nodes = [self.pick(self.nodes) for _ in range(count)]
        shape = self.draw(
            st.sampled_from(
                [
                    "list",
                    "list",
                    "tuple",
                    "gen",
                    "none-item",
                    "number-item",
                    "bare-item",
                    "faulty-gen",
                    "object-array",
                    "str",
                    "none",
                ]
            )
        )
        if shape == "tuple":
            return tuple(nodes), nodes
        if shape == "gen":
            return (n for n in nodes), nodes
        if shape == "none-item":
            return nodes + [None], None
        if shape == "number-item":
            return [1.0] + nodes, None
        if shape == "bare-item":
            return nodes + [Node.__new__(Node)], None
        if shape == "faulty-gen":

            def faulty():
                yield from nodes[: len(nodes) // 2]
                raise GeneratorFault()

            return faulty(), None
        if shape == "object-array":
            array = np.empty(len(nodes), dtype=object)
            array[:] = nodes
            return array, nodes
        if shape == "str":
            return "abc", None
        if shape == "none":
            return None, None
        return nodes, nodes

    def array_input(self, nin):
        """Arrays of many shapes, dtypes and strides for the network call."""
        n = max(0, nin + self.draw(st.sampled_from([0, 0, 0, 1, -1])))
        if nin > 64:
            n = self.draw(st.integers(0, 3))
        dtype = self.draw(
            st.sampled_from(
                [
                    np.float32,
                    np.float64,
                    np.int32,
                    np.int8,
                    np.bool_,
                    np.float16,
                    np.complex64,
                    object,
                ]
            )
        )
        layout = self.draw(
            st.sampled_from(
                [
                    "plain",
                    "strided",
                    "reversed",
                    "2d",
                    "0d",
                    "empty2d",
                    "fortran",
                    "list",
                    "unaligned",
                    "broadcast",
                ]
            )
        )
        values = self.draw(st.lists(finite_or_not, min_size=2 * n + 2, max_size=2 * n + 2))
        with np.errstate(all="ignore"):
            base = np.array(values, dtype=np.float64)
            if dtype is not object:
                base = base.astype(dtype)
            else:
                base = base.astype(object)
        if layout == "strided":
            return base[: 2 * n : 2] if n else base[:0]
        if layout == "reversed":
            return base[:n][::-1]
        if layout == "2d":
            return base[: 2 * (n // 2 + 1)].reshape(2, -1)
        if layout == "0d":
            return base[:1].reshape(())
        if layout == "empty2d":
            return base[:0].reshape(2, 0)
        if layout == "unaligned":
            raw = np.zeros(4 * n + 1, dtype=np.uint8)
            raw[1:] = np.asarray(values[:n], dtype=np.float32).view(np.uint8)
            return np.frombuffer(raw.tobytes(), dtype=np.float32, offset=1, count=n)
        if layout == "broadcast":
            return np.broadcast_to(base[:1], (n,))
        if layout == "fortran" and len(base) >= 4:
            return np.asfortranarray(base[:4].reshape(2, 2))[:, 0]
        if layout == "list":
            return [float(v) if dtype is not np.complex64 else 0.0 for v in base[:n]]
        return base[:n]

    # ---- rules ---------------------------------------------------------------

    @rule(data=st.data())
    def new_node(self, data):
        self.data = data
        value = self.draw(st.one_of(numbers, oddities))
        ok, node = self.call(Node, value)
        expected = as_float32(value)
        if expected is not None or isinstance(value, np.bool_):
            assert ok, (value, node)
        if ok:
            if expected is not None:
                assert same_float32(node.data(), expected)
            assert node.grad() == 0.0 and node.op() == "" and node.prev() == []
            self.keep(node)

    @rule(data=st.data())
    def binary(self, data):
        self.data = data
        a = self.pick(self.nodes)
        other_kind = self.draw(st.sampled_from(["node", "node", "number", "odd"]))
        b = (
            self.pick(self.nodes)
            if other_kind == "node"
            else self.draw(numbers if other_kind == "number" else oddities)
        )
        op = self.draw(
            st.sampled_from(["+", "*", "-", "/", "**", "r+", "r*", "rsub", "rdiv", "radd", "rmul"])
        )
        av = np.float32(a.data())
        node_b = other_kind == "node"  # an odd operand may be a Node that was never initialised
        bv = np.float32(b.data()) if node_b else as_float32(b)
        fn = {
            "+": lambda: a + b,
            "*": lambda: a * b,
            "-": lambda: a - b,
            "/": lambda: a / b,
            "**": lambda: a**b,
            "r+": lambda: b + a,
            "r*": lambda: b * a,
            "rsub": lambda: a.__rsub__(b),
            "rdiv": lambda: a.__rtruediv__(b),
            "radd": lambda: a.__radd__(b),
            "rmul": lambda: a.__rmul__(b),
        }[op]
        ok, result = self.call(fn)
        number_b = not node_b and bv is not None
        if node_b or (number_b and op in ("+", "*", "r+", "r*", "**")):
            assert ok, (op, b, result)
        if not node_b and op in ("-", "/", "rsub", "rdiv"):
            assert not ok and isinstance(result, TypeError)
        if (
            not ok or type(result) is not Node
        ):  # NumPy scalars answer reflected operators themselves
            return
        if bv is not None:
            with np.errstate(all="ignore"):
                expected = {
                    "+": av + bv,
                    "r+": (bv + av) if node_b else (av + bv),
                    "*": av * bv,
                    "r*": (bv * av) if node_b else (av * bv),
                    "-": av + (-bv),
                    "rsub": bv + (-av),
                    "/": av * np.float32(dpow(float(bv) + 1e-9, -1.0)),
                    "rdiv": bv * np.float32(dpow(float(av) + 1e-9, -1.0)),
                    "radd": (bv + av) if node_b else (av + bv),
                    "rmul": (bv * av) if node_b else (av * bv),
                    "**": None if node_b else np.float32(dpow(float(av) + 1e-9, float(bv))),
                }[op]
            if expected is not None:
                assert same_float32(result.data(), expected), (op, av, bv, result)
        self.keep(result)

    @rule(data=st.data())
    def unary(self, data):
        self.data = data
        a = self.pick(self.nodes)
        av = np.float32(a.data())
        if self.draw(st.booleans()):
            ok, result = self.call(a.relu)
            assert ok and same_float32(result.data(), leaky32(av)) and result.op() == "LeakyReLU"
        else:
            ok, result = self.call(lambda: -a)
            assert ok and same_float32(result.data(), -av) and result.prev()[0] is a
        self.keep(result)

    @rule(data=st.data())
    def backward(self, data):
        self.data = data
        start = self.pick(self.nodes)
        before = [(n, n.data(), n.grad()) for n in self.nodes]
        leaf = start.op() == ""  # a cleared result still passes gradients to live operands
        ok, _ = self.call(start.backward)
        assert ok
        assert start.grad() == 1.0
        for n, value, grad in before:
            assert same_float32(n.data(), value)
            if leaf and n is not start:
                assert same_float32(n.grad(), grad)

    @rule(data=st.data())
    def clear_prev(self, data):
        self.data = data
        node = self.pick(self.nodes)
        value, grad, op = node.data(), node.grad(), node.op()
        ok, _ = self.call(node.clear_prev)
        assert ok and node.prev() == [] and node.op() == op
        assert same_float32(node.data(), value) and same_float32(node.grad(), grad)

    @rule(data=st.data())
    def drop(self, data):
        self.data = data
        if self.modules and self.draw(st.booleans()):
            del self.modules[self.draw(st.integers(0, len(self.modules) - 1))]
        elif len(self.nodes) > 2:
            del self.nodes[self.draw(st.integers(0, len(self.nodes) - 1))]
        if self.draw(st.integers(0, 4)) == 0:
            # The young generations only: they hold the cycles this sequence
            # made (generator frames, tracebacks). A full collection would
            # also walk everything Hypothesis has kept from earlier sequences,
            # which grows with the run and made long runs quadratic.
            gc.collect(1)

    @rule(data=st.data())
    def construct(self, data):
        self.data = data
        kind = self.draw(st.sampled_from(["Neuron", "Layer", "MLP", "Module", "bare"]))
        if kind == "bare":
            cls = self.draw(st.sampled_from([Node, Neuron, Layer, MLP]))
            bare = cls.__new__(cls)
            method = self.draw(
                st.sampled_from(
                    [
                        "__call__",
                        "parameters",
                        "zero_grad",
                        "backward",
                        "step",
                        "__repr__",
                        "size",
                        "clear_weights",
                        "data",
                    ]
                )
            )
            if hasattr(bare, method):
                ok, result = self.call(getattr(bare, method))
                if method == "__repr__":
                    assert ok and "__init__ was not called" in result
                else:
                    assert not ok and isinstance(result, TypeError), result
            return
        size = lambda: self.draw(st.one_of(sizes, sizes, odd_sizes))  # noqa: E731
        if kind == "Module":
            ok, error = self.call(Module)
            assert not ok and isinstance(error, TypeError)
            return
        if kind == "Neuron":
            nin = size()
            if isinstance(nin, int) and nin > 64:
                nin = 2**31  # out of range: refused before any allocation
            nonlin = self.draw(st.one_of(st.booleans(), st.sampled_from([None, 0, 1, "x", 1.5])))
            if self.draw(st.booleans()):
                ok, module = self.call(Neuron, nin, nonlin)
            else:
                ok, module = self.call(Neuron, nin=nin, nonlin=nonlin)
            if ok:
                shape = (int(nin), bool(nonlin))
                assert len(module.parameters()) == shape[0] + 1
        elif kind == "Layer":
            nin, nout = size(), size()
            # A layer builds every neuron it is asked for: keep the ones that
            # pass the size checks small.
            if isinstance(nin, int) and isinstance(nout, int) and nin >= 0 and nout >= 0:
                if 64 < (nin + 1) * nout <= 2**31 - 1:
                    nin, nout = min(nin, 8), 3
            ok, module = self.call(Layer, nin, nout)
            if ok:
                shape = (int(nin), int(nout))
                assert module.size() == shape[1]
        else:
            nin = size()
            nouts = self.draw(
                st.lists(
                    st.one_of(
                        st.integers(-2, 5), st.integers(-2, 5), st.sampled_from([None, 2.5, 2**31])
                    ),
                    max_size=3,
                )
            )
            form = self.draw(st.sampled_from(["list", "tuple", "gen", "none", "int"]))
            arg = {
                "list": nouts,
                "tuple": tuple(nouts),
                "gen": (n for n in nouts),
                "none": None,
                "int": 3,
            }[form]
            ok, module = self.call(MLP, nin, arg)
            if ok:
                shape = (int(nin), list(nouts))
                assert len(module.parameters()) == sum(
                    (i + 1) * o for i, o in zip([shape[0]] + shape[1][:-1], shape[1])
                )
        if ok:
            assert isinstance(module, Module)
            self.modules.append((module, kind, shape))

    @precondition(lambda self: bool(self.modules))
    @rule(data=st.data())
    def call_module(self, data):
        self.data = data
        module, kind, shape = self.pick(self.modules)
        nin = shape[0]
        if kind == "MLP" and self.draw(st.booleans()):
            array = self.array_input(nin)
            params = [p.data() for p in module.parameters()]
            ok, outs = self.call(module, array)
            if ok:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    inputs = np.asarray(array).astype(np.float32)
                assert inputs.shape == (nin,)
                self.check_mlp(outs, params, list(inputs), shape)
            else:
                assert isinstance(outs, TypeError | ValueError), outs
            return
        arg, nodes = self.node_list(nin)
        params = [p.data() for p in module.parameters()]
        try:
            ok, out = self.call(module, arg)
        except GeneratorFault:
            return
        if not ok:
            assert isinstance(out, TypeError | ValueError), out
            valid = nodes is not None and len(nodes) >= nin
            assert not valid or (kind == "MLP" and isinstance(arg, np.ndarray)), out
            return
        inputs = [n.data() for n in nodes] if nodes is not None else None
        if kind == "Neuron":
            assert type(out) is Node
            if inputs is not None:
                assert same_float32(out.data(), neuron32(params, inputs, shape[1]))
            self.keep(out)
        elif kind == "Layer":
            assert len(out) == shape[1]
            if inputs is not None:
                for got, want in zip(out, layer32(params, inputs, shape[1])):
                    assert same_float32(got.data(), want)
            for n in out:
                self.keep(n)
        else:
            if inputs is not None:
                self.check_mlp(out, params, inputs, shape)
            for n in out:
                self.keep(n)

    def check_mlp(self, outs, params, inputs, shape):
        values = mlp32(params, inputs, *shape)
        assert len(outs) == len(values)
        for got, want in zip(outs, values):
            assert same_float32(got.data(), want)

    @precondition(lambda self: bool(self.modules))
    @rule(data=st.data())
    def module_method(self, data):
        self.data = data
        module, kind, shape = self.pick(self.modules)
        what = self.draw(
            st.sampled_from(
                [
                    "parameters",
                    "zero_grad",
                    "repr",
                    "clear",
                    "step",
                    "size",
                    "input_size",
                    "foreign",
                ]
            )
        )
        if what == "parameters":
            ok, params = self.call(module.parameters)
            assert ok and all(type(p) is Node and p.prev() == [] for p in params)
            if params:
                self.keep(self.pick(params))
        elif what == "zero_grad":
            ok, _ = self.call(module.zero_grad)
            assert ok and all(p.grad() == 0.0 and p.prev() == [] for p in module.parameters())
        elif what == "repr":
            ok, text = self.call(repr, module)
            assert ok and text.startswith(kind + "(")
        elif what == "clear":
            clear = getattr(
                module,
                {"Neuron": "clear_weights", "Layer": "clear_neurons"}.get(kind, "parameters"),
            )
            old = module.parameters()
            ok, _ = self.call(clear)
            assert ok
            new = module.parameters()
            assert [p.data() for p in new] == [p.data() for p in old] or any(
                math.isnan(p.data()) for p in old
            )
            if kind != "MLP":
                assert all(a is not b and b.grad() == 0.0 for a, b in zip(old, new))
        elif what == "step":
            lr = self.draw(st.one_of(numbers, oddities))
            if kind != "MLP":
                return
            step = module.step
            before = [(p, p.data(), p.grad()) for p in module.parameters()]
            ok, _ = self.call(step, lr)
            if ok and as_float32(lr) is not None:
                lr32 = as_float32(lr)
                with np.errstate(all="ignore"):
                    for p, value, grad in before:
                        assert same_float32(p.data(), np.float32(value) - np.float32(grad) * lr32)
                        assert p.grad() == 0.0 and p.prev() == []
        elif what == "size" and kind == "Layer":
            ok, size = self.call(module.size)
            assert ok and size == shape[1]
        elif what == "input_size" and kind == "Layer":
            index = self.draw(
                st.one_of(st.integers(-2, shape[1] + 1), st.sampled_from([2**64, None, 1.0]))
            )
            ok, result = self.call(module.input_size, index)
            if ok:
                assert result == shape[0]
            elif isinstance(index, int) and 0 <= index < shape[1]:
                raise AssertionError(result)
        elif what == "foreign":
            # A method of one class called on an object of another.
            other = self.pick(
                [Neuron.parameters, Layer.size, MLP.step, Node.backward, Neuron.clear_weights]
            )
            self.call(other, module)


def test_random_call_sequences():
    # The float32 model meets NaN and overflow on purpose, and complex
    # arrays lose their imaginary part when cast for the network call.
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        run_state_machine_as_test(CallSequences, settings=settings.get_profile(PROFILE))
