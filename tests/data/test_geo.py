import os
import re
import warnings

import numpy as np
import pytest
import rasterio
from rasterio.transform import from_origin

from ondrel_quilor.data.geo import read_raster_georef, read_raster_window


def write_tif(path, data, crs="EPSG:32633", transform=from_origin(500000.0, 4200000.0, 0.5, 0.5)):
    count, h, w = data.shape
    profile = dict(driver="GTiff", width=w, height=h, count=count, dtype=data.dtype.name)
    if crs is not None:
        profile.update(crs=crs, transform=transform)
    with rasterio.open(path, "w", **profile) as ds:
        ds.write(data)
    return path


@pytest.fixture
def rgb_tif(tmp_path):
    data = np.arange(3 * 20 * 30, dtype=np.uint32).reshape(3, 20, 30) % 251
    return write_tif(tmp_path / "rgb.tif", data.astype(np.uint8)), data.astype(np.uint8)


def test_georef_of_three_band_raster(rgb_tif):
    path, _ = rgb_tif
    geo, w, h, count, dtype = read_raster_georef(path)
    assert (w, h, count, dtype) == (30, 20, 3, "uint8")
    js = geo.to_json()
    assert "32633" in js["crs"]
    assert js["transform"] == [0.5, 0.0, 500000.0, 0.0, -0.5, 4200000.0]


@pytest.mark.filterwarnings("ignore::rasterio.errors.NotGeoreferencedWarning")
def test_raster_without_georef_gives_none(tmp_path):
    path = write_tif(tmp_path / "plain.tif", np.zeros((1, 4, 4), np.uint8), crs=None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        geo, w, h, count, _ = read_raster_georef(path)
        read_raster_window(path, 0, 0, 2, 2, bands=(1,))
    assert geo is None and (w, h, count) == (4, 4, 1)


@pytest.mark.parametrize("x0, y0, w, h", [(0, 0, 30, 20), (5, 3, 8, 6), (-4, -2, 10, 10), (25, 15, 10, 10), (40, 0, 5, 5)])
def test_window_reads_rgb_with_padding(rgb_tif, x0, y0, w, h):
    path, data = rgb_tif
    out = read_raster_window(path, x0, y0, w, h, bands=(1, 2, 3), stretch="percentile", pad_value=7)
    assert out.shape == (h, w, 3) and out.dtype == np.uint8
    ref = np.full((h, w, 3), 7, np.uint8)
    img = np.transpose(data, (1, 2, 0))
    xa, ya = max(x0, 0), max(y0, 0)
    xb, yb = min(x0 + w, 30), min(y0 + h, 20)
    if xa < xb and ya < yb:
        ref[ya - y0:yb - y0, xa - x0:xb - x0] = img[ya:yb, xa:xb]
    np.testing.assert_array_equal(out, ref)


def test_band_order_and_single_band_grey(rgb_tif):
    path, data = rgb_tif
    swapped = read_raster_window(path, 0, 0, 30, 20, bands=(3, 2, 1), stretch="none")
    np.testing.assert_array_equal(swapped[..., 0], data[2])
    grey = read_raster_window(path, 0, 0, 30, 20, bands=(2,), stretch="none")
    for c in range(3):
        np.testing.assert_array_equal(grey[..., c], data[1])


@pytest.mark.parametrize(
    "stretch, expected",
    [("minmax", [0, 85, 170, 255]), ("none", [100, 255, 255, 255]), ("percentile", None)],
)
def test_stretch_modes_on_16_bit(tmp_path, stretch, expected):
    vals = np.array([[100, 400, 700, 1000]], dtype=np.uint16)
    path = write_tif(tmp_path / "u16.tif", vals[None])
    out = read_raster_window(path, 0, 0, 4, 1, bands=(1,), stretch=stretch)[0, :, 0]
    if expected is None:  # 2nd..98th percentile: ends saturate, order kept
        assert out[0] == 0 and out[-1] == 255 and np.all(np.diff(out.astype(int)) > 0)
    else:
        np.testing.assert_array_equal(out, expected)


def test_unknown_stretch_is_rejected(rgb_tif):
    with pytest.raises(ValueError, match=re.escape("stretch must be one of ['percentile', 'minmax', 'none'], got 'gamma'")):
        read_raster_window(rgb_tif[0], 0, 0, 4, 4, stretch="gamma")


def test_file_is_closed_after_each_call(rgb_tif):
    before = len(os.listdir("/proc/self/fd"))
    read_raster_georef(rgb_tif[0])
    read_raster_window(rgb_tif[0], 0, 0, 8, 8)
    assert len(os.listdir("/proc/self/fd")) == before


def test_missing_raster_raises(tmp_path):
    with pytest.raises(rasterio.errors.RasterioIOError):
        read_raster_georef(tmp_path / "nope.tif")


def write_holed_tif(path, dtype, nodata, hole):
    """One band, 3 x 4: a first row of values, two rows of `hole`."""
    data = np.full((1, 3, 4), hole, dtype=dtype)
    data[0, 0] = [100, 400, 700, 1000]
    with rasterio.open(path, "w", driver="GTiff", width=4, height=3, count=1, dtype=dtype, nodata=nodata,
                       crs="EPSG:32633", transform=from_origin(500000.0, 4200000.0, 1, 1)) as ds:
        ds.write(data)
    return path


def stretched(values, stretch):
    v = np.asarray(values, np.float64)
    if stretch == "none":
        return np.clip(v, 0, 255).astype(np.uint8)
    lo, hi = np.percentile(v, [2.0, 98.0]) if stretch == "percentile" else (v.min(), v.max())
    return np.clip((v - lo) * (255.0 / (hi - lo)), 0, 255).astype(np.uint8)


@pytest.mark.parametrize("stretch", ["percentile", "minmax", "none"])
@pytest.mark.parametrize(
    "dtype, nodata, hole",
    [("float32", float("nan"), float("nan")), ("float32", None, float("nan")), ("float32", -9999.0, -9999.0),
     ("uint16", 65535, 65535), ("float64", None, float("inf"))],
)
def test_no_data_is_left_out_of_the_stretch(tmp_path, capfd, dtype, nodata, hole, stretch):
    path = write_holed_tif(tmp_path / "holed.tif", dtype, nodata, hole)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = read_raster_window(path, 0, 0, 4, 3, bands=(1,), stretch=stretch)
        empty = read_raster_window(path, -1, 1, 6, 2, bands=(1,), stretch=stretch, pad_value=9)
    np.testing.assert_array_equal(out[0, :, 0], stretched([100, 400, 700, 1000], stretch))
    assert not out[1:].any() and (out[..., 0] == out[..., 2]).all()
    assert not empty[:, 1:5].any() and (empty[:, [0, 5]] == 9).all()
    assert capfd.readouterr() == ("", "")
