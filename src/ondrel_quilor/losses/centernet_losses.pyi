from typing import Any

from torch import Tensor, nn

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

def arclength_midpoints(points: Tensor, valid: Tensor, scale_xy: Tensor | None = None) -> Tensor: ...
def gaussian_radius(height: Tensor, width: Tensor, min_overlap: float = 0.7) -> Tensor: ...
def build_dense_targets(
    points: Tensor,
    valid: Tensor,
    labels: Tensor,
    batch_index: Tensor,
    batch_size: int,
    num_classes: int,
    hc: int,
    wc: int,
    min_overlap: float = 0.7,
    min_radius: int = 1,
) -> dict[str, Tensor]: ...
def centernet_focal_loss(
    logits: Tensor, gt: Tensor, alpha: float = 2.0, beta: float = 4.0, num_pos: float | Tensor | None = None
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
        cfg_loss: dict[str, Any] | None = None,
        focal_alpha: float = 2.0,
        focal_beta: float = 4.0,
        min_overlap: float = 0.7,
        min_radius: int = 1,
    ) -> None: ...
    def forward(self, outputs: dict[str, Tensor], targets: dict[str, Tensor]) -> dict[str, Tensor]: ...
