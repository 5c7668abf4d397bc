from typing import Any

import torch
from torch import Tensor, nn

class DNQueryGenerator(nn.Module):
    num_classes: int
    p_max: int
    d_model: int
    label_noise: float
    point_noise: float
    neg_scale: float
    max_instances: int
    max_groups: int
    label_embed: nn.Embedding
    dn_indicator: nn.Embedding
    def __init__(
        self,
        num_classes: int,
        p_max: int,
        d_model: int,
        label_noise: float = 0.2,
        point_noise: float = 0.03,
        neg_scale: float = 2.0,
        max_instances: int = 40,
        max_groups: int = 5,
    ) -> None: ...
    def num_groups_for(self, max_gt: int) -> int: ...
    def forward(
        self, targets: dict[str, Tensor], batch_size: int, pt_content: Tensor, pt_pos: Tensor
    ) -> tuple[Tensor, Tensor, Tensor, dict[str, Any]] | None: ...

def build_dn_attn_mask(
    n_match: int, n_dn: int, groups: int, dn_per_group: int, device: torch.device | str = "cpu"
) -> Tensor: ...
