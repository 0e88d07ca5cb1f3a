"""Vertex terms used by the training criterion."""
import pytest
import torch

from ostrel_trazel.losses.point_losses import (
    edge_direction_loss, masked_point_l1, pad_slot_loss, segment_mask)


@pytest.fixture
def rows():
    # Two instances, four slots: a 3-vertex line and a 2-vertex line,
    # padded by repeating the last real vertex.
    gt = torch.tensor([[[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [1.0, 1.0]],
                       [[0.0, 0.0], [0.0, 2.0], [0.0, 2.0], [0.0, 2.0]]])
    valid = torch.tensor([[True, True, True, False], [True, True, False, False]])
    return gt, valid


def test_masked_l1_sums_valid_slots_only(rows):
    gt, valid = rows
    pred = gt.clone()
    pred[0, 0] += torch.tensor([0.5, -0.25])   # valid slot: counts
    pred[0, 3] += 10.0                         # padded slot: ignored
    pred[1, 1, 1] += 2.0
    assert masked_point_l1(pred, gt, valid).item() == pytest.approx(2.75)
    per_row = masked_point_l1(pred, gt, valid, reduction="none")
    assert per_row.shape == (2,)
    assert per_row.tolist() == pytest.approx([0.75, 2.0])


def test_pad_slot_loss_sums_padded_slots_only(rows):
    gt, valid = rows
    pred = gt.clone()
    pred[0, 0] += 5.0                 # valid: ignored
    pred[0, 3] += torch.tensor([1.0, 1.0])
    pred[1, 2, 0] -= 0.5
    assert pad_slot_loss(pred, gt, valid).item() == pytest.approx(2.5)


def test_segment_mask_marks_valid_segments_with_length(rows):
    gt, valid = rows
    assert segment_mask(gt, valid).tolist() == [[True, True, False], [True, False, False]]
    # A repeated real vertex is a segment without direction.
    dup = torch.tensor([[[0.0, 0.0], [0.0, 0.0], [1.0, 0.0]]])
    assert segment_mask(dup, torch.ones(1, 3, dtype=torch.bool)).tolist() == [[False, True]]


def test_direction_tells_opposite_travel_apart(rows):
    gt, valid = rows
    assert edge_direction_loss(gt.clone(), gt, valid).item() == pytest.approx(0.0, abs=1e-6)
    # Every segment travelled the other way (a point reflection): each of
    # the three valid segments costs 2.
    assert edge_direction_loss(-gt, gt, valid).item() == pytest.approx(2.0 * 3, abs=1e-5)
    # A perpendicular segment costs 1, independent of its length.
    turned = gt.clone()
    turned[1, 1] = torch.tensor([5.0, 0.0])
    assert edge_direction_loss(turned, gt, valid).item() == pytest.approx(1.0, abs=1e-5)


def test_zero_length_segments_stay_finite():
    gt = torch.tensor([[[0.2, 0.2], [0.2, 0.2], [0.4, 0.2]]])
    valid = torch.ones(1, 3, dtype=torch.bool)
    pred = torch.full((1, 3, 2), 0.3, requires_grad=True)   # every predicted segment has zero length
    total = edge_direction_loss(pred, gt, valid) + masked_point_l1(pred, gt, valid) + pad_slot_loss(pred, gt, valid)
    total.backward()
    assert torch.isfinite(total) and torch.isfinite(pred.grad).all()


def test_terms_are_differentiable_and_computed_in_float32(rows):
    gt, valid = rows
    pred = (gt + 0.1).half().requires_grad_()
    for fn in (masked_point_l1, pad_slot_loss, edge_direction_loss):
        out = fn(pred, gt.half(), valid)
        assert out.dtype == torch.float32 and out.dim() == 0
        (grad,) = torch.autograd.grad(out, pred)
        assert torch.isfinite(grad.float()).all()


def test_empty_rows_give_zero():
    pred = torch.zeros(0, 4, 2)
    valid = torch.zeros(0, 4, dtype=torch.bool)
    for fn in (masked_point_l1, pad_slot_loss, edge_direction_loss):
        assert fn(pred, pred, valid).item() == 0.0
    assert masked_point_l1(pred, pred, valid, reduction="none").shape == (0,)


@pytest.mark.parametrize("pred_shape, gt_shape, valid_shape, match", [
    ((2, 4, 2), (2, 4, 3), (2, 4), r"gt must be \(M, P, 2\), got \(2, 4, 3\)"),
    ((2, 3, 2), (2, 4, 2), (2, 4), r"pred \(2, 3, 2\) and gt \(2, 4, 2\) differ"),
    ((2, 4, 2), (2, 4, 2), (2, 3), r"valid must be \(2, 4\), got \(2, 3\)"),
])
def test_shape_errors(pred_shape, gt_shape, valid_shape, match):
    args = (torch.zeros(pred_shape), torch.zeros(gt_shape), torch.ones(valid_shape, dtype=torch.bool))
    for fn in (masked_point_l1, pad_slot_loss, edge_direction_loss):
        with pytest.raises(ValueError, match=match):
            fn(*args)


def test_unknown_reduction(rows):
    gt, valid = rows
    with pytest.raises(ValueError, match="unknown reduction 'mean'"):
        masked_point_l1(gt, gt, valid, reduction="mean")
