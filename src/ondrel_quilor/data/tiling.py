"""Window cutting and window grids over images of any size."""

from __future__ import annotations

import numpy as np


def extract_chip(image, x0, y0, w, h, pad_value=114) -> np.ndarray:
    """The (h, w, ...) window of ``image`` at column ``x0``, row ``y0``.

    Pixels of the window that lie outside the image hold ``pad_value``; the
    window may be partly or wholly outside. The result is a new array of the
    image's dtype and trailing shape.
    """
    img = np.asarray(image)
    x0, y0, w, h = int(x0), int(y0), int(w), int(h)
    if w < 0 or h < 0:
        raise ValueError(f"window size must not be negative, got {w}x{h}")
    out = np.full((h, w) + img.shape[2:], pad_value, dtype=img.dtype)
    H, W = img.shape[:2]
    xa, xb = max(x0, 0), min(x0 + w, W)
    ya, yb = max(y0, 0), min(y0 + h, H)
    if xa < xb and ya < yb:
        out[ya - y0:yb - y0, xa - x0:xb - x0] = img[ya:yb, xa:xb]
    return out


def _starts(size: int, chip: int, stride: int) -> list[int]:
    if size <= 0:
        return []
    if size <= chip:
        return [0]
    starts = list(range(0, size - chip, stride))
    starts.append(size - chip)
    return starts


def make_grid(width, height, chip, overlap) -> list[tuple[int, int]]:
    """Window origins (x0, y0), row by row, covering a width x height image.

    Neighbouring windows share at least ``overlap`` pixels; the last column and
    row of windows end at the image edge. An image smaller than ``chip`` gets a
    single window at (0, 0); an empty image gets none.
    """
    width, height, chip, overlap = int(width), int(height), int(chip), int(overlap)
    if chip <= 0:
        raise ValueError(f"chip must be positive, got {chip}")
    if overlap < 0 or overlap >= chip:
        raise ValueError(f"overlap must lie in [0, chip), got {overlap} for chip {chip}")
    stride = chip - overlap
    xs = _starts(width, chip, stride)
    ys = _starts(height, chip, stride)
    return [(x, y) for y in ys for x in xs]
