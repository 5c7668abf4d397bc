from collections.abc import Iterable, Mapping
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

from _typeshed import SupportsKeysAndGetItem
from torch import Tensor, nn
from typing_extensions import TypeAlias

from ondrel_quilor.labelspace import LabelSpace

__all__ = [
    "DEFAULT_WEIGHTS",
    "CenterNetPolylineLoss",
    "arclength_midpoints",
    "build_dense_targets",
    "centernet_focal_loss",
    "gaussian_radius",
]

DEFAULT_WEIGHTS: dict[str, float]
_CFG_KEY: dict[str, str]
EPS: float

_IntLike: TypeAlias = str | bytes | SupportsInt | SupportsIndex
_FloatLike: TypeAlias = str | bytes | SupportsFloat | SupportsIndex
_Number: TypeAlias = SupportsFloat | SupportsIndex

def arclength_midpoints(points: Tensor, valid: Tensor, scale_xy: Tensor | None = None) -> Tensor: ...
def gaussian_radius(height: Tensor, width: Tensor, min_overlap: _Number = 0.7) -> Tensor: ...
def build_dense_targets(
    points: Tensor,
    valid: Tensor,
    labels: Tensor,
    batch_index: Tensor,
    batch_size: _IntLike,
    num_classes: _IntLike,
    hc: _IntLike,
    wc: _IntLike,
    min_overlap: _Number = 0.7,
    min_radius: _IntLike = 1,
) -> dict[str, Tensor]: ...
def centernet_focal_loss(
    logits: Tensor,
    gt: Tensor,
    alpha: _Number | Tensor = 2.0,
    beta: _Number | Tensor = 4.0,
    num_pos: _FloatLike | None = None,
) -> Tensor: ...

class CenterNetPolylineLoss(nn.Module):
    num_classes: int
    p_max: int
    focal_alpha: float
    focal_beta: float
    min_overlap: float
    min_radius: int
    weights: dict[str, float]
    def __init__(
        self,
        labelspace: LabelSpace,
        cfg_loss: SupportsKeysAndGetItem[str, Any] | Iterable[tuple[str, Any]] | None = None,
        focal_alpha: _FloatLike = 2.0,
        focal_beta: _FloatLike = 4.0,
        min_overlap: _FloatLike = 0.7,
        min_radius: _IntLike = 1,
    ) -> None: ...
    def forward(self, outputs: Mapping[str, Tensor], targets: Mapping[str, Tensor]) -> dict[str, Tensor]: ...
    def __call__(self, outputs: Mapping[str, Tensor], targets: Mapping[str, Tensor]) -> dict[str, Tensor]: ...
