from collections.abc import Iterable
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

from _typeshed import SupportsKeysAndGetItem
from torch import Tensor, nn
from typing_extensions import TypeAlias

from ondrel_quilor.labelspace import LabelSpace
from ondrel_quilor.models.backbone import ImageNormalizer, TimmBackbone
from ondrel_quilor.models.neck import LightFPN

__all__ = ["BASELINE_KEYS", "CENTER_PRIOR_BIAS", "DETR_ONLY_KEYS", "NEG_LOGIT", "QuilorCenterNet"]

BASELINE_KEYS: tuple[str, ...]
DETR_ONLY_KEYS: tuple[str, ...]
CENTER_PRIOR_BIAS: float
NEG_LOGIT: float

_IntLike: TypeAlias = str | bytes | SupportsInt | SupportsIndex
_FloatLike: TypeAlias = str | bytes | SupportsFloat | SupportsIndex

def _gn(channels: int, groups: _IntLike = 32) -> nn.GroupNorm: ...

class _Head(nn.Module):
    net: nn.Sequential
    out: nn.Conv2d
    def __init__(
        self, in_ch: int, mid: int, out_ch: int, bias_init: float = 0.0, out_std: float | None = None
    ) -> None: ...
    def forward(self, x: Tensor) -> Tensor: ...
    def __call__(self, x: Tensor) -> Tensor: ...

class QuilorCenterNet(nn.Module):
    labelspace: LabelSpace
    num_classes: int
    d_model: int
    p_max: int
    num_instances: int
    heatmap_sigma: float
    export_mode: bool
    n_points_table: Tensor
    valid_slot_mask: Tensor
    normalizer: ImageNormalizer
    backbone: TimmBackbone
    stride: int
    neck: LightFPN
    trunk: nn.Sequential
    center_head: _Head
    offset_head: _Head
    subpixel_head: _Head
    def __init__(
        self, labelspace: LabelSpace, cfg_model: SupportsKeysAndGetItem[str, Any] | Iterable[tuple[str, Any]]
    ) -> None: ...
    def num_params(self, trainable_only: object = False) -> int: ...
    def decode(
        self, center_logits: Tensor, offsets: Tensor, subpixel: Tensor, num_instances: _IntLike | None = None
    ) -> dict[str, Tensor]: ...
    def forward(self, images: Tensor, targets: object = None) -> dict[str, Tensor]: ...
    def __call__(self, images: Tensor, targets: object = None) -> dict[str, Tensor]: ...
    def param_groups(
        self,
        lr: _FloatLike,
        lr_backbone_mult: _FloatLike = 0.1,
        lr_offsets_mult: SupportsFloat | SupportsIndex = 0.1,
        weight_decay: _FloatLike = 0.0001,
    ) -> list[dict[str, Any]]: ...
