from collections.abc import Mapping
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

import torch
from torch import Tensor, nn
from typing_extensions import TypeAlias

_IntLike: TypeAlias = str | bytes | SupportsInt | SupportsIndex
_FloatLike: TypeAlias = str | bytes | SupportsFloat | SupportsIndex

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
        num_classes: SupportsIndex,
        p_max: _IntLike,
        d_model: SupportsIndex,
        label_noise: _FloatLike = 0.2,
        point_noise: _FloatLike = 0.03,
        neg_scale: _FloatLike = 2.0,
        max_instances: _IntLike = 40,
        max_groups: _IntLike = 5,
    ) -> None: ...
    def num_groups_for(self, max_gt: _IntLike) -> int: ...
    def forward(
        self, targets: Mapping[str, Tensor], batch_size: object, pt_content: Tensor, pt_pos: Tensor
    ) -> tuple[Tensor, Tensor, Tensor, dict[str, Any]] | None: ...
    def __call__(
        self, targets: Mapping[str, Tensor], batch_size: object, pt_content: Tensor, pt_pos: Tensor
    ) -> tuple[Tensor, Tensor, Tensor, dict[str, Any]] | None: ...

def build_dn_attn_mask(
    n_match: SupportsIndex,
    n_dn: SupportsIndex,
    groups: SupportsIndex,
    dn_per_group: SupportsIndex,
    device: torch.device | str | int = "cpu",
) -> Tensor: ...
