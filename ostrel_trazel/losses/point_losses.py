"""Vertex terms of the training objective.

Every function takes predicted and ground-truth vertex rows ``pred`` and
``gt`` of shape (M, P, 2) and the ground truth's valid-slot masks ``valid``
of shape (M, P) (true on the real vertices, a prefix), computes in 32-bit
floats and returns an unnormalised sum: the criterion divides each term by
its own count (valid slots, valid segments, padded slots).
"""
import torch
from torch import Tensor

# Squared length under which a segment counts as having no direction, and
# the smoothing that keeps the direction of a zero-length segment finite.
_MIN_SEG_LEN2 = 1e-12
_DIR_EPS2 = 1e-12


def _check_rows(pred: Tensor, gt: Tensor, valid: Tensor, name: str) -> None:
    if gt.dim() != 3 or gt.shape[-1] != 2:
        raise ValueError(f"{name}: gt must be (M, P, 2), got {tuple(gt.shape)}")
    if tuple(pred.shape) != tuple(gt.shape):
        raise ValueError(f"{name}: pred {tuple(pred.shape)} and gt {tuple(gt.shape)} differ")
    if tuple(valid.shape) != tuple(gt.shape[:2]):
        raise ValueError(f"{name}: valid must be {tuple(gt.shape[:2])}, got {tuple(valid.shape)}")


def _l1_per_slot(pred: Tensor, gt: Tensor) -> Tensor:
    return (pred.float() - gt.float()).abs().sum(dim=-1)


def _reduce(per_row: Tensor, reduction: str, name: str) -> Tensor:
    if not isinstance(reduction, str):
        raise TypeError(f"{name}: reduction must be a str, got {type(reduction).__name__}")
    if reduction == "sum":
        return per_row.sum()
    if reduction == "none":
        return per_row
    raise ValueError(f"unknown reduction {reduction!r}")


def masked_point_l1(pred: Tensor, gt: Tensor, valid: Tensor, reduction: str = "sum") -> Tensor:
    """L1 distance (|dx| + |dy|) summed over the valid vertex slots.

    ``reduction`` "sum" gives one scalar for all rows, "none" one sum per row
    (shape (M,)).
    """
    _check_rows(pred, gt, valid, "masked_point_l1")
    w = valid.to(device=pred.device, dtype=torch.bool).float()
    return _reduce((_l1_per_slot(pred, gt) * w).sum(dim=-1), reduction, "masked_point_l1")


def pad_slot_loss(pred: Tensor, gt: Tensor, valid: Tensor) -> Tensor:
    """L1 distance summed over the padded slots.

    A padded ground-truth slot repeats the last real vertex, so this pulls the
    spare predicted vertices onto the end of the line.
    """
    _check_rows(pred, gt, valid, "pad_slot_loss")
    w = (~valid.to(device=pred.device, dtype=torch.bool)).float()
    return (_l1_per_slot(pred, gt) * w).sum()


def segment_mask(gt: Tensor, valid: Tensor) -> Tensor:
    """(M, P - 1) booleans: segment p joins two valid slots p and p + 1 and
    has a non-zero length in the ground truth (a direction to learn)."""
    if gt.dim() != 3 or gt.shape[-1] != 2:
        raise ValueError(f"segment_mask: gt must be (M, P, 2), got {tuple(gt.shape)}")
    if tuple(valid.shape) != tuple(gt.shape[:2]):
        raise ValueError(f"segment_mask: valid must be {tuple(gt.shape[:2])}, got {tuple(valid.shape)}")
    v = valid.to(device=gt.device, dtype=torch.bool)
    seg = gt[:, 1:].float() - gt[:, :-1].float()
    return v[:, 1:] & v[:, :-1] & ((seg * seg).sum(dim=-1) > _MIN_SEG_LEN2)


def _unit(d: Tensor) -> Tensor:
    # Smoothed norm: finite value and gradient for a zero-length segment.
    return d / torch.sqrt((d * d).sum(dim=-1, keepdim=True) + _DIR_EPS2)


def edge_direction_loss(pred: Tensor, gt: Tensor, valid: Tensor) -> Tensor:
    """1 - cos(angle between predicted and true segment), summed over the
    segments of ``segment_mask``: 0 for the same heading, 2 for opposite
    travel along the same line."""
    _check_rows(pred, gt, valid, "edge_direction_loss")
    mask = segment_mask(gt, valid).float()
    p = pred.float()
    g = gt.float()
    cos = (_unit(p[:, 1:] - p[:, :-1]) * _unit(g[:, 1:] - g[:, :-1])).sum(dim=-1)
    return ((1.0 - cos) * mask).sum()
