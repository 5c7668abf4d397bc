import os
import re
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest
import rasterio
from rasterio.transform import from_origin

import ondrel_quilor.data.geo as geo_mod
from ondrel_quilor.data.tiling import extract_chip
from ondrel_quilor.infer import tiled_inference as ti


def write_tif(path, count, h=24, w=40, georef=True):
    data = (np.arange(count * h * w).reshape(count, h, w) * 7 % 256).astype(np.uint8)
    profile = dict(driver="GTiff", width=w, height=h, count=count, dtype="uint8")
    if georef:
        profile.update(crs="EPSG:4326", transform=from_origin(10.0, 50.0, 0.001, 0.001))
    with rasterio.open(path, "w", **profile) as ds:
        ds.write(data)
    return data


def open_fds():
    return len(os.listdir("/proc/self/fd"))


# ---------------------------------------------------------------- ImageSource

def test_image_source_converts_size_and_keeps_geo():
    g = {"crs": "x"}
    src = ti.ImageSource(64.9, "48", g, "a.png")
    assert (src.width, src.height, src.name) == (64, 48, "a.png") and src.geo is g
    assert type(src.width) is int
    assert list(vars(src)) == ["width", "height", "geo", "name"]
    assert vars(ti.ImageSource(width=3, height=4)) == {"width": 3, "height": 4, "geo": None, "name": ""}


@pytest.mark.parametrize("call", [lambda s: s.window(0, 0, 8, 8), lambda s: s.full()])
def test_base_window_is_abstract(call):
    with pytest.raises(NotImplementedError) as info:
        call(ti.ImageSource(8, 8))
    assert info.value.args == ()


def test_full_goes_through_the_objects_own_window():
    calls = []

    class Probe(ti.ImageSource):
        def window(self, x0, y0, w, h, pad_value=99):
            calls.append((x0, y0, w, h, pad_value))
            return "pixels"

    assert Probe(5, 3).full() == "pixels" and calls == [(0, 0, 5, 3, 99)]


@pytest.mark.parametrize("width, height, kind", [(None, 2, TypeError), ("x", 2, ValueError)])
def test_image_source_conversion_errors(width, height, kind):
    with pytest.raises(kind):
        ti.ImageSource(width, height)


# ---------------------------------------------------------------- ArraySource

@pytest.mark.parametrize(
    "make, shape, expected_pixel",
    [
        (lambda: np.full((480, 640), 9, np.uint8), (480, 640, 3), [9, 9, 9]),
        (lambda: np.dstack([np.full((4, 5), v, np.uint8) for v in (1, 2, 3, 4)]), (4, 5, 3), [1, 2, 3]),
        (lambda: np.full((4, 5, 1), 6, np.uint8), (4, 5, 1), [6]),
        (lambda: np.full((4, 10, 3), 8, np.uint8)[:, ::2], (4, 5, 3), [8, 8, 8]),
        (lambda: [[[1, 2, 3]] * 5] * 4, (4, 5, 3), [1, 2, 3]),
    ],
)
def test_array_source_shapes(make, shape, expected_pixel):
    src = ti.ArraySource(make())
    assert src.image.shape == shape and src.image.dtype == np.uint8 and src.image.flags.c_contiguous
    assert (src.width, src.height, src.geo, src.name) == (shape[1], shape[0], None, "")
    assert src.image[0, 0].tolist() == expected_pixel
    assert list(vars(src)) == ["image", "width", "height", "geo", "name"]


@pytest.mark.parametrize(
    "values, dtype, stored",
    [([-3.5, 0.5, 12.9, 300.0], np.float64, [0, 0, 12, 255]),
     ([0.0, 0.4, 0.99, 1.0], np.float32, [0, 0, 0, 1]),
     ([-5, 300, 7, 255], np.int16, [0, 255, 7, 255])],
)
def test_array_source_clamps_without_rescaling(values, dtype, stored):
    img = np.repeat(np.asarray(values, dtype)[None, :, None], 3, axis=2)
    assert ti.ArraySource(img).image[0, :, 0].tolist() == stored


def test_array_source_shares_a_ready_buffer_and_copies_otherwise():
    img = np.zeros((6, 8, 3), np.uint8)
    src = ti.ArraySource(image_rgb=img, geo={"g": 1}, name="n")
    assert (src.geo, src.name) == ({"g": 1}, "n")
    assert np.shares_memory(src.image, img)
    img[2, 3] = 200
    assert src.window(3, 2, 1, 1).tolist() == [[[200, 200, 200]]]
    rgba = np.zeros((6, 8, 4), np.uint8)
    assert not np.shares_memory(ti.ArraySource(rgba).image, rgba)


def test_array_source_windows_and_full_use_extract_chip(monkeypatch):
    img = np.arange(4 * 6 * 3, dtype=np.uint8).reshape(4, 6, 3)
    src = ti.ArraySource(img)
    np.testing.assert_array_equal(src.full(), extract_chip(img, 0, 0, 6, 4, 114))
    np.testing.assert_array_equal(src.window(-2, 1, 5, 5, pad_value=3), extract_chip(img, -2, 1, 5, 5, 3))
    calls = []
    monkeypatch.setattr(ti, "extract_chip", lambda *a: calls.append(a) or "chip")
    assert src.window(x0=1, y0=2, w=3, h=4) == "chip"
    assert calls == [(src.image, 1, 2, 3, 4, 114)]


@pytest.mark.parametrize("value, kind", [(np.zeros(5, np.uint8), IndexError), (np.uint8(3), IndexError)])
def test_array_source_rejects_too_few_dimensions(value, kind):
    with pytest.raises(kind):
        ti.ArraySource(value)


# ---------------------------------------------------------------- RasterSource

@pytest.mark.parametrize(
    "count, bands, kept",
    [(1, (1, 2, 3), (1,)), (3, (4, 5), (1,)), (3, (3, 3, 1), (3, 3, 1)), (3, (0, 2), (0, 2)), (3, [2, 1], (2, 1))],
)
def test_raster_source_band_filtering(tmp_path, count, bands, kept):
    path = tmp_path / "scene.tif"
    write_tif(path, count)
    assert ti.RasterSource(path=str(path), bands=bands).bands == kept


def test_raster_source_reads_windows_from_the_file(tmp_path):
    path = tmp_path / "tiles" / "scene.tif"
    path.parent.mkdir()
    data = write_tif(path, 3)
    before = open_fds()
    src = ti.RasterSource(path)
    assert list(vars(src)) == ["path", "bands", "stretch", "width", "height", "geo", "name"]
    assert isinstance(src.path, Path) and src.bands == (1, 2, 3) and src.stretch == "percentile"
    assert (src.width, src.height, src.name) == (40, 24, "scene.tif")
    assert src.geo == geo_mod.read_raster_georef(path)[0].to_json() and "4326" in src.geo["crs"]
    win = src.window(30, 20, 16, 8, pad_value=1)
    assert win.shape == (8, 16, 3)
    np.testing.assert_array_equal(win[:4, :10], np.transpose(data, (1, 2, 0))[20:, 30:])
    assert np.all(win[4:] == 1) and np.all(win[:, 10:] == 1)
    np.testing.assert_array_equal(src.full(), np.transpose(data, (1, 2, 0)))
    assert open_fds() == before  # nothing kept open


@pytest.mark.filterwarnings("ignore::rasterio.errors.NotGeoreferencedWarning")
def test_raster_source_window_call_shape(tmp_path, monkeypatch):
    path = tmp_path / "one.tif"
    write_tif(path, 1, georef=False)
    src = ti.RasterSource(path, bands=(1,), stretch="minmax")
    assert src.geo is None
    calls = []
    monkeypatch.setattr(geo_mod, "read_raster_window", lambda *a, **k: calls.append((a, list(k.items()))) or "win")
    assert src.window(1, 2, 3, 4) == "win"
    assert calls == [((src.path, 1, 2, 3, 4), [("bands", (1,)), ("stretch", "minmax"), ("pad_value", 114)])]


@pytest.mark.parametrize(
    "result, kind, message",
    [((None, 4, 4, 3), ValueError, "not enough values to unpack (expected 5, got 4)"),
     ((None, 4, 4, 3, "u1", 0), ValueError, "too many values to unpack (expected 5)"),
     (7, TypeError, "cannot unpack non-iterable int object")],
)
def test_raster_georef_must_unpack_into_five(monkeypatch, result, kind, message):
    monkeypatch.setattr(geo_mod, "read_raster_georef", lambda p: result)
    with pytest.raises(kind, match=re.escape(message)):
        ti.RasterSource("x.tif")


@pytest.mark.parametrize("name", ["read_raster_georef", "read_raster_window"])
def test_missing_geo_function_is_an_import_error(tmp_path, monkeypatch, name):
    path = tmp_path / "a.tif"
    write_tif(path, 3)
    src = ti.RasterSource(path)
    monkeypatch.delattr(geo_mod, name)
    with pytest.raises(ImportError, match=re.escape(f"cannot import name '{name}' from 'ondrel_quilor.data.geo'")):
        ti.RasterSource(path) if name == "read_raster_georef" else src.window(0, 0, 2, 2)


def test_missing_raster_file_error_passes_through(tmp_path):
    with pytest.raises(rasterio.errors.RasterioIOError):
        ti.RasterSource(tmp_path / "absent.tif")


# ---------------------------------------------------------------- open_source

@pytest.mark.parametrize("name", ["scene.TIF", "scene.Tiff", "scene.VRT", "scene.jp2", "scene.tif"])
def test_open_source_raster_suffixes(monkeypatch, name):
    monkeypatch.setattr(geo_mod, "read_raster_georef", lambda p: (None, 10, 20, 3, "uint8"))
    src = ti.open_source(Path("/data") / name, geo={"ignored": True})
    assert type(src) is ti.RasterSource and src.geo is None and src.name == name


@pytest.mark.parametrize("name", ["photo.png", "archive.tif.png", "README"])
def test_open_source_image_files_go_to_opencv(tmp_path, name):
    bgr = np.zeros((5, 7, 3), np.uint8)
    bgr[..., 0], bgr[..., 2] = 10, 200  # blue 10, red 200
    path = tmp_path / name
    ok, buf = cv2.imencode(".png", bgr)
    path.write_bytes(buf.tobytes())
    g = {"crs": None}
    src = ti.open_source(str(path), geo=g)
    assert type(src) is ti.ArraySource and src.name == name and src.geo is g
    assert src.image[0, 0].tolist() == [200, 0, 10]


def test_open_source_array_and_errors(tmp_path):
    arr = np.zeros((3, 4, 3), np.uint8)
    g = {"g": 1}
    src = ti.open_source(arr, geo=g)
    assert type(src) is ti.ArraySource and src.geo is g and src.name == "" and np.shares_memory(src.image, arr)
    with pytest.raises(TypeError):
        ti.open_source([[[0, 0, 0]]])


@pytest.mark.parametrize(
    "make",
    [
        lambda d: d / "missing.png",
        lambda d: (d / "notes.png").write_text("not an image") and d / "notes.png",
        lambda d: (d / "folder.png").mkdir() or d / "folder.png",
        lambda d: (d / "file.png").write_text("x") and d / "file.png" / "inner.png",
    ],
)
def test_open_source_unreadable_files(tmp_path, capfd, make):
    path = make(tmp_path)
    with pytest.raises(FileNotFoundError, match=re.escape(f"cannot read image {path}")):
        ti.open_source(str(path))
    assert capfd.readouterr() == ("", "")  # nothing logged on the way


def test_import_leaves_optional_modules_unloaded():
    code = ("import sys, numpy as np; import ondrel_quilor.infer.tiled_inference as ti; "
            "ti.open_source(np.zeros((2, 2, 3), np.uint8)); "
            "print([m for m in ('cv2', 'rasterio', 'ondrel_quilor.data.geo', 'ondrel_quilor.infer.postprocess') "
            "if m in sys.modules])")
    src_dir = Path(ti.__file__).resolve().parents[2]
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": str(src_dir)})
    assert out.stdout.strip() == "[]"
