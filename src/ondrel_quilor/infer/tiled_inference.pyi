from collections.abc import Callable, Iterable
from pathlib import Path
from typing import Any

import numpy as np
import torch
from typing_extensions import TypeAlias

from ondrel_quilor.data.transforms import LineInst
from ondrel_quilor.infer.stitch import StitchParams
from ondrel_quilor.labelspace import LabelSpace

ModelFn: TypeAlias = Callable[[torch.Tensor], dict[str, Any]]

class ImageSource:
    width: int
    height: int
    geo: dict | None
    name: str
    def __init__(self, width: int, height: int, geo: dict | None = None, name: str = "") -> None: ...
    def window(self, x0: int, y0: int, w: int, h: int, pad_value: int = 114) -> np.ndarray: ...
    def full(self) -> np.ndarray: ...

class ArraySource(ImageSource):
    image: np.ndarray
    def __init__(self, image_rgb: np.ndarray, geo: dict | None = None, name: str = "") -> None: ...
    def window(self, x0: int, y0: int, w: int, h: int, pad_value: int = 114) -> np.ndarray: ...

class RasterSource(ImageSource):
    path: Path
    bands: tuple[int, ...]
    stretch: str
    def __init__(self, path: str | Path, bands: Iterable[int] = (1, 2, 3), stretch: str = "percentile") -> None: ...
    def window(self, x0: int, y0: int, w: int, h: int, pad_value: int = 114) -> np.ndarray: ...

def open_source(src: str | Path | np.ndarray, geo: dict | None = None) -> ImageSource: ...
def _to_tensor(chips: list[np.ndarray], device: torch.device) -> torch.Tensor: ...
def _run(model_fn: ModelFn, images: torch.Tensor, device: torch.device, amp: str) -> dict[str, Any]: ...
def predict_whole(
    source: ImageSource,
    model_fn: ModelFn,
    labelspace: LabelSpace,
    size_hw: tuple[int, int],
    eval_cfg: dict,
    device: torch.device,
    amp: str = "bf16",
    pad_value: int = 114,
) -> list[dict]: ...
def predict_tiled(
    source: ImageSource,
    model_fn: ModelFn,
    labelspace: LabelSpace,
    chip: int,
    overlap: int,
    eval_cfg: dict,
    device: torch.device,
    amp: str = "bf16",
    batch_size: int = 8,
    stitch_params: StitchParams | None = None,
    pad_value: int = 114,
    progress: Callable[[int, int], None] | None = None,
) -> list[dict]: ...
def preds_to_lines(preds: list[dict]) -> list[LineInst]: ...
