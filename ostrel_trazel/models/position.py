"""Sine position embedding of a 2-D feature map."""
import math

import torch
from torch import nn


class SinePositionEmbedding2D(nn.Module):
    """(B, C, H, W) map -> (B, 2 * num_pos_feats, H, W): y features, then x features.

    With `normalize`, pixel-centre coordinates are scaled to [0, scale].
    """

    def __init__(self, num_pos_feats=128, temperature=10000.0, normalize=False, scale=2 * math.pi):
        super().__init__()
        self.num_pos_feats = int(num_pos_feats)
        self.temperature = float(temperature)
        self.normalize = bool(normalize)
        self.scale = float(scale)

    def forward(self, x):
        B, _, H, W = x.shape
        device = x.device
        y = torch.arange(1, H + 1, dtype=torch.float32, device=device)
        xs = torch.arange(1, W + 1, dtype=torch.float32, device=device)
        if self.normalize:
            eps = 1e-6
            y = (y - 0.5) / (H + eps) * self.scale
            xs = (xs - 0.5) / (W + eps) * self.scale
        k = torch.arange(self.num_pos_feats, dtype=torch.float32, device=device)
        dim_t = self.temperature ** (2 * torch.div(k, 2, rounding_mode="floor") / max(self.num_pos_feats, 1))
        py = y[:, None] / dim_t  # (H, F)
        px = xs[:, None] / dim_t  # (W, F)
        py = torch.stack((py[:, 0::2].sin(), py[:, 1::2].cos()), dim=2).flatten(1)
        px = torch.stack((px[:, 0::2].sin(), px[:, 1::2].cos()), dim=2).flatten(1)
        pos = torch.cat((py[:, None, :].expand(H, W, -1), px[None, :, :].expand(H, W, -1)), dim=2)
        return pos.permute(2, 0, 1).unsqueeze(0).expand(B, -1, -1, -1).to(x.dtype)
