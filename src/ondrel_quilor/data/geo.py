"""Raster access: size, georeference and windows read straight from the file."""

from __future__ import annotations

import warnings

import numpy as np
import rasterio  # type: ignore[import]
from rasterio.errors import NotGeoreferencedWarning  # type: ignore[import]
from rasterio.windows import Window  # type: ignore[import]

STRETCH_MODES = ("percentile", "minmax", "none")


def _open(path):
    """The raster opened for reading; a missing georeference is no warning here."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", NotGeoreferencedWarning)
        return rasterio.open(path)


class GeoRef:
    """The CRS (as text) and the pixel-to-map affine of a raster."""

    def __init__(self, crs, transform):
        self.crs = crs
        self.transform = tuple(float(v) for v in transform)

    def to_json(self) -> dict:
        return {"crs": self.crs, "transform": list(self.transform)}

    def __repr__(self):
        return f"GeoRef(crs={self.crs!r}, transform={self.transform!r})"


def read_raster_georef(path):
    """(georef or None, width, height, band count, dtype) of a raster file."""
    with _open(path) as ds:
        crs = ds.crs.to_string() if ds.crs is not None else None
        affine = ds.transform
        has_transform = not affine.is_identity
        georef = GeoRef(crs, affine[:6]) if (crs is not None or has_transform) else None
        return georef, ds.width, ds.height, ds.count, ds.dtypes[0]


def _no_data(data: np.ndarray, nodata) -> np.ndarray:
    """Where (bands, h, w) holds no data: NaN or infinite, or its band's nodata value."""
    invalid = ~np.isfinite(data) if data.dtype.kind == "f" else np.zeros(data.shape, dtype=bool)
    for band, values, value in zip(invalid, data, nodata):
        if value is not None and not np.isnan(value):
            band |= values == value
    return invalid


def _stretch(data: np.ndarray, stretch: str, nodata=()) -> np.ndarray:
    """(bands, h, w) raster values to uint8, band by band.

    Pixels without data (NaN, infinite, or the band's value in ``nodata``)
    become 0 and take no part in a band's bounds.
    """
    if stretch not in STRETCH_MODES:
        raise ValueError(f"stretch must be one of {list(STRETCH_MODES)}, got {stretch!r}")
    if data.size == 0:
        return data.astype(np.uint8)
    invalid = _no_data(data, nodata)
    if stretch == "none" or (stretch == "percentile" and data.dtype == np.uint8):
        return np.clip(np.where(invalid, 0, data), 0, 255).astype(np.uint8)
    flat = data.reshape(data.shape[0], -1).astype(np.float64)
    if not invalid.any():
        return _scaled(flat, stretch).reshape(data.shape)
    out = np.zeros(flat.shape, dtype=np.uint8)
    for band, ok, row in zip(flat, ~invalid.reshape(flat.shape), out):
        if ok.any():
            row[ok] = _scaled(band[ok][None], stretch)[0]
    return out.reshape(data.shape)


def _scaled(rows: np.ndarray, stretch: str) -> np.ndarray:
    """Each row of float64 values mapped from its own bounds to 0..255."""
    if stretch == "percentile":
        lo, hi = np.percentile(rows, [2.0, 98.0], axis=1)
    else:
        lo, hi = rows.min(axis=1), rows.max(axis=1)
    scale = np.where(hi > lo, 255.0 / np.maximum(hi - lo, 1e-12), 0.0)
    return np.clip((rows - lo[:, None]) * scale[:, None], 0, 255).astype(np.uint8)


def read_raster_window(path, x0, y0, w, h, bands=(1, 2, 3), stretch="percentile",
                       pad_value=114) -> np.ndarray:
    """The (h, w, 3) uint8 RGB window (x0, y0, w, h) of a raster.

    Only the part of the window inside the raster is read; the rest holds
    ``pad_value``. Three or more bands give R, G, B from the first three
    requested; fewer give the first requested band as grey. ``stretch``:
    "percentile" maps each band's 2nd..98th percentile of the window to 0..255
    (uint8 bands are kept as they are), "minmax" its minimum..maximum, "none"
    clips the values to 0..255. Pixels without data (NaN, infinite, or the
    band's declared nodata value) are 0 and are left out of the bounds; a band
    without any valid pixel in the window is all 0.
    """
    x0, y0, w, h = int(x0), int(y0), int(w), int(h)
    bands = [int(b) for b in bands]
    if not bands:
        raise ValueError("bands must name at least one band")
    with _open(path) as ds:
        xa, xb = max(x0, 0), min(x0 + w, ds.width)
        ya, yb = max(y0, 0), min(y0 + h, ds.height)
        if xa >= xb or ya >= yb:
            return np.full((h, w, 3), pad_value, dtype=np.uint8)
        rgb = bands[:3] if len(bands) >= 3 else bands[:1]
        data = ds.read(rgb, window=Window(xa, ya, xb - xa, yb - ya))
        nodata = [ds.nodatavals[b - 1] for b in rgb]
    pix = np.transpose(_stretch(data, stretch, nodata), (1, 2, 0))
    if pix.shape[2] == 1:
        pix = np.repeat(pix, 3, axis=2)
    if (xa, ya, xb, yb) == (x0, y0, x0 + w, y0 + h):
        return np.ascontiguousarray(pix)
    out = np.full((h, w, 3), pad_value, dtype=np.uint8)
    out[ya - y0:yb - y0, xa - x0:xb - x0] = pix
    return out
