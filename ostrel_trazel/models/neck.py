"""Light feature pyramid: lateral 1x1 projections, top-down sum, 3x3 smoothing,
and a parameter-free bottom-up sum."""
import torch.nn.functional as F
from torch import nn


class LightFPN(nn.Module):
    """Maps backbone levels (finest first) to `num_outs` maps of `d_model` channels.

    Outputs beyond the input levels come from stride-2 convolutions on the
    coarsest output; fewer outputs than inputs keep the finest ones. The
    bottom-up pass (average-pooled finer outputs added to coarser ones) lets
    every level reach every output, so all layers train whichever outputs a
    caller uses.
    """

    def __init__(self, in_channels, d_model, num_outs=None):
        super().__init__()
        in_channels = [int(c) for c in in_channels]
        num_outs = len(in_channels) if num_outs is None else int(num_outs)
        if not in_channels or num_outs < 1:
            raise ValueError(f"LightFPN needs at least one input and one output level, got {in_channels}, {num_outs}")
        d_model = int(d_model)
        self.num_outs = num_outs
        self.lateral = nn.ModuleList(nn.Conv2d(c, d_model, 1) for c in in_channels)
        # Smoothing only for the outputs kept, so no layer is left without a gradient.
        self.smooth = nn.ModuleList(nn.Conv2d(d_model, d_model, 3, padding=1) for _ in in_channels[:num_outs])
        self.extra = nn.ModuleList(
            nn.Conv2d(d_model, d_model, 3, stride=2, padding=1) for _ in range(num_outs - len(in_channels)))
        for conv in self.modules():
            if isinstance(conv, nn.Conv2d):
                nn.init.xavier_uniform_(conv.weight)
                nn.init.zeros_(conv.bias)

    def forward(self, feats):
        if len(feats) != len(self.lateral):
            raise ValueError(f"LightFPN expects {len(self.lateral)} levels, got {len(feats)}")
        laterals = [conv(f) for conv, f in zip(self.lateral, feats)]
        for i in range(len(laterals) - 1, 0, -1):
            laterals[i - 1] = laterals[i - 1] + F.interpolate(laterals[i], size=laterals[i - 1].shape[-2:],
                                                              mode="nearest")
        outs = [conv(x) for conv, x in zip(self.smooth, laterals)]
        for i in range(1, len(outs)):
            outs[i] = outs[i] + F.adaptive_avg_pool2d(outs[i - 1], outs[i].shape[-2:])
        for conv in self.extra:
            outs.append(conv(outs[-1]))
        return outs
