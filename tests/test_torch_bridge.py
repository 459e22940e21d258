"""tovelix.torch: the same network in PyTorch, weights both ways, gradients compared.

PyTorch comes with the torch extra, which CI installs (.ci/run): under CI a
missing torch fails these tests; elsewhere they skip.
"""

import numpy as np
import pytest
from _tovelix import MLP, Node
from helpers import need_torch
from tovelix import demo, params
from tovelix import functional as F

try:
    torch = need_torch()
except pytest.skip.Exception as skipped:
    pytest.skip(skipped.msg, allow_module_level=True)

from tovelix import torch as bridge  # noqa: E402


def dyadic_network(lowest=-5):
    """MLP(3, [4, 2]) with weights in eighths, from lowest / 8 up: every sum is exact in
    any order (but the leaky rectifier's products with its slope of 0.2 are not)."""
    net = MLP(3, [4, 2])
    count = len(net.parameters())
    params.load(net, (np.arange(count) % 11 + lowest) / 8.0)
    return net


DYADIC_INPUTS = np.array([[1, -2, 0.5], [0.25, 3, -1], [-1, -1, 2], [2, 0, -0.75]], np.float32)


def test_to_torch_computes_what_the_network_computes():
    net = dyadic_network()
    module = bridge.to_torch(net)
    assert [name for name, _ in module.named_children()] == [
        "linear0",
        "leaky0",
        "linear1",
        "leaky1",
    ]
    out = module(torch.from_numpy(DYADIC_INPUTS)).detach().numpy()
    engine = np.array([[o.data() for o in net(x)] for x in DYADIC_INPUTS], np.float32)
    assert (out < 0).any() and (out > 0).any()  # both sides of the leaky rectifier
    assert out.tobytes() == engine.tobytes()


def test_exact_arithmetic_gives_the_same_gradients_and_loss():
    # Positive weights and inputs keep every number a sum of eighths, exact in
    # any order, so any difference is a fault in the parameter order or the loss.
    net = dyadic_network(lowest=1)
    before = params.values(net)
    targets = np.array([[1, 0], [0, 9], [30, -0.5], [0, 0]], np.float32)
    result = bridge.compare(net, np.abs(DYADIC_INPUTS), bridge.mse(targets))
    assert result.max_apart == 0
    assert result.engine.tobytes() == result.torch.tobytes()
    assert np.count_nonzero(result.engine) > len(result.engine) // 2
    assert result.loss_engine == result.loss_torch == pytest.approx(result.loss_exact)
    # compare works on a copy: the network keeps its values, and no gradient
    assert params.values(net).tobytes() == before.tobytes()
    assert not params.grads(net).any()
    assert result.names[:4] == (
        "linear0.weight[0, 0]",
        "linear0.weight[0, 1]",
        "linear0.weight[0, 2]",
        "linear0.bias[0]",
    )


def random_bits(count, seed):
    """Finite float32 numbers of every exponent and sign."""
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 2**32, count, dtype=np.uint32).view(np.float32)
    return np.where(np.isfinite(values), values, np.float32(1.5))


def test_weights_come_back_bit_for_bit():
    net = MLP(5, [3, 4, 2])
    module = bridge.to_torch(net)
    written = random_bits(len(net.parameters()), seed=1)
    with torch.no_grad():
        start = 0
        for layer in (module.linear0, module.linear1, module.linear2):
            rows, cols = layer.weight.shape
            block = written[start : start + rows * (cols + 1)].reshape(rows, cols + 1)
            layer.weight.copy_(torch.from_numpy(block[:, :cols].copy()))
            layer.bias.copy_(torch.from_numpy(block[:, cols].copy()))
            start += rows * (cols + 1)
    bridge.from_torch(module, net)
    # +0.0 for -0.0 is the one change load() makes
    assert params.values(net).tobytes() == (written + np.float32(0)).tobytes()
    assert bridge.to_torch(net).state_dict().keys() == module.state_dict().keys()


def test_a_module_built_by_hand_is_read_in_its_parameter_order():
    net = MLP(2, [3, 1])
    module = torch.nn.Sequential(torch.nn.Linear(2, 3), torch.nn.Tanh(), torch.nn.Linear(3, 1))
    bridge.from_torch(module, net)
    w0, b0, w1, b1 = (t.detach().numpy() for t in module.parameters())
    expected = np.concatenate([np.c_[w0, b0].ravel(), np.c_[w1, b1].ravel()])
    assert params.values(net).tobytes() == expected.astype(np.float32).tobytes()


def test_parameters_go_to_named_tensors_and_back():
    model = params.Parameters(W=np.arange(6.0).reshape(3, 2) / 3, b=0.1)
    tensors = bridge.to_torch(model)
    assert list(tensors) == ["W", "b"]
    assert tensors["W"].shape == (3, 2) and tensors["b"].shape == ()
    assert all(t.requires_grad and t.dtype == torch.float32 for t in tensors.values())
    with torch.no_grad():
        tensors["W"].mul_(-3)
        tensors["b"].add_(1)
    bridge.from_torch(tensors, model)
    tripled = (np.arange(6.0).reshape(3, 2) / 3).astype(np.float32) * np.float32(-3)
    assert model.value("W").tobytes() == tripled.tobytes()
    assert model.value("b") == np.float32(np.float32(0.1) + np.float32(1))


@pytest.mark.parametrize(
    ("module", "model", "error", "message"),
    [
        (lambda: torch.nn.Linear(2, 3), lambda: MLP(2, [3, 1]), ValueError, "needs"),
        (lambda: torch.nn.Linear(3, 2), lambda: MLP(2, [3]), ValueError, r"\(3, 2\)"),
        (lambda: {"W": torch.zeros(2)}, lambda: MLP(2, [3]), TypeError, "torch.nn.Module"),
        (
            lambda: {"b": torch.zeros(()), "w": torch.zeros(())},
            lambda: params.Parameters(w=1.0, b=2.0),
            ValueError,
            "in this order",
        ),
        (
            lambda: {"w": torch.zeros(2), "b": torch.zeros(())},
            lambda: params.Parameters(w=1.0, b=2.0),
            ValueError,
            "shape",
        ),
        (
            lambda: {"w": torch.zeros((), dtype=torch.int64), "b": torch.zeros(())},
            lambda: params.Parameters(w=1.0, b=2.0),
            TypeError,
            "floating-point",
        ),
        (lambda: torch.nn.Linear(2, 3), lambda: params.Parameters(w=1.0), TypeError, "dict"),
    ],
)
def test_from_torch_refuses_what_does_not_fit_and_changes_nothing(module, model, error, message):
    target = model()
    before = params.values(target)
    with pytest.raises(error, match=message):
        bridge.from_torch(module(), target)
    assert params.values(target).tobytes() == before.tobytes()


def assert_close_to_terms(result, steps=8):
    """Every gradient within a few float32 steps of the size of its summed terms."""
    assert result.apart_of_terms.max() <= steps, result
    assert bridge.ulps_apart(result.loss_engine, result.loss_torch) <= steps
    assert result.max_apart > 0  # another summation order does show


def test_the_demo_network_agrees_to_the_rounding_of_its_sums():
    net = MLP(2, [16, 16, 1])
    params.init(net, demo.DEFAULT_SEED)
    X, y = demo.make_moons()
    result = bridge.compare(net, X, bridge.demo_loss(y))
    assert result.loss_engine == demo.loss_and_accuracy(net, X, y)[0].data()
    assert_close_to_terms(result)
    text = str(result)
    assert "Summation order" in text and "this loss has neither" in text


def test_a_digits_batch_agrees_to_the_rounding_of_its_sums():
    digits = pytest.importorskip("tovelix.digits")
    pytest.importorskip("sklearn", reason="the digits come with the data extra")
    images, labels = digits.load_digits()
    net = MLP(64, [32, 10])
    params.init(net, 0)
    assert_close_to_terms(bridge.compare(net, images[:32], bridge.cross_entropy(labels[:32])))


def test_powers_and_divisions_are_named_with_the_engine_offset():
    def on_nodes(outputs, net):
        return F.mean(o[0] / (o[0] * o[0] + Node(1.0)) for o in outputs)

    def on_tensors(outputs, module):
        o = outputs[:, 0]
        return (o / (o * o + 1.0)).mean()

    net = dyadic_network()
    result = bridge.compare(net, DYADIC_INPUTS, bridge.Loss("ratio", on_nodes, on_tensors))
    text = result.explanation()
    assert "(x + 1e-09) ** e" in text and "holds 4 such power(s)" in text
    assert result.smallest_base >= 1.0


@pytest.mark.parametrize(
    ("a", "b", "steps"),
    [
        (1.0, 1.0, 0),
        (1.0, np.nextafter(np.float32(1), np.float32(2)), 1),
        (0.0, -0.0, 0),
        (1e-45, -1e-45, 2),  # the smallest subnormals on both sides of 0
        (1.0, 1.0 + 2**-30, 0),  # rounded to float32 first
        (np.inf, np.finfo(np.float32).max, 1),
        (np.nan, 1.0, -1),
    ],
)
def test_ulps_apart(a, b, steps):
    assert bridge.ulps_apart(a, b) == steps
    assert bridge.ulps_apart(b, a) == steps


@pytest.mark.parametrize(
    ("inputs", "loss", "error", "message"),
    [
        (np.zeros((4, 2)), bridge.mse(np.zeros((4, 2))), ValueError, r"\(samples, 3\)"),
        (np.zeros((0, 3)), bridge.mse(np.zeros((0, 2))), ValueError, "got shape"),
        (np.zeros(3), lambda out: out, TypeError, "tovelix.torch.Loss"),
    ],
)
def test_compare_refuses_bad_arguments(inputs, loss, error, message):
    with pytest.raises(error, match=message):
        bridge.compare(dyadic_network(), inputs, loss)


def test_to_torch_takes_networks_and_parameters_only():
    with pytest.raises(TypeError, match="expected an MLP"):
        bridge.to_torch([Node(1.0)])
