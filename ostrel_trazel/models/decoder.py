"""Coarse self-attention encoder and the point-query decoder.

The decoder refines one reference point per point query through its layers:
self-attention among the queries (optionally masked), cross-attention to the
multi-level memory (dense, or deformable sampling around the reference point),
a feed-forward block, and a `PointHead` delta in inverse-sigmoid space.
"""
import math

import torch
import torch.nn.functional as F
from torch import nn

from ostrel_trazel.models.heads import MLP, PointHead

CROSS_ATTN_KINDS = ("dense", "deformable")


def inverse_sigmoid(x, eps=1e-5):
    x = x.clamp(0.0, 1.0)
    return torch.log(x.clamp(min=eps) / (1.0 - x).clamp(min=eps))


class _FeedForward(nn.Module):
    def __init__(self, d_model, d_ffn, dropout):
        super().__init__()
        self.linear1 = nn.Linear(d_model, d_ffn)
        self.linear2 = nn.Linear(d_ffn, d_model)
        self.dropout = nn.Dropout(dropout)
        self.norm = nn.LayerNorm(d_model)

    def forward(self, x):
        return self.norm(x + self.dropout(self.linear2(self.dropout(F.relu(self.linear1(x))))))


class _EncoderLayer(nn.Module):
    def __init__(self, d_model, nhead, d_ffn, dropout):
        super().__init__()
        self.self_attn = nn.MultiheadAttention(d_model, nhead, dropout=dropout, batch_first=True)
        self.dropout = nn.Dropout(dropout)
        self.norm = nn.LayerNorm(d_model)
        self.ffn = _FeedForward(d_model, d_ffn, dropout)

    def forward(self, x, pos):
        q = x + pos
        x = self.norm(x + self.dropout(self.self_attn(q, q, x, need_weights=False)[0]))
        return self.ffn(x)


class CoarseContextEncoder(nn.Module):
    """Transformer self-attention over the tokens of one (B, D, H, W) map."""

    def __init__(self, num_layers, d_model, nhead, dim_feedforward, dropout):
        super().__init__()
        self.layers = nn.ModuleList(
            _EncoderLayer(int(d_model), int(nhead), int(dim_feedforward), float(dropout))
            for _ in range(int(num_layers)))

    def forward(self, x, pos):
        B, D, H, W = x.shape
        tokens = x.flatten(2).transpose(1, 2)
        pos = pos.flatten(2).transpose(1, 2).to(tokens.dtype)
        for layer in self.layers:
            tokens = layer(tokens, pos)
        return tokens.transpose(1, 2).reshape(B, D, H, W)


class MSDeformableAttention(nn.Module):
    """Multi-scale deformable attention (bilinear sampling around a reference point)."""

    def __init__(self, d_model, n_heads, n_levels, n_points):
        super().__init__()
        if d_model % n_heads:
            raise ValueError(f"d_model={d_model} is not a multiple of n_heads={n_heads}")
        if n_levels < 1 or n_points < 1:
            raise ValueError(f"deformable attention needs at least one level and one point, "
                             f"got n_levels={n_levels}, n_points={n_points}")
        self.n_heads, self.n_levels, self.n_points = n_heads, n_levels, n_points
        self.sampling_offsets = nn.Linear(d_model, n_heads * n_levels * n_points * 2)
        self.attention_weights = nn.Linear(d_model, n_heads * n_levels * n_points)
        self.value_proj = nn.Linear(d_model, d_model)
        self.output_proj = nn.Linear(d_model, d_model)
        self._reset_parameters()

    def _reset_parameters(self):
        # Initial sampling points on rays around the reference, one direction per head.
        nn.init.zeros_(self.sampling_offsets.weight)
        theta = torch.arange(self.n_heads, dtype=torch.float32) * (2.0 * math.pi / self.n_heads)
        grid = torch.stack([theta.cos(), theta.sin()], -1)
        grid = grid / grid.abs().max(-1, keepdim=True)[0]
        grid = grid.view(self.n_heads, 1, 1, 2).repeat(1, self.n_levels, self.n_points, 1)
        grid = grid * torch.arange(1, self.n_points + 1, dtype=torch.float32).view(1, 1, -1, 1)
        with torch.no_grad():
            self.sampling_offsets.bias.copy_(grid.flatten())
        nn.init.zeros_(self.attention_weights.weight)
        nn.init.zeros_(self.attention_weights.bias)
        for lin in (self.value_proj, self.output_proj):
            nn.init.xavier_uniform_(lin.weight)
            nn.init.zeros_(lin.bias)

    def forward(self, query, ref, value, shapes, level_wh):
        if len(shapes) != self.n_levels:
            raise ValueError(f"deformable attention over {self.n_levels} levels got {len(shapes)} memory levels")
        B, T, _ = query.shape
        h, L, P = self.n_heads, self.n_levels, self.n_points
        v = self.value_proj(value)
        dh = v.shape[-1] // h
        offsets = self.sampling_offsets(query).view(B, T, h, L, P, 2).float()
        weights = self.attention_weights(query).view(B, T, h, L * P).float().softmax(-1)
        loc = ref[:, :, None, None, None, :].float() + offsets / level_wh[None, None, None, :, None, :]
        grids = 2.0 * loc - 1.0
        sampled = []
        for lvl, v_l in enumerate(v.split([hh * ww for hh, ww in shapes], dim=1)):
            hh, ww = shapes[lvl]
            v_l = v_l.transpose(1, 2).reshape(B * h, dh, hh, ww)
            g_l = grids[:, :, :, lvl].transpose(1, 2).flatten(0, 1)  # (B*h, T, P, 2)
            sampled.append(F.grid_sample(v_l.float(), g_l, mode="bilinear", padding_mode="zeros",
                                         align_corners=False))
        sampled = torch.stack(sampled, dim=-2).flatten(-2)  # (B*h, dh, T, L*P)
        weights = weights.transpose(1, 2).reshape(B * h, 1, T, L * P)
        out = (sampled * weights).sum(-1).view(B, h * dh, T).transpose(1, 2)
        return self.output_proj(out.to(query.dtype))


class _DecoderLayer(nn.Module):
    def __init__(self, d_model, n_heads, d_ffn, dropout, n_levels, n_points, cross_attn):
        super().__init__()
        self.kind = cross_attn
        self.self_attn = nn.MultiheadAttention(d_model, n_heads, dropout=dropout, batch_first=True)
        self.norm1 = nn.LayerNorm(d_model)
        if cross_attn == "dense":
            self.cross_attn = nn.MultiheadAttention(d_model, n_heads, dropout=dropout, batch_first=True)
        else:
            self.cross_attn = MSDeformableAttention(d_model, n_heads, n_levels, n_points)
        self.norm2 = nn.LayerNorm(d_model)
        self.dropout = nn.Dropout(dropout)
        self.ffn = _FeedForward(d_model, d_ffn, dropout)

    def forward(self, tgt, query_pos, ref, memory, memory_pos, shapes, level_wh, attn_mask):
        q = tgt + query_pos
        attended = self.self_attn(q, q, tgt, attn_mask=attn_mask, need_weights=False)[0]
        tgt = self.norm1(tgt + self.dropout(attended))
        q = tgt + query_pos
        if self.kind == "dense":
            key = memory if memory_pos is None else memory + memory_pos.to(memory.dtype)
            attended = self.cross_attn(q, key, memory, need_weights=False)[0]
        else:
            attended = self.cross_attn(q, ref, memory, shapes, level_wh)
        tgt = self.norm2(tgt + self.dropout(attended))
        return self.ffn(tgt)


class TrazelDecoder(nn.Module):
    """Point-query decoder returning per-layer point features and positions.

    forward(content, pos_static, ref, memory, shapes, level_wh, memory_pos=None,
    attn_mask=None) -> (hs_list, pts_list): lists of `num_layers` tensors,
    (B, T, D) features and (B, T, 2) positions as canvas fractions. With
    `iterative_refine` each layer starts from the previous layer's points
    (detached); otherwise every layer refines the initial reference points.
    """

    def __init__(self, *, num_layers, d_model, n_heads, d_ffn, dropout, n_levels, n_points, cross_attn,
                 iterative_refine):
        super().__init__()
        if cross_attn not in CROSS_ATTN_KINDS:
            raise ValueError(f"cross_attn must be one of {list(CROSS_ATTN_KINDS)}, got {cross_attn!r}")
        d_model = int(d_model)
        self.cross_attn = cross_attn
        self.iterative_refine = bool(iterative_refine)
        self.ref_pos = MLP(2, d_model, d_model, 2)
        self.layers = nn.ModuleList(
            _DecoderLayer(d_model, int(n_heads), int(d_ffn), float(dropout), int(n_levels), int(n_points),
                          cross_attn)
            for _ in range(int(num_layers)))
        self.point_heads = nn.ModuleList(PointHead(d_model, d_model, 3) for _ in range(int(num_layers)))

    def forward(self, content, pos_static, ref, memory, shapes, level_wh, memory_pos=None, attn_mask=None):
        tgt, cur = content, ref.float()
        hs_list, pts_list = [], []
        for layer, head in zip(self.layers, self.point_heads):
            query_pos = pos_static + self.ref_pos(cur).to(pos_static.dtype)
            tgt = layer(tgt, query_pos, cur, memory, memory_pos, shapes, level_wh, attn_mask)
            pts = torch.sigmoid(inverse_sigmoid(cur) + head(tgt))
            hs_list.append(tgt)
            pts_list.append(pts)
            if self.iterative_refine:
                cur = pts.detach()
        return hs_list, pts_list
