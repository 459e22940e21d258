"""tovelix.params: exact values, loading, shapes, seeded initialisation, files."""

import numpy as np
import pytest
from _tovelix import MLP, Layer, Node
from helpers import LEAKY_SLOPE32, bits, run_python
from tovelix import params
from tovelix.params import MersenneTwister, Shape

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


def test_mersenne_twister_known_answer():
    # The C++ standard's check: the 10000th output of a default-seeded engine.
    assert MersenneTwister(5489).outputs(10000)[-1] == 4123659995


@pytest.mark.parametrize("seed", [0, 1, 5489, 2**31 + 7, 2**32 - 1])
def test_mersenne_twister_matches_numpy(seed):
    # NumPy's legacy generator seeds MT19937 the standard way: compare its
    # state after seeding and the raw outputs of its bit generator.
    key, pos = np.random.RandomState(seed).get_state()[1:3]
    engine = MersenneTwister(seed)
    assert (engine.state == key).all()
    reference = np.random.MT19937()
    reference.state = {"bit_generator": "MT19937", "state": {"key": key, "pos": pos}}
    expected = reference.random_raw(1500)  # more than two twists
    got = np.concatenate(
        [engine.outputs(1), engine.outputs(0), engine.outputs(623), engine.outputs(876)]
    )
    assert (got == expected).all()


@pytest.mark.parametrize("seed", [-1, 2**32])
def test_mersenne_twister_refuses_seeds_beyond_32_bits(seed):
    with pytest.raises(ValueError, match="32-bit"):
        MersenneTwister(seed)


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


def test_neuron_weights_use_one_engine_output_each():
    raw = MersenneTwister(99).outputs(7)
    assert (bits(params.neuron_weights(7, 99)) == bits(params.weights_from_outputs(7, raw))).all()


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


def test_load_needs_a_network_with_step():
    with pytest.raises(TypeError, match="load\\(\\) writes into an MLP"):
        params.load(Layer(1, 1), [0.0, 0.0])
