from collections.abc import Callable, Iterable, Mapping, Sequence
from pathlib import Path
from typing import Any, SupportsFloat, SupportsIndex, SupportsInt

import numpy as np
import torch
from _typeshed import StrPath
from numpy.typing import ArrayLike
from typing_extensions import TypeAlias

from ondrel_quilor.data.transforms import LineInst
from ondrel_quilor.infer.stitch import StitchParams
from ondrel_quilor.labelspace import LabelSpace

ModelFn: TypeAlias = Callable[[torch.Tensor], dict[str, Any]]
_IntLike: TypeAlias = str | bytes | SupportsInt | SupportsIndex
_Number: TypeAlias = SupportsFloat | SupportsIndex

class ImageSource:
    width: int
    height: int
    geo: dict | None
    name: str
    def __init__(self, width: _IntLike, height: _IntLike, geo: dict | None = None, name: str = "") -> None: ...
    def window(self, x0: int, y0: int, w: int, h: int, pad_value: int = 114) -> np.ndarray: ...
    def full(self) -> np.ndarray: ...

class ArraySource(ImageSource):
    image: np.ndarray
    def __init__(self, image_rgb: ArrayLike, geo: dict | None = None, name: str = "") -> None: ...
    def window(
        self, x0: _IntLike, y0: _IntLike, w: _IntLike, h: _IntLike, pad_value: _Number = 114
    ) -> np.ndarray: ...

class RasterSource(ImageSource):
    path: Path
    bands: tuple[int, ...]
    stretch: str
    def __init__(
        self, path: StrPath, bands: Iterable[SupportsIndex] = (1, 2, 3), stretch: str = "percentile"
    ) -> None: ...
    def window(
        self, x0: _IntLike, y0: _IntLike, w: _IntLike, h: _IntLike, pad_value: _Number = 114
    ) -> np.ndarray: ...

def open_source(src: StrPath | np.ndarray, geo: dict | None = None) -> ImageSource: ...
def _to_tensor(chips: Sequence[ArrayLike], device: torch.device | str) -> torch.Tensor: ...
def _run(model_fn: ModelFn, images: torch.Tensor, device: torch.device, amp: str) -> dict[str, Any]: ...
def predict_whole(
    source: ImageSource,
    model_fn: ModelFn,
    labelspace: LabelSpace,
    size_hw: tuple[_IntLike, _IntLike],
    eval_cfg: Mapping[str, Any],
    device: torch.device,
    amp: str = "bf16",
    pad_value: _Number = 114,
) -> list[dict]: ...
def predict_tiled(
    source: ImageSource,
    model_fn: ModelFn,
    labelspace: LabelSpace,
    chip: SupportsIndex,
    overlap: _IntLike,
    eval_cfg: Mapping[str, Any],
    device: torch.device,
    amp: str = "bf16",
    batch_size: SupportsIndex = 8,
    stitch_params: StitchParams | None = None,
    pad_value: _Number = 114,
    progress: Callable[[int, int], object] | None = None,
) -> list[dict]: ...
def preds_to_lines(preds: Iterable[Mapping[str, Any]]) -> list[LineInst]: ...
