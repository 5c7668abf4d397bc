"""A light feature pyramid over a backbone's feature maps."""

from __future__ import annotations

from typing import List, Sequence

import torch
import torch.nn.functional as F
from torch import nn

__all__ = ["LightFPN"]


class LightFPN(nn.Module):
    """Lateral 1x1 projections, a top-down pathway and 3x3 smoothing.

    Takes the backbone's maps finest first (channels ``in_channels``) and
    returns ``num_outs`` maps of ``d_model`` channels, finest first.  With
    ``num_outs`` below the number of inputs the coarsest outputs are dropped;
    above it, extra levels come from stride-2 3x3 convolutions on the coarsest
    output.
    """

    def __init__(self, in_channels: Sequence[int], d_model: int, num_outs: int | None = None):
        super().__init__()
        in_channels = [int(c) for c in in_channels]
        d_model = int(d_model)
        num_outs = len(in_channels) if num_outs is None else int(num_outs)
        if not in_channels:
            raise ValueError("LightFPN needs at least one input level")
        if num_outs < 1:
            raise ValueError(f"num_outs must be >= 1, got {num_outs}")
        self.in_channels = in_channels
        self.d_model = d_model
        self.num_outs = num_outs
        self.lateral = nn.ModuleList(nn.Conv2d(c, d_model, 1) for c in in_channels)
        n_smooth = min(num_outs, len(in_channels))
        self.smooth = nn.ModuleList(nn.Conv2d(d_model, d_model, 3, padding=1) for _ in range(n_smooth))
        self.extra = nn.ModuleList(
            nn.Conv2d(d_model, d_model, 3, stride=2, padding=1) for _ in range(num_outs - n_smooth))
        for conv in self.modules():
            if isinstance(conv, nn.Conv2d):
                nn.init.kaiming_uniform_(conv.weight, a=1)
                if conv.bias is not None:
                    nn.init.zeros_(conv.bias)

    def forward(self, feats: Sequence[torch.Tensor]) -> List[torch.Tensor]:
        if len(feats) != len(self.lateral):
            raise ValueError(f"LightFPN expects {len(self.lateral)} feature maps, got {len(feats)}")
        laterals = [conv(f) for conv, f in zip(self.lateral, feats)]
        for i in range(len(laterals) - 1, 0, -1):
            laterals[i - 1] = laterals[i - 1] + F.interpolate(
                laterals[i], size=laterals[i - 1].shape[-2:], mode="nearest")
        outs = [conv(x) for conv, x in zip(self.smooth, laterals)]
        for conv in self.extra:
            outs.append(conv(outs[-1]))
        return outs
