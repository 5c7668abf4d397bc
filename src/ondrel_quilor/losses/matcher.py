"""Helpers for direction-free matching of padded vertex paths."""

from __future__ import annotations

import torch


def reverse_padded_points(points: torch.Tensor, valid: torch.Tensor) -> torch.Tensor:
    """Reverse the valid prefix of every padded path.

    ``points`` is (..., P, 2), ``valid`` (..., P) with the valid vertices forming
    a prefix. Slot i of a path with n valid vertices takes vertex n - 1 - i; the
    slots past n keep repeating the (new) last vertex, i.e. the original first.
    """
    if points.shape[:-1] != valid.shape or points.shape[-1] != 2:
        raise ValueError(
            f"points must be (..., P, 2) and valid (..., P), got {tuple(points.shape)} and {tuple(valid.shape)}"
        )
    p = points.shape[-2]
    if p == 0:
        return points.clone()
    n = valid.sum(-1, keepdim=True, dtype=torch.int64)  # (..., 1)
    slots = torch.arange(p, device=points.device)
    idx = torch.where(n > 0, (n - 1 - slots).clamp(min=0), slots)
    return torch.gather(points, -2, idx.unsqueeze(-1).expand(*idx.shape, 2))
