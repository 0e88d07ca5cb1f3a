"""Denoising queries made from noised ground truth, and their attention mask."""
import torch
from torch import nn


class DNQueryGenerator(nn.Module):
    """Builds denoising point queries from a target batch.

    Each group holds a positive and a negative copy of up to `max_instances`
    real instances per image (the batch's largest count): positives carry
    points jittered by at most `point_noise`, negatives points pushed between
    `point_noise` and `neg_scale * point_noise` away and are trained towards no
    object. Labels are flipped to a random class with probability
    `label_noise`. Returns None when the batch has no real instance.
    """

    def __init__(self, num_classes, p_max, d_model, *, label_noise=0.2, point_noise=0.03, neg_scale=2.0,
                 max_instances=40, max_groups=5):
        super().__init__()
        self.num_classes = int(num_classes)
        self.p_max = int(p_max)
        self.label_noise = float(label_noise)
        self.point_noise = float(point_noise)
        self.neg_scale = float(neg_scale)
        self.max_instances = int(max_instances)
        self.max_groups = int(max_groups)
        self.label_embed = nn.Embedding(max(self.num_classes, 1), int(d_model))

    def _slots(self, inst_mask, per):
        """(B, per) indices of each image's first real instances, -1 where it has fewer."""
        B = inst_mask.shape[0]
        index = torch.full((B, per), -1, dtype=torch.long, device=inst_mask.device)
        for b in range(B):
            real = torch.nonzero(inst_mask[b], as_tuple=False).flatten()[:per]
            index[b, : real.numel()] = real
        return index

    def _points(self, points):
        """Target points widened to p_max slots by repeating the last vertex."""
        P = points.shape[2]
        if P > self.p_max:
            raise ValueError(f"target points have {P} vertex slots, more than p_max={self.p_max}")
        if P < self.p_max:
            points = torch.cat([points, points[:, :, -1:].expand(-1, -1, self.p_max - P, -1)], 2)
        return points

    def forward(self, targets, batch_size, pt_content, pt_pos):
        device = pt_content.device
        inst_mask = targets["inst_mask"].to(device=device, dtype=torch.bool)
        labels = targets["labels"].to(device=device, dtype=torch.long)
        points = self._points(targets["points"].to(device=device, dtype=torch.float32))
        B = int(batch_size)
        if inst_mask.numel() == 0 or self.max_instances < 1 or self.max_groups < 1 or self.num_classes < 1:
            return None
        per = min(int(inst_mask.sum(1).max()), self.max_instances)
        if per == 0:
            return None
        groups = max(1, min(self.max_groups, self.max_instances // per))
        index = self._slots(inst_mask, per)  # (B, per)
        real = index >= 0
        safe = index.clamp(min=0)
        gt_labels = torch.gather(labels, 1, safe)
        gt_points = torch.gather(points, 1, safe[:, :, None, None].expand(-1, -1, self.p_max, 2))

        # Groups x (positives, negatives) x instances, flattened in that order.
        shape = (B, groups, 2, per)
        cls = (gt_labels - 1).clamp(0, self.num_classes - 1)[:, None, None, :].expand(shape)
        flip = torch.rand(shape, device=device) < self.label_noise
        cls = torch.where(flip, torch.randint(0, self.num_classes, shape, device=device), cls)

        base = gt_points[:, None, None].expand(B, groups, 2, per, self.p_max, 2)
        direction = torch.rand(base.shape, device=device) * 2.0 - 1.0
        magnitude = torch.ones_like(direction)
        magnitude[:, :, 1] = 1.0 + torch.rand_like(magnitude[:, :, 1]) * max(self.neg_scale - 1.0, 0.0)
        sign = torch.where(direction >= 0, 1.0, -1.0)
        noise = torch.where(torch.arange(2, device=device).view(1, 1, 2, 1, 1, 1) == 0,
                            direction, sign * magnitude) * self.point_noise
        ref = (base + noise).clamp(0.0, 1.0)

        slot_real = real[:, None, None, :].expand(shape)
        content = self.label_embed(cls) * slot_real[..., None].to(pt_content.dtype)
        content = content[..., None, :] + pt_content.view(1, 1, 1, 1, self.p_max, -1)
        ref = torch.where(slot_real[..., None, None], ref, torch.full_like(ref, 0.5))
        n_dn_inst = groups * 2 * per
        d = pt_content.shape[-1]
        content = content.reshape(B, n_dn_inst * self.p_max, d)
        pos = pt_pos.view(1, 1, self.p_max, -1).expand(B, n_dn_inst, self.p_max, d).reshape(B, -1, d)
        ref = ref.reshape(B, n_dn_inst * self.p_max, 2)

        gt_index = index[:, None, None, :].expand(shape).reshape(B, n_dn_inst)
        is_negative = (torch.arange(2, device=device).view(1, 1, 2, 1) == 1).expand(shape) & slot_real
        meta = {
            "num_groups": groups,
            "dn_per_group": 2 * per,
            "gt_index": gt_index.clone(),
            "is_negative": is_negative.reshape(B, n_dn_inst),
        }
        return content, pos, ref, meta


def build_dn_attn_mask(n_match, n_dn, num_groups, per_group, device=None):
    """(T, T) boolean self-attention mask, True where attention is blocked.

    Matching queries see no denoising query; each denoising group sees the
    matching queries and itself, never another group. `per_group` counts
    point queries.
    """
    n_match, n_dn, num_groups, per_group = int(n_match), int(n_dn), int(num_groups), int(per_group)
    if n_dn != num_groups * per_group:
        raise ValueError(f"{n_dn} denoising queries are not {num_groups} groups of {per_group}")
    total = n_match + n_dn
    mask = torch.zeros(total, total, dtype=torch.bool, device=device)
    mask[:n_match, n_match:] = True
    for g in range(num_groups):
        start = n_match + g * per_group
        stop = start + per_group
        mask[start:stop, n_match:start] = True
        mask[start:stop, stop:] = True
    return mask
