"""Samples, line instances and the letterbox transform."""

from __future__ import annotations

from dataclasses import dataclass, field

import numpy as np

from ondrel_quilor.geometry import as_points, transform_points


@dataclass
class LineInst:
    """One polyline: (N, 2) float64 pixel points, its class id, score and cut ends."""

    points: np.ndarray
    category_id: int
    score: float = 1.0
    cut_ends: tuple = (False, False)

    def __post_init__(self):
        self.points = as_points(self.points)
        self.category_id = int(self.category_id)
        self.score = float(self.score)
        self.cut_ends = tuple(bool(c) for c in self.cut_ends)


@dataclass
class Sample:
    """An (H, W, 3) uint8 RGB image with its lines.

    ``width`` and ``height`` are the frame size and ``M_src`` the 3x3 affine
    from source-image pixels to this frame (identity until a transform sets it).
    """

    image: np.ndarray
    lines: list = field(default_factory=list)
    width: int = 0
    height: int = 0
    M_src: np.ndarray = field(default_factory=lambda: np.eye(3, dtype=np.float64))

    def __post_init__(self):
        if not self.width and not self.height and self.image is not None:
            self.height, self.width = (int(s) for s in np.shape(self.image)[:2])


class Letterbox:
    """Scale an image to fit ``size_hw`` keeping its aspect ratio, pad the rest.

    The scaled image sits at the top-left corner; the padding holds
    ``pad_value``. The result's ``M_src`` maps source pixels to the frame.
    """

    def __init__(self, size_hw, pad_value=114):
        self.size_hw = (int(size_hw[0]), int(size_hw[1]))
        self.pad_value = pad_value

    def __call__(self, sample: Sample, rng=None) -> Sample:
        img = np.asarray(sample.image)
        H, W = self.size_hw
        h, w = img.shape[:2]
        if h <= 0 or w <= 0:
            raise ValueError(f"cannot letterbox an empty image of size {w}x{h}")
        scale = min(H / h, W / w)
        nw, nh = max(1, min(W, round(w * scale))), max(1, min(H, round(h * scale)))
        if (nw, nh) != (w, h):
            import cv2  # type: ignore[import]

            interp = cv2.INTER_AREA if scale < 1 else cv2.INTER_LINEAR
            img = cv2.resize(np.ascontiguousarray(img), (nw, nh), interpolation=interp)
        out = np.full((H, W) + img.shape[2:], self.pad_value, dtype=img.dtype)
        out[:nh, :nw] = img
        m = np.diag([nw / w, nh / h, 1.0])
        lines = [LineInst(transform_points(li.points, m), li.category_id, li.score, li.cut_ends)
                 for li in sample.lines]
        return Sample(image=out, lines=lines, width=W, height=H, M_src=m @ sample.M_src)
