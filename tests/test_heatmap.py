"""Line-heatmap BCE and soft Dice terms."""
import math

import pytest
import torch
import torch.nn.functional as F

from ostrel_trazel.losses.heatmap import heatmap_loss


def reference(logits, target, eps=1.0):
    logits, target = logits.double(), target.double()
    bce = F.binary_cross_entropy_with_logits(logits, target)
    B, K = logits.shape[:2]
    p, t = torch.sigmoid(logits).reshape(B, K, -1), target.reshape(B, K, -1)
    dice_map = 1 - (2 * (p * t).sum(-1) + eps) / (p.sum(-1) + t.sum(-1) + eps)
    has_pos = (t.sum(-1) > 0).double()
    return bce, (dice_map * has_pos).sum() / has_pos.sum().clamp_min(1.0), dice_map


@pytest.fixture
def maps():
    g = torch.Generator().manual_seed(0)
    logits = torch.randn(2, 3, 8, 6, generator=g) * 3
    target = torch.rand(2, 3, 8, 6, generator=g) ** 4
    target[1, 2] = 0  # a map without mass counts only in the BCE
    return logits, target


@pytest.mark.parametrize("eps", [1.0, 0.0, 2, 1e-3])
def test_terms_follow_the_formula(maps, eps):
    logits, target = maps
    x = logits.clone().requires_grad_(True)
    bce, dice = heatmap_loss(x, target, eps)
    ref_bce, ref_dice, _ = reference(logits, target, float(eps))
    assert bce.dtype == dice.dtype == torch.float32 and bce.dim() == dice.dim() == 0
    torch.testing.assert_close(bce.double(), ref_bce, rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(dice.double(), ref_dice, rtol=1e-5, atol=1e-6)
    (bce + dice).backward()
    assert x.grad is not None and torch.isfinite(x.grad).all() and x.grad.abs().sum() > 0


def test_all_zero_target_gives_zero_dice(maps):
    logits, _ = maps
    target = torch.zeros_like(logits)
    bce, dice = heatmap_loss(logits, target)
    assert dice.item() == 0.0
    torch.testing.assert_close(bce, F.binary_cross_entropy_with_logits(logits, target))


def test_only_maps_with_target_mass_count(maps):
    logits, _ = maps
    target = torch.zeros_like(logits)
    target[0, 0, 3, 2] = 1.0
    target[1, 1, 0, 0], target[1, 1, 0, 1] = 0.5, -0.5  # sums to zero: not counted
    _, dice = heatmap_loss(logits, target)
    _, _, dice_map = reference(logits, target)
    torch.testing.assert_close(dice.double(), dice_map[0, 0], rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("dtype", [torch.float16, torch.float64, torch.bfloat16])
def test_results_are_float32_for_any_input_type(maps, dtype):
    logits, target = maps
    bce, dice = heatmap_loss(logits.to(dtype), target.to(dtype))
    assert bce.dtype == dice.dtype == torch.float32
    ref_bce, ref_dice, _ = reference(logits.to(dtype).float(), target.to(dtype).float())
    torch.testing.assert_close(bce.double(), ref_bce, rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(dice.double(), ref_dice, rtol=1e-5, atol=1e-6)


def test_results_are_float32_under_autocast(maps):
    logits, target = maps
    with torch.autocast("cpu", dtype=torch.bfloat16):
        bce, dice = heatmap_loss(logits.bfloat16(), target)
    assert bce.dtype == dice.dtype == torch.float32


@pytest.mark.parametrize("shape", [(2, 3), (2, 3, 5)])
def test_fewer_spatial_dimensions_give_smaller_maps(shape):
    logits = torch.randn(shape, generator=torch.Generator().manual_seed(3))
    target = torch.rand(shape, generator=torch.Generator().manual_seed(4))
    bce, dice = heatmap_loss(logits, target)
    ref_bce, ref_dice, _ = reference(logits, target)
    torch.testing.assert_close(dice.double(), ref_dice, rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(bce.double(), ref_bce, rtol=1e-5, atol=1e-6)


def test_an_empty_batch_has_nan_bce_and_zero_dice():
    bce, dice = heatmap_loss(torch.zeros(0, 3, 4, 4), torch.zeros(0, 3, 4, 4))
    assert math.isnan(bce.item()) and dice.item() == 0.0


@pytest.mark.parametrize("a, b", [((2, 3, 64, 64), (2, 3, 32, 32)), ((2, 3), (2, 3, 1)), ((4,), (5,))])
def test_shapes_must_agree(a, b):
    message = f"heatmap_loss: shapes differ {a} vs {b}"
    with pytest.raises(ValueError) as err:
        heatmap_loss(torch.zeros(a), torch.zeros(b))
    assert str(err.value) == message


def test_argument_errors():
    x = torch.zeros(2, 3, 4, 4)
    with pytest.raises(ValueError, match="at least 2 dimensions, got \\(5,\\)"):
        heatmap_loss(torch.zeros(5), torch.zeros(5))
    with pytest.raises(TypeError, match="eps must be a real number"):
        heatmap_loss(x, x, "1")
    with pytest.raises(TypeError, match="target must be a Tensor"):
        heatmap_loss(x, None)
    with pytest.raises(TypeError):
        heatmap_loss(x, x, 1.0, 2.0)
    assert len(heatmap_loss(logits=x, target=x, eps=1.0)) == 2
