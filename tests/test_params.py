"""tovelix.params: exact values, loading, shapes, seeded initialisation, files, Parameters."""

import copy
import gc
import io
import itertools
import pickle
import re
import signal
import sys
import tracemalloc
import zipfile

import numpy as np
import pytest
from _tovelix import MLP, Layer, Neuron, Node
from helpers import LEAKY_SLOPE32, bits, run_python
from tovelix import functional as F
from tovelix import params
from tovelix.optim import SGD, Adam
from tovelix.params import Shape

F32_MAX = float(np.finfo(np.float32).max)
SMALLEST_SUBNORMAL = float(np.float32(1e-45))

SHAPES = [(2, [3, 1]), (2, [16, 16, 1]), (3, [0, 2]), (0, [2]), (4, [5])]


def make(nin, nouts, seed=0):
    net = MLP(nin, nouts)
    params.init(net, seed)
    return net


def random_float32(rng, count):
    """Random bit patterns: every exponent, subnormals included; no NaN."""
    raw = rng.integers(0, 2**32, size=count, dtype=np.uint64).astype(np.uint32).view(np.float32)
    return np.where(np.isnan(raw), np.float32(1.5), raw)


# ---- reading -----------------------------------------------------------------


def test_values_and_grads_follow_parameter_order():
    net = MLP(2, [3, 1])
    nodes = net.parameters()
    loss = Node(0.0)
    for i, p in enumerate(nodes):
        loss = loss + p * float(i)
    loss.backward()
    v, g = params.values(net), params.grads(net)
    assert v.dtype == g.dtype == np.float32
    assert v.tolist() == [p.data() for p in nodes]
    assert g.tolist() == [float(i) for i in range(13)]


# ---- load --------------------------------------------------------------------


@pytest.mark.parametrize("nin, nouts", SHAPES)
def test_load_round_trips_every_bit_pattern(nin, nouts):
    net = MLP(nin, nouts)
    count = len(net.parameters())
    rng = np.random.default_rng(count)
    special = [
        SMALLEST_SUBNORMAL,
        -SMALLEST_SUBNORMAL,
        1.1754942e-38,
        -3e-39,
        F32_MAX,
        -F32_MAX,
        np.inf,
        -np.inf,
        1e30,
        -1e-30,
        0.0,
    ]
    for target in (random_float32(rng, count), np.resize(np.array(special, np.float32), count)):
        if count:
            (net.parameters()[0] * 3.0).backward()  # a gradient that load must clear
        params.load(net, target)
        assert (bits(params.values(net)) == bits(target)).all()
        assert not params.grads(net).any()


def test_load_signed_zero_and_nan():
    net = MLP(1, [1])
    params.load(net, np.array([-0.0, np.nan], np.float32))
    w, b = params.values(net)
    assert bits(w) == bits(0.0)  # -0.0 comes back as +0.0
    assert np.isnan(b)


def test_load_rounds_other_numbers_to_float32():
    net = MLP(1, [1])
    params.load(net, [0.1, 3])  # float64 and int
    assert params.values(net).tolist() == [float(np.float32(0.1)), 3.0]
    params.load(net, np.array([1e300, -1e300]))
    assert params.values(net).tolist() == [np.inf, -np.inf]


def test_loaded_values_are_what_the_network_computes_with():
    net = MLP(2, [1])
    params.load(net, [0.5, 2.0, 0.25])
    assert net([Node(3.0), Node(1.0)])[0].data() == 0.25 + 0.5 * 3.0 + 2.0 * 1.0
    params.load(net, [0.5, -2.0, 0.25])  # -0.25 through the leaky rectifier
    assert net([Node(3.0), Node(1.0)])[0].data() == float(np.float32(-0.25) * LEAKY_SLOPE32)


@pytest.mark.parametrize(
    "data, message",
    [
        (np.zeros(12, np.float32), "expected 13 values, one per parameter; got 12"),
        (np.zeros(14), "expected 13 values, one per parameter; got 14"),
        (np.zeros((13, 1), np.float32), "one-dimensional array of 13 values; got shape (13, 1)"),
        (np.float32(1.0), "one-dimensional array of 13 values; got shape ()"),
        (["a"] * 13, "expected real numbers"),
        ([1.0, [2.0, 3.0]] + [0.0] * 11, "one per parameter"),
        (np.zeros(13, np.complex64), "expected real numbers"),
    ],
)
def test_load_refuses_bad_input_and_changes_nothing(data, message):
    net = make(2, [3, 1])
    (net.parameters()[4] * 2.0).backward()
    before, grads_before = params.values(net), params.grads(net)
    with pytest.raises(ValueError) as info:
        params.load(net, data)
    assert message in str(info.value)
    assert (bits(params.values(net)) == bits(before)).all()
    assert (params.grads(net) == grads_before).all()


@pytest.mark.parametrize("bad", [np.inf, -np.inf, np.nan])
def test_load_refuses_a_network_with_a_parameter_that_is_not_finite(bad):
    net = make(1, [2])
    values = params.values(net)
    values[3] = bad
    params.load(net, values)  # loading a non-finite value works ...
    with pytest.raises(ValueError, match="parameter 3 .*build a new network of the same shape"):
        params.load(net, np.zeros(4, np.float32))  # ... moving away from it cannot
    assert (bits(params.values(net))[:3] == bits(values)[:3]).all()
    fresh = MLP(1, [2])
    params.load(fresh, np.zeros(4, np.float32))  # the way out the message names
    assert not params.values(fresh).any()


# ---- shape -------------------------------------------------------------------


@pytest.mark.parametrize("nin, nouts", SHAPES + [(1, [1, 1, 1, 1]), (5, [2, 0, 3])])
def test_shape_is_read_from_the_text_form(nin, nouts):
    net = MLP(nin, nouts)
    expected_nin = None if nouts[0] == 0 else nin
    assert params.shape(net) == Shape(expected_nin, tuple(nouts))


def test_shape_reads_any_printed_number():
    net = MLP(3, [2])
    params.load(net, [np.nan, np.inf, -np.inf, 1e-5, -1234567.0, 3e-42, 0.0, 1.0])
    assert "nan" in repr(net) and "1e-05" in repr(net) and "-1.23457e+06" in repr(net)
    assert params.shape(net) == Shape(3, (2,))
    assert str(params.shape(net)) == "MLP(3, [2])"
    assert str(params.shape(MLP(3, [0, 2]))) == "MLP(?, [0, 2])"


# ---- the engine behind init --------------------------------------------------


# Outputs of std::mt19937(seed): the first three for a few seeds (computed by
# the hand-written engine this module had before it used NumPy's stream), and
# the C++ standard's own check, the 10000th output of the default seed 5489.
KNOWN_OUTPUTS = {
    0: [2357136044, 2546248239, 3071714933],
    1: [1791095845, 4282876139, 3093770124],
    42: [1608637542, 3421126067, 4083286876],
    5489: [3499211612, 581869302, 3890346734],
    2**32 - 1: [419326371, 479346978, 3918654476],
}


@pytest.mark.parametrize("seed", KNOWN_OUTPUTS)
def test_engine_outputs_known_answers(seed):
    outputs = params.engine_outputs(seed, 3)
    assert outputs.dtype == np.uint32
    assert outputs.tolist() == KNOWN_OUTPUTS[seed]


def test_engine_outputs_standard_check_and_weights():
    assert params.engine_outputs(5489, 10000)[-1] == 4123659995
    # Pinned weights of Neuron(3) from seed 7, one engine output each.
    assert bits(params.neuron_weights(3, 7)).tolist() == [3213154193, 3207264818, 1060079436]
    raw = params.engine_outputs(99, 7)
    assert (bits(params.neuron_weights(7, 99)) == bits(params.weights_from_outputs(7, raw))).all()


@pytest.mark.parametrize("seed", [-1, 2**32, True])
def test_engine_outputs_refuse_seeds_beyond_32_bits(seed):
    with pytest.raises(ValueError, match="32-bit unsigned integer"):
        params.engine_outputs(seed, 3)


@pytest.mark.parametrize(
    "nin, bound", [(0, 2.4494898), (1, 1.7320508), (2, 1.4142135), (63, np.sqrt(6 / 64))]
)
def test_weights_from_outputs_follow_the_constructor_rule(nin, bound):
    g = np.float32(bound)
    assert np.sqrt(np.float32(6) / np.float32(nin + 1)) == g
    outputs = np.array([0, 2**31, 2**32 - 1, 2**32 - 129, 2**32 - 128], dtype=np.uint32)
    got = params.weights_from_outputs(nin, outputs)
    # 2**32 - 1 and 2**32 - 128 round up to the float 2**32, so u would be 1:
    # it becomes the largest float below 1, which 2**32 - 129 rounds to.
    largest_below_1 = np.float32(1 - 2**-24)
    u = [0.0, 0.5, largest_below_1, largest_below_1, largest_below_1]
    assert got.dtype == np.float32
    assert got.tolist() == [float((g + g) * np.float32(x) - g) for x in u]
    assert got[0] == -g and (got < g).all()


# ---- init --------------------------------------------------------------------


@pytest.mark.parametrize("nin, nouts", SHAPES)
def test_init_rule_and_reproducibility(nin, nouts):
    a, b = MLP(nin, nouts), MLP(nin, nouts)
    params.init(a, 2024)
    params.init(b, 2024)
    assert (bits(params.values(a)) == bits(params.values(b))).all()
    # Neuron by neuron: weights within the bound of its input count, bias 0.
    values, k, inputs = params.values(a), 0, nin
    seeds = params.neuron_seeds(2024, sum(nouts))
    for nout in nouts:
        for _ in range(nout):
            weights, bias = values[k : k + inputs], values[k + inputs]
            assert bias == 0.0
            seed = int(seeds[0])
            seeds = seeds[1:]
            assert (bits(weights) == bits(params.neuron_weights(inputs, seed))).all()
            k += inputs + 1
        inputs = nout
    assert k == len(values)


def test_init_different_seeds_differ_and_replace_the_old_values():
    a = make(2, [16, 16, 1], seed=0)
    b = make(2, [16, 16, 1], seed=1)
    assert (params.values(a) != params.values(b)).mean() > 0.8
    params.init(b, 0)
    assert (bits(params.values(a)) == bits(params.values(b))).all()


def test_init_is_the_same_in_another_process():
    script = (
        "from _tovelix import MLP; from tovelix import params\n"
        "net = MLP(3, [4, 2]); params.init(net, 31337)\n"
        "print(params.values(net).view('uint32').tolist())"
    )
    child = run_python(script)
    here = make(3, [4, 2], seed=31337)
    assert eval(child.stdout) == bits(params.values(here)).tolist()


@pytest.mark.parametrize(
    "seed, error", [(-1, ValueError), (1.5, TypeError), (True, TypeError), ("7", TypeError)]
)
def test_init_refuses_bad_seeds(seed, error):
    net = make(2, [2])
    before = params.values(net)
    with pytest.raises(error, match="seed must be a non-negative integer"):
        params.init(net, seed)
    assert (bits(params.values(net)) == bits(before)).all()


def test_init_takes_numpy_and_large_seeds():
    a, b = MLP(2, [2]), MLP(2, [2])
    params.init(a, np.int64(5))
    params.init(b, 5)
    assert (bits(params.values(a)) == bits(params.values(b))).all()
    params.init(a, 2**100)  # SeedSequence takes any non-negative integer


# ---- save and restore --------------------------------------------------------


@pytest.mark.parametrize("nin, nouts", [(2, [16, 16, 1]), (3, [0, 2])])
def test_save_and_restore_round_trip(tmp_path, nin, nouts):
    source = MLP(nin, nouts)
    count = len(source.parameters())
    params.load(source, random_float32(np.random.default_rng(3), count))
    params.save(source, tmp_path / "net.npz")
    target = make(nin, nouts, seed=9)
    params.restore(target, tmp_path / "net.npz")
    assert (bits(params.values(target)) == bits(params.values(source))).all()


def test_save_adds_the_npz_ending(tmp_path):
    params.save(make(1, [1]), str(tmp_path / "weights"))
    assert (tmp_path / "weights.npz").exists()


def test_a_saved_file_has_the_usual_permissions_and_importing_sets_no_umask(tmp_path):
    # The permissions come from the process's umask, as for open(); the
    # module once read the umask at import by setting it and setting it back.
    child = run_python(
        """
        import os, stat, sys
        os.umask(0o027)
        calls = []
        set_umask = os.umask
        os.umask = lambda mask: calls.append(mask) or set_umask(mask)
        from _tovelix import MLP
        from tovelix import params
        params.save(MLP(2, [1]), sys.argv[1])
        print(oct(stat.S_IMODE(os.stat(sys.argv[1] + ".npz").st_mode)), calls)
        """,
        str(tmp_path / "net"),
    )
    assert child.stdout.split() == ["0o640", "[]"]


@pytest.mark.parametrize("fault", [KeyboardInterrupt, OSError])
def test_a_save_that_fails_halfway_leaves_the_old_file(tmp_path, monkeypatch, fault):
    old, new = make(2, [3, 1], seed=1), make(2, [3, 1], seed=2)
    params.save(old, tmp_path / "net")
    written = []

    def write_then_fail(stream, array, **kwargs):
        if written:
            raise fault("halfway")
        written.append(array)
        real_write(stream, array, **kwargs)

    real_write = np.lib.format.write_array
    monkeypatch.setattr(np.lib.format, "write_array", write_then_fail)
    with pytest.raises(fault):
        params.save(new, tmp_path / "net")
    monkeypatch.undo()
    assert [p.name for p in tmp_path.iterdir()] == ["net.npz"]
    target = make(2, [3, 1], seed=3)
    params.restore(target, tmp_path / "net")
    assert (bits(params.values(target)) == bits(params.values(old))).all()


def test_restore_into_another_shape_names_both(tmp_path):
    params.save(make(2, [3, 1]), tmp_path / "small.npz")
    net = make(2, [4, 1])
    before = params.values(net)
    with pytest.raises(
        ValueError,
        match=r"holds the parameters of MLP\(2, \[3, 1\]\), but the network is MLP\(2, \[4, 1\]\)",
    ):
        params.restore(net, tmp_path / "small.npz")
    assert (bits(params.values(net)) == bits(before)).all()
    # The same parameter count in another arrangement is another shape too.
    params.save(make(1, [1, 1, 1]), tmp_path / "a.npz")
    with pytest.raises(ValueError, match=r"MLP\(1, \[1, 1, 1\]\).*MLP\(2, \[2\]\)"):
        params.restore(make(2, [2]), tmp_path / "a.npz")


def test_restore_refuses_foreign_files(tmp_path):
    np.savez(tmp_path / "other.npz", weights=np.zeros(3))
    with pytest.raises(ValueError, match="not written by tovelix.params.save"):
        params.restore(make(1, [1]), tmp_path / "other.npz")


def test_save_and_restore_agree_on_names(tmp_path):
    # save adds .npz when it is missing; restore finds the file under the
    # same name, given with or without the ending, as str or as a path.
    source = make(2, [3, 1], seed=4)
    for saved_as, written in [("model", "model.npz"), ("m.npz", "m.npz"), ("m.v1", "m.v1.npz")]:
        params.save(source, tmp_path / saved_as)
        assert (tmp_path / written).is_file()
        stem = written.removesuffix(".npz")
        for name in (stem, written, str(tmp_path / stem), tmp_path / written):
            target = make(2, [3, 1], seed=5)
            params.restore(target, tmp_path / name)
            assert (bits(params.values(target)) == bits(params.values(source))).all()
    with pytest.raises(FileNotFoundError, match="absent.npz"):
        params.restore(source, tmp_path / "absent")


# ---- files that restore must refuse -----------------------------------------


def npy_bytes(array):
    stream = io.BytesIO()
    np.lib.format.write_array(stream, np.asarray(array), allow_pickle=False)
    return stream.getvalue()


def declared_only(shape, descr="<f4", data=b""):
    """A .npy header declaring ``shape`` of ``descr``, followed by only ``data``."""
    stream = io.BytesIO()
    header = {"descr": descr, "fortran_order": False, "shape": shape}
    np.lib.format.write_array_header_1_0(stream, header)
    return stream.getvalue() + data


def write_npz(path, compression=zipfile.ZIP_STORED, **members):
    """An archive of .npy members, each an array or the raw bytes of a member."""
    with zipfile.ZipFile(path, "w", compression=compression) as archive:
        for key, member in members.items():
            archive.writestr(
                key + ".npy", member if isinstance(member, bytes) else npy_bytes(member)
            )
    return path


GOOD = dict(values=np.zeros(13, np.float32), nin=np.int64(2), nouts=np.array([3, 1]))


@pytest.mark.parametrize(
    "members, fault",
    [
        (
            dict(GOOD, nin=np.array([2, 2])),
            "'nin' declares int64 values of shape (2,); expected one integer",
        ),
        (
            dict(GOOD, nin=np.array("2")),
            "'nin' declares <U1 values of shape (); expected one integer",
        ),
        (
            dict(GOOD, nouts=np.int64(3)),
            "'nouts' declares int64 values of shape (); expected one integer per layer",
        ),
        (
            dict(GOOD, nouts=declared_only((10**9,), "<i8")),
            "'nouts' declares int64 values of shape (1000000000,)",
        ),
        (
            dict(GOOD, values=np.zeros(13)),
            "'values' declares float64 values of shape (13,); expected 13 float32",
        ),
        (dict(GOOD, values=np.zeros(12, np.float32)), "shape (12,); expected 13 float32 values"),
        (
            dict(GOOD, values=declared_only((250_000_000,))),
            "shape (250000000,); expected 13 float32 values",
        ),
        (dict(GOOD, values=declared_only((13,), "|O")), "declares object values"),
        (
            dict(GOOD, values=declared_only((13,), data=bytes(8))),
            "'values' holds 8 bytes of data; its header declares 52",
        ),
        (dict(GOOD, values=b"\x93NUMPY\x01\x00garbage"), "'values' cannot be read"),
        (dict(GOOD, values=b"not an array"), "'values' cannot be read"),
        ({k: v for k, v in GOOD.items() if k != "values"}, "it has no member 'values'"),
        (
            dict(names=np.array(["w"]), w=np.float32(1.0)),
            "holds a tovelix.params.Parameters, but the model is MLP(2, [3, 1])",
        ),
    ],
)
def test_restore_refuses_malformed_files_before_changing_anything(tmp_path, members, fault):
    path = write_npz(tmp_path / "bad.npz", **members)
    net = make(2, [3, 1])
    before = params.values(net)
    with pytest.raises(ValueError) as info:
        params.restore(net, path)
    assert str(info.value).startswith(repr(str(path)))
    assert fault in str(info.value)
    assert (bits(params.values(net)) == bits(before)).all()


@pytest.mark.parametrize("kind", ["npy", "text", "empty"])
def test_restore_refuses_files_that_are_not_archives(tmp_path, kind):
    path = tmp_path / f"bad.{'npy' if kind == 'npy' else 'npz'}"
    if kind == "npy":
        np.save(path, np.zeros(13, np.float32))
    else:
        path.write_bytes(b"" if kind == "empty" else b"values = 0, 0, 0\n")
    with pytest.raises(ValueError, match=rf"^'{path}' was not written by .*not a .npz archive"):
        params.restore(make(2, [3, 1]), path)


# 16 MB of zeros, deflated to a few kilobytes: what a member after its header
# may unpack to.
INFLATING = bytes(2**24)


@pytest.mark.parametrize(
    "model, members, fault",
    [
        # A few hundred bytes that declare 250 million float32 values (a
        # gigabyte), which np.load would allocate before it finds the data
        # missing.
        (
            lambda: make(2, [3, 1]),
            dict(GOOD, values=declared_only((250_000_000,))),
            "its member 'values' declares float32 values of shape (250000000,)",
        ),
        # NumPy's header parser takes a negative size, whose byte count, -8,
        # once had read() unpack the whole member.
        (
            lambda: make(2, [3, 1]),
            dict(GOOD, nouts=declared_only((-1,), "<i8", INFLATING)),
            "its member 'nouts' declares int64 values of shape (-1,)",
        ),
        (
            lambda: params.Parameters(w=0.5),
            dict(names=declared_only((-1,), "<U1", INFLATING), w=np.float32(1.0)),
            "its member 'names' declares <U1 values of shape (-1,)",
        ),
    ],
    ids=["huge", "negative nouts", "negative names"],
)
def test_restore_reads_no_more_than_the_model_needs(tmp_path, model, members, fault):
    # Every header is checked first: nothing of the size it declares is
    # read or allocated.
    path = write_npz(tmp_path / "bad.npz", zipfile.ZIP_DEFLATED, **members)
    assert path.stat().st_size < 2**16
    model = model()
    tracemalloc.start()
    try:
        with pytest.raises(ValueError) as info:
            params.restore(model, path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 2**20
    assert fault in str(info.value)


# ---- Ctrl-C during a write ----------------------------------------------------


def interrupt_at(position, signum):
    """A tracer that sends ``signum`` to this process at its ``position``-th line event."""
    lines = itertools.count()

    def tracer(frame, event, arg):
        if event == "line" and not in_finaliser(frame) and next(lines) == position:
            signal.raise_signal(signum)
        return tracer

    return tracer


def in_finaliser(frame):
    """Whether ``frame`` runs inside a ``__del__``: an exception raised there is
    reported and ignored by Python, so it never reaches the write's caller."""
    while frame is not None:
        if frame.f_code.co_name == "__del__":
            return True
        frame = frame.f_back
    return False


def count_lines(run):
    lines = itertools.count()

    def tracer(frame, event, arg):
        if event == "line" and not in_finaliser(frame):
            next(lines)
        return tracer

    sys.settrace(tracer)
    try:
        run()
    finally:
        sys.settrace(None)
    return next(lines)


def writes(tmp_path):
    """name: a function that makes (state(), write()) afresh, the same each time."""
    file = tmp_path / "saved.npz"
    params.save(make(3, [4, 2], seed=8), file)

    def trained(seed=1):
        net = make(3, [4, 2], seed=seed)
        F.sum(net([Node(0.5), Node(-1.0), Node(2.0)])).backward()  # gradients to clear
        return net

    def network(write):
        def setup():
            net = trained()
            return (lambda: (bits(params.values(net)).tobytes(), params.grads(net).tobytes())), (
                lambda: write(net)
            )

        return setup

    def optimizer(make_optimizer, state):
        def setup():
            net = trained()
            opt = make_optimizer(net)
            opt.step()  # state to keep or move on
            F.sum(net([Node(0.5), Node(-1.0), Node(2.0)])).backward()
            return (lambda: (bits(params.values(net)).tobytes(), *state(opt))), opt.step

        return setup

    def container():
        p = params.Parameters(W=np.arange(6.0).reshape(2, 3), b=[0.5, -0.5])
        F.sum(list(p.W @ np.array([1.0, 2.0, 3.0]) + p.b)).backward()
        return (lambda: (p.value("W").tobytes(), p.grad("W").tobytes())), (
            lambda: params.load(p, np.linspace(-1, 1, 8))
        )

    return {
        "load": network(lambda net: params.load(net, np.linspace(-1, 1, 26))),
        "init": network(lambda net: params.init(net, 3)),
        "restore": network(lambda net: params.restore(net, file)),
        "SGD": optimizer(
            lambda net: SGD(net, 0.1, momentum=0.9),
            lambda opt: [opt.buffer.tobytes()],
        ),
        "Adam": optimizer(
            lambda net: Adam(net, lr=0.01),
            lambda opt: [opt.m.tobytes(), opt.v.tobytes(), opt.t],
        ),
        "Parameters": container,
    }


# An interrupt between open() and the start of the with statement around it
# leaves the file to the garbage collector, which warns (python/cpython#74174,
# fixed by gh-148874 in 3.15): the file is closed all the same. An exception
# raised inside one of the zip module's constructors leaves a half-made object
# whose finaliser fails, which Python reports and ignores. Restore's case lets
# both pass: the model is whole all the same, which is what the test checks.
GARBAGE_COLLECTED_FILE = [
    pytest.mark.filterwarnings("ignore::ResourceWarning"),
    pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning"),
]


@pytest.fixture(params=["SIGINT", "SIGALRM"])
def interruption(request):
    """(signal, exceptions): Ctrl-C, which a write defers, or SIGALRM whose handler
    raises KeyboardInterrupt, as a timeout's handler does, or MemoryError, as
    memory that runs out there would (the two by turns)."""
    if request.param == "SIGINT":
        yield signal.SIGINT, itertools.repeat(KeyboardInterrupt)
        return
    errors = itertools.cycle([KeyboardInterrupt, MemoryError])
    raised = []

    def handler(signum, frame):
        raise raised[-1]

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        yield signal.SIGALRM, (raised.append(e) or e for e in errors)
    finally:
        signal.signal(signal.SIGALRM, previous)


@pytest.mark.parametrize(
    "name",
    [
        "load",
        "init",
        pytest.param("restore", marks=GARBAGE_COLLECTED_FILE),
        "SGD",
        "Adam",
        "Parameters",
    ],
)
def test_an_interrupt_leaves_the_old_values_or_the_new_ones(tmp_path, name, interruption):
    # A signal comes at random points of many writes, from inside the
    # interpreter (a tracer raises it at the n-th line run, in this module and
    # in every one it calls). Each write must raise the handler's exception
    # and leave either the state from before it or the state a whole write
    # gives: values and gradients after Ctrl-C, which waits for the write's
    # end; the values and an optimizer's state (gradients may be 0) after an
    # exception that came in the middle.
    signum, errors = interruption
    setup = writes(tmp_path)[name]
    whole = signum == signal.SIGINT or name in ("SGD", "Adam")
    kept = (lambda s: s) if whole else (lambda s: s[0])
    state, write = setup()
    old = kept(state())
    write()
    new = kept(state())
    assert new != old
    total = count_lines(setup()[1])
    rng = np.random.default_rng(total)
    seen = set()
    handler = signal.getsignal(signal.SIGINT)
    # What earlier tests left is set aside, so that collecting before each
    # write is quick however many objects the session holds.
    gc.collect()
    gc.freeze()
    try:
        for position in sorted(rng.choice(total, size=min(total, 120), replace=False)):
            state, write = setup()
            # The collector stays off while the tracer counts, so that the
            # signal lands in the write's own lines and not in a finaliser of
            # some object left behind (an exception there would be ignored).
            gc.collect()
            gc.disable()
            try:
                with pytest.raises(next(errors)):
                    sys.settrace(interrupt_at(position, signum))  # traces what write() opens
                    write()
            finally:
                sys.settrace(None)
                gc.enable()
            after = kept(state())
            assert after in (old, new), f"a mix after an interrupt at line event {position}"
            with pytest.raises(KeyboardInterrupt):  # and Ctrl-C works as before
                signal.raise_signal(signal.SIGINT)
            assert signal.getsignal(signal.SIGINT) is handler
            seen.add(after == new)
    finally:
        gc.unfreeze()
    assert seen == {False, True}  # interrupts came both before and during the write


# ---- models written by hand: Parameters --------------------------------------


def test_parameters_hand_out_fresh_leaves_and_read_their_gradients():
    p = params.Parameters(w=0.5, b=-1, W=np.arange(6).reshape(2, 3))
    assert p.names == ("w", "b", "W") and p.shape("W") == (2, 3) and p.shape("w") == ()
    assert p.labels() == ["w", "b"] + [f"W[{i}, {j}]" for i in range(2) for j in range(3)]
    assert params.values(p).tolist() == [0.5, -1.0, 0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    assert p.w is p.w and p.W[1, 2] is p.W[1, 2]  # one set of nodes per step
    assert p.W.shape == (2, 3) and p.w.op() == "" and p.w.data() == 0.5
    x = np.array([1.0, 2.0, 3.0])
    loss = (p.W @ x)[1] * p.w + p.b * 2.0 + (p.W @ x)[1] * p.w  # p.w used twice: gradients add
    loss.backward()
    assert p.grad("w") == 2 * (3.0 + 8.0 + 15.0) and p.grad("b") == 2.0
    assert p.grad("W").tolist() == [[0.0, 0.0, 0.0], [1.0, 2.0, 3.0]]
    assert params.grads(p).tolist() == [52.0, 2.0, 0, 0, 0, 1.0, 2.0, 3.0]
    assert [n.grad() for n in p.parameters()] == params.grads(p).tolist()
    old = p.w
    w, b, W = p.nodes()  # a new set: fresh leaves, gradient 0
    assert w is p.w and w is not old and w.grad() == 0.0 and not params.grads(p).any()
    assert W[0, 1].data() == 1.0 and b.data() == -1.0
    (w * 3.0).backward()
    p.zero_grad()
    assert p.grad("w") == 0.0 and p.w is not w


def test_parameters_load_writes_every_bit_and_starts_a_new_step():
    p = params.Parameters(a=np.zeros(4), b=0.0)
    (p.a[2] * 5.0).backward()
    special = np.array([-0.0, SMALLEST_SUBNORMAL, np.inf, -F32_MAX, np.nan], np.float32)
    special[4] = np.uint32(0xFFC00123).view(np.float32)  # a NaN with a payload
    params.load(p, special)
    assert (bits(params.values(p)) == bits(special)).all()  # -0.0 and the NaN's bits too
    assert not params.grads(p).any()
    assert bits(p.value("a")).tolist() == bits(special[:4]).tolist() and np.isnan(p.value("b"))
    assert bits(p.a[0].data()) == bits(-0.0)  # the nodes carry the values as written
    with pytest.raises(ValueError, match="expected 5 values, one per parameter; got 4"):
        params.load(p, np.zeros(4))
    assert np.isnan(p.value("b"))


@pytest.mark.parametrize(
    "make_it, error, message",
    [
        (lambda: params.Parameters(), ValueError, "needs at least one named value"),
        (lambda: params.Parameters(nodes=1.0), ValueError, "'nodes' cannot name a parameter"),
        (lambda: params.Parameters(_w=1.0), ValueError, "must not start with '_'"),
        (lambda: params.Parameters(w="x"), ValueError, "parameter 'w': expected real numbers"),
        (lambda: params.Parameters(w=[1.0, [2.0]]), ValueError, "parameter 'w': expected real"),
        (lambda: params.Parameters(w=1.0).v, AttributeError, "no parameter 'v'; it holds w"),
        (lambda: params.Parameters(w=1.0).value("v"), KeyError, "no parameter named 'v'"),
        (lambda: setattr(params.Parameters(w=1.0), "w", 2.0), AttributeError, "params.load"),
    ],
)
def test_parameters_refuse_what_they_cannot_hold(make_it, error, message):
    with pytest.raises(error, match=message):
        make_it()


def test_parameters_copies_and_pickles_hold_the_values():
    p = params.Parameters(w=-0.0, W=[[1.5, np.nan]])
    p.w.backward()
    for twin in (p.copy(), copy.copy(p), copy.deepcopy(p), pickle.loads(pickle.dumps(p))):
        assert twin.names == p.names and twin.shape("W") == (1, 2)
        assert (bits(params.values(twin)) == bits(params.values(p))).all()
        assert not params.grads(twin).any() and twin.w is not p.w
    assert p.grad("w") == 1.0


def test_parameters_save_restore_and_repr(tmp_path):
    p = params.Parameters(w=0.1, file=[1.5, -2.0], allow_pickle=np.eye(2))
    assert repr(p) == ("Parameters(w=0.1, file=[ 1.5, -2. ], allow_pickle=[[1., 0.], [0., 1.]])")
    params.save(p, tmp_path / "line")
    q = p.copy()
    params.load(q, np.zeros(7))
    params.restore(q, tmp_path / "line")
    assert (bits(params.values(q)) == bits(params.values(p))).all()
    with np.load(tmp_path / "line.npz") as saved:  # a plain archive, one member per name
        assert saved["file"].tolist() == [1.5, -2.0] and saved["names"].tolist() == list(p.names)
    for other, fault in [
        (
            params.Parameters(w=0.1, file=[1.5, -2.0], allow=np.eye(2)),
            "holds the parameters w, file, allow_pickle, but the model's are w, file, allow",
        ),
        (
            params.Parameters(w=0.1, file=[1.5, -2.0], allow_pickle=np.eye(3)),
            "'allow_pickle' declares float32 values of shape (2, 2); "
            "expected float32 values of shape (3, 3)",
        ),
        (make(2, [3, 1]), "holds a tovelix.params.Parameters"),
    ]:
        with pytest.raises(ValueError, match=re.escape(fault)):
            params.restore(other, tmp_path / "line")
    params.save(make(1, [1]), tmp_path / "net")
    with pytest.raises(
        ValueError, match="holds the parameters of a network, but the model is a Parameters"
    ):
        params.restore(q, tmp_path / "net")


# ---- what takes a Neuron or a Layer ------------------------------------------


def test_neurons_and_layers_can_be_read():
    for model in (Neuron(3), Layer(2, 3)):
        (model.parameters()[1] * 4.0).backward()
        assert params.values(model).tolist() == [n.data() for n in model.parameters()]
        assert params.grads(model)[1] == 4.0


@pytest.mark.parametrize(
    "model, instead",
    [
        (
            Layer(2, 3),
            "a Layer, which has no step() to write its parameters with: "
            "MLP(2, [3]) holds the same neurons",
        ),
        (
            Neuron(3),
            "a Neuron, which has no step() to write its parameters with: MLP(3, [1]) is one neuron",
        ),
        (Node(1.0), "got Node"),
    ],
)
@pytest.mark.parametrize(
    "write",
    [
        lambda m, tmp: params.load(m, [0.0] * 9),
        lambda m, tmp: params.init(m, 0),
        lambda m, tmp: params.save(m, tmp / "x"),
        lambda m, tmp: params.restore(m, tmp / "x"),
        lambda m, tmp: params.shape(m),
        lambda m, tmp: SGD(m, 0.1),
        lambda m, tmp: Adam(m),
    ],
)
def test_writing_a_neuron_or_a_layer_says_what_to_use_instead(tmp_path, model, instead, write):
    with pytest.raises(TypeError) as info:
        write(model, tmp_path)
    message = str(info.value)
    assert instead in message
    assert "Neuron(" not in message.replace("Neuron(3)", "")  # no repr dump
    assert not (tmp_path / "x.npz").exists()


def test_init_refuses_a_parameters_container():
    with pytest.raises(TypeError, match="takes its starting values when it is made"):
        params.init(params.Parameters(w=1.0), 0)
