"""Sigmoid focal loss and focal matching cost."""
import math

import pytest
import torch
import torch.nn.functional as F

from ostrel_trazel.losses.focal import focal_match_cost, sigmoid_focal_loss


def reference_focal(logits, t, alpha, gamma):
    logits, t = logits.double(), t.double()
    p = torch.sigmoid(logits)
    ce = F.binary_cross_entropy_with_logits(logits, t, reduction="none")
    p_t = p * t + (1 - p) * (1 - t)
    loss = ce * (1 - p_t) ** gamma
    if alpha >= 0:
        loss = (alpha * t + (1 - alpha) * (1 - t)) * loss
    return loss


def reference_cost(prob, labels, alpha, gamma):
    prob = prob.double()
    idx = labels.long() - 1
    neg = (1 - alpha) * prob ** gamma * -torch.log(1 - prob + 1e-8)
    pos = alpha * (1 - prob) ** gamma * -torch.log(prob + 1e-8)
    return pos[:, idx] - neg[:, idx]


@pytest.fixture
def logits_and_targets():
    g = torch.Generator().manual_seed(0)
    logits = torch.randn(2, 7, 3, generator=g) * 4
    logits[0, 0] = torch.tensor([30.0, -30.0, 0.0])  # saturated probabilities
    targets = (torch.rand(2, 7, 3, generator=g) > 0.6).float()
    targets[1, 0] = torch.tensor([0.3, 0.7, 1.0])  # soft targets enter unchanged
    return logits, targets


@pytest.mark.parametrize("alpha, gamma", [(0.25, 2.0), (0.0, 2.0), (-1.0, 2.0), (float("nan"), 1.5), (0.25, 0.0)])
def test_focal_loss_follows_the_formula(logits_and_targets, alpha, gamma):
    logits, targets = logits_and_targets
    before = logits.clone()
    expected = reference_focal(logits, targets, alpha, gamma)
    none = sigmoid_focal_loss(logits, targets, alpha, gamma, "none")
    assert none.dtype == torch.float32 and none.shape == logits.shape
    torch.testing.assert_close(none.double(), expected, rtol=1e-5, atol=1e-6)
    total = sigmoid_focal_loss(logits, targets, alpha, gamma, "sum")
    mean = sigmoid_focal_loss(logits=logits, targets_onehot=targets, alpha=alpha, gamma=gamma, reduction="mean")
    assert total.dim() == 0 and mean.dim() == 0
    torch.testing.assert_close(total.double(), expected.sum(), rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(mean.double(), expected.mean(), rtol=1e-5, atol=1e-6)
    assert torch.equal(logits, before)


def test_focal_loss_defaults_and_gradient(logits_and_targets):
    logits, targets = logits_and_targets
    x = logits.clone().requires_grad_(True)
    loss = sigmoid_focal_loss(x, targets)
    torch.testing.assert_close(loss.double(), reference_focal(logits, targets, 0.25, 2.0).sum(), rtol=1e-5, atol=1e-6)
    loss.backward()
    ref = logits.double().clone().requires_grad_(True)
    reference_focal(ref, targets, 0.25, 2.0).sum().backward()
    torch.testing.assert_close(x.grad.double(), ref.grad, rtol=1e-4, atol=1e-6)


@pytest.mark.parametrize("logits_dtype, targets_dtype", [
    (torch.float16, torch.bool), (torch.float64, torch.int64), (torch.bfloat16, torch.float16),
])
def test_focal_loss_computes_in_float32(logits_and_targets, logits_dtype, targets_dtype):
    logits, targets = logits_and_targets
    x, t = logits.to(logits_dtype), targets.round().to(targets_dtype)
    got = sigmoid_focal_loss(x, t, 0.25, 2.0, "none")
    assert got.dtype == torch.float32
    torch.testing.assert_close(got.double(), reference_focal(x.float(), t.float(), 0.25, 2.0), rtol=1e-5, atol=1e-6)


def test_focal_terms_stay_float32_under_autocast(logits_and_targets):
    logits, targets = logits_and_targets
    with torch.autocast("cpu", dtype=torch.bfloat16):
        loss = sigmoid_focal_loss(logits.bfloat16(), targets)
        cost = focal_match_cost(torch.sigmoid(logits[0]).bfloat16(), torch.tensor([1, 3]))
    assert loss.dtype == torch.float32 and cost.dtype == torch.float32


def test_focal_loss_reductions_of_an_empty_input():
    empty = torch.zeros(0, 3)
    assert sigmoid_focal_loss(empty, empty, 0.25, 2.0, "sum").item() == 0.0
    assert math.isnan(sigmoid_focal_loss(empty, empty, 0.25, 2.0, "mean").item())


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(reduction=None), TypeError, "reduction must be a str, got NoneType"),
    (dict(reduction=type("Text", (str,), {})("sum")), TypeError, "reduction must be a str, got Text"),
    (dict(reduction="avg"), ValueError, "unknown reduction 'avg'"),
    (dict(alpha="0.25"), TypeError, "alpha must be a real number"),
    (dict(gamma=None), TypeError, "gamma must be a real number"),
])
def test_focal_loss_argument_errors(logits_and_targets, kwargs, error, message):
    logits, targets = logits_and_targets
    with pytest.raises(error, match=message):
        sigmoid_focal_loss(logits, targets, **kwargs)


def test_focal_loss_refuses_different_shapes_like_the_functional_api():
    a, b = torch.zeros(4, 3), torch.zeros(4, 2)
    with pytest.raises(ValueError) as ours:
        sigmoid_focal_loss(a, b, 0.25, 2.0, "avg")  # the shape error comes before the reduction's
    with pytest.raises(ValueError) as theirs:
        F.binary_cross_entropy_with_logits(a, b)
    assert str(ours.value) == str(theirs.value)


def test_focal_loss_refuses_wrong_calls():
    x = torch.zeros(2, 3)
    with pytest.raises(TypeError):
        sigmoid_focal_loss(x)
    with pytest.raises(TypeError):
        sigmoid_focal_loss(x, x, 0.25, 2.0, "sum", 1)
    with pytest.raises(TypeError):
        sigmoid_focal_loss(x, x, weight=1.0)
    with pytest.raises(TypeError, match="logits must be a Tensor"):
        sigmoid_focal_loss([[0.0]], x)


@pytest.mark.parametrize("alpha, gamma", [(0.25, 2.0), (-0.5, 1.0), (0.8, 0.0)])
def test_match_cost_follows_the_formula(alpha, gamma):
    prob = torch.rand(6, 4, generator=torch.Generator().manual_seed(1))
    labels = torch.tensor([2, 4, 2, 1])
    got = focal_match_cost(prob, labels, alpha, gamma)
    assert got.dtype == torch.float32 and got.shape == (6, 4)
    torch.testing.assert_close(got.double(), reference_cost(prob, labels, alpha, gamma), rtol=1e-5, atol=1e-5)
    assert torch.equal(got[:, 0], got[:, 2])


def test_match_cost_label_kinds_select_the_same_columns():
    prob = torch.rand(5, 3, generator=torch.Generator().manual_seed(2))
    ints = focal_match_cost(prob, torch.tensor([1, 2, 3]))
    assert torch.equal(ints, focal_match_cost(prob, torch.tensor([1.0, 2.0, 3.0])))
    assert torch.equal(ints, focal_match_cost(prob, torch.tensor([1.9, 2.5, 3.99])))  # truncated
    assert torch.equal(ints, focal_match_cost(prob, torch.tensor([1, 2, 3], dtype=torch.uint8)))
    assert focal_match_cost(prob.half(), torch.tensor([3])).dtype == torch.float32


def test_match_cost_at_saturated_probabilities():
    prob = torch.tensor([[1.0, 0.0]])
    got = focal_match_cost(prob, torch.tensor([1, 2]), 0.25, 2.0)
    assert got[0, 0].item() == pytest.approx(-0.75 * math.log(1e8), rel=1e-4)
    assert got[0, 1].item() == pytest.approx(0.25 * math.log(1e8), rel=1e-4)
    assert torch.isfinite(got).all()


def test_match_cost_without_instances_is_an_empty_matrix():
    prob = torch.full((4, 3), float("nan"), dtype=torch.float64)
    got = focal_match_cost(prob, torch.zeros(0, dtype=torch.long))
    assert got.shape == (4, 0) and got.dtype == torch.float32


@pytest.mark.parametrize("labels", [[0, 1], [1, 4], [-3], [float("nan")]])
def test_match_cost_refuses_ids_outside_the_classes(labels):
    with pytest.raises(ValueError, match=r"^focal_match_cost: gt_labels must be category ids in 1\.\.K$"):
        focal_match_cost(torch.rand(2, 3), torch.tensor(labels))


def test_match_cost_argument_errors():
    with pytest.raises(TypeError, match="alpha must be a real number"):
        focal_match_cost(torch.rand(2, 3), torch.tensor([1]), "a")
    with pytest.raises(TypeError):
        focal_match_cost(torch.rand(2, 3), torch.tensor([1]), 0.25, 2.0, 1.0)
