import inspect
import pickle
import re
import sys
from collections.abc import Callable
from types import SimpleNamespace
from typing import Any

import numpy as np
import pytest
import torch

import ondrel_quilor.infer.postprocess as pp_mod
from ondrel_quilor.infer import tiled_inference as ti

CPU = torch.device("cpu")


# ---------------------------------------------------------------- module surface

def test_module_names_and_texts():
    assert ti.__doc__.startswith("Whole-image and sliding-window inference over arrays or rasters.")
    assert not hasattr(ti, "__all__")
    assert ti.ModelFn == Callable[[torch.Tensor], dict[str, Any]]
    for name in ("ImageSource", "ArraySource", "RasterSource", "open_source", "predict_whole", "predict_tiled",
                 "preds_to_lines", "_to_tensor", "_run", "np", "torch", "Path", "Any", "Callable", "extract_chip",
                 "make_grid", "Letterbox", "LineInst", "Sample", "affine_translate", "transform_points", "Fragment",
                 "StitchParams", "cut_flags", "stitch", "LabelSpace"):
        assert hasattr(ti, name), name
    docs = {
        ti.ImageSource: "Uniform access to ``(H, W, 3)`` uint8 RGB pixels of an image or raster.",
        ti.RasterSource: "GeoTIFF (or any rasterio-readable raster) read window by window.",
        ti.ArraySource: None, ti.ImageSource.window: None, ti.ImageSource.full: None, ti.open_source: None,
        ti.preds_to_lines: None,
        ti.predict_whole: "Letterbox the full image to ``size_hw``, run once, map predictions back to image pixels.",
        ti.predict_tiled: "Sliding-window inference + stitching. Returns predictions in image pixels.",
    }
    for obj, doc in docs.items():
        assert obj.__doc__ == doc, obj
    for cls in (ti.ImageSource, ti.ArraySource, ti.RasterSource):
        assert cls.__module__ == "ondrel_quilor.infer.tiled_inference"
    assert ti.RasterSource.__mro__[1] is ti.ImageSource and ti.ArraySource.__mro__[1] is ti.ImageSource


@pytest.mark.parametrize(
    "fn, text",
    [
        (lambda: ti.ImageSource.__init__, "(self, width: 'int', height: 'int', geo: 'dict | None' = None, "
                                           "name: 'str' = '')"),
        (lambda: ti.ArraySource.__init__, "(self, image_rgb: 'np.ndarray', geo: 'dict | None' = None, "
                                           "name: 'str' = '')"),
        (lambda: ti.RasterSource.__init__, "(self, path: 'str | Path', bands=(1, 2, 3), "
                                            "stretch: 'str' = 'percentile')"),
        (lambda: ti.RasterSource.window, "(self, x0: 'int', y0: 'int', w: 'int', h: 'int', pad_value: 'int' = 114) "
                                          "-> 'np.ndarray'"),
        (lambda: ti.ImageSource.full, "(self) -> 'np.ndarray'"),
        (lambda: ti.open_source, "(src: 'str | Path | np.ndarray', geo: 'dict | None' = None) -> 'ImageSource'"),
        (lambda: ti._to_tensor, "(chips: 'list[np.ndarray]', device: 'torch.device')"),
        (lambda: ti._run, "(model_fn: 'ModelFn', images: 'torch.Tensor', device: 'torch.device', amp: 'str') "
                          "-> 'dict[str, Any]'"),
        (lambda: ti.predict_whole, "(source: 'ImageSource', model_fn: 'ModelFn', labelspace: 'LabelSpace', "
                                   "size_hw: 'tuple[int, int]', eval_cfg: 'dict', device: 'torch.device', "
                                   "amp: 'str' = 'bf16', pad_value: 'int' = 114) -> 'list[dict]'"),
        (lambda: ti.predict_tiled, "(source: 'ImageSource', model_fn: 'ModelFn', labelspace: 'LabelSpace', "
                                   "chip: 'int', overlap: 'int', eval_cfg: 'dict', device: 'torch.device', "
                                   "amp: 'str' = 'bf16', batch_size: 'int' = 8, "
                                   "stitch_params: 'StitchParams | None' = None, pad_value: 'int' = 114, "
                                   "progress: 'Callable[[int, int], None] | None' = None) -> 'list[dict]'"),
        (lambda: ti.preds_to_lines, "(preds: 'list[dict]')"),
    ],
)
def test_signatures(fn, text):
    assert str(inspect.signature(fn())) == text


@pytest.mark.parametrize("name", ["predict_whole", "predict_tiled"])
def test_no_grad_wrappers_pickle_by_name(name):
    fn = getattr(ti, name)
    assert fn.__qualname__ == name and pickle.loads(pickle.dumps(fn)) is fn


# ---------------------------------------------------------------- _to_tensor

def test_to_tensor_layout_and_scaling():
    a = np.zeros((4, 6, 3), np.uint8)
    a[..., 0], a[..., 1], a[..., 2] = 255, 51, 0
    b = np.full((4, 6, 3), 7, np.uint8)
    out = ti._to_tensor([a, b], CPU)
    assert out.shape == (2, 3, 4, 6) and out.dtype == torch.float32 and out.is_contiguous()
    assert out.device == CPU
    assert out[0, 0].eq(1.0).all() and out[0, 2].eq(0.0).all()
    assert out[0, 1, 0, 0].item() == np.float32(51) / np.float32(255) == np.float32(0.2)
    torch.testing.assert_close(out[1], torch.full((3, 4, 6), 7 / 255.0))
    a[:] = 0
    assert out[0, 0].eq(1.0).all()  # no memory shared with the windows
    assert ti._to_tensor(chips=[b], device=CPU).shape == (1, 3, 4, 6)


@pytest.mark.parametrize("chips", [[], [np.zeros((2, 2, 3), np.uint8), np.zeros((3, 2, 3), np.uint8)]])
def test_to_tensor_needs_equal_windows(chips):
    with pytest.raises(ValueError):
        ti._to_tensor(chips, CPU)


# ---------------------------------------------------------------- _run

class Autocast:
    """Stands in for torch.autocast and records how it is used."""

    log = []

    def __init__(self, device_type, dtype=None):
        self.log.append(("make", device_type, dtype))

    def __enter__(self):
        self.log.append(("enter",))

    def __exit__(self, kind, value, tb):
        self.log.append(("exit", kind))
        return False


@pytest.fixture
def fake_torch(monkeypatch):
    Autocast.log = []
    monkeypatch.setattr(ti, "torch", SimpleNamespace(autocast=Autocast, bfloat16=torch.bfloat16,
                                                     float16=torch.float16))
    return Autocast.log


@pytest.mark.parametrize(
    "device, amp, made",
    [
        (torch.device("cuda", 1), "bf16", ("make", "cuda", torch.bfloat16)),
        (torch.device("cuda"), "fp16", ("make", "cuda", torch.float16)),
        (torch.device("cuda", 1), "BF16", None),
        (torch.device("cuda"), "fp32", None),
        (torch.device("cuda"), None, None),
        (CPU, "bf16", None),
        (CPU, "fp16", None),
    ],
)
def test_run_autocast_table(fake_torch, device, amp, made):
    seen = []
    result = {"out": 1}
    images = torch.zeros(1, 3, 2, 2)

    def model(x):
        seen.append(list(fake_torch))
        return result

    assert ti._run(model, images, device, amp) is result
    if made is None:
        assert fake_torch == [] and seen == [[]]
    else:
        assert seen == [[made, ("enter",)]] and fake_torch == [made, ("enter",), ("exit", None)]


def test_run_leaves_autocast_when_the_model_raises(fake_torch):
    def model(x):
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        ti._run(model_fn=model, images=None, device=torch.device("cuda"), amp="bf16")
    assert fake_torch[-1] == ("exit", RuntimeError)


class BadTruth:
    def __bool__(self):
        raise ZeroDivisionError("truth")


@pytest.mark.parametrize("answer, kind", [(True, None), (BadTruth(), ZeroDivisionError)])
def test_run_follows_what_the_context_exit_answers(monkeypatch, fake_torch, answer, kind):
    monkeypatch.setattr(Autocast, "__exit__", lambda self, *exc: answer)

    def model(x):
        raise RuntimeError("boom")

    if kind is None:  # a true answer swallows the error, as a with statement does
        assert ti._run(model, None, torch.device("cuda"), "fp16") is None
    else:
        with pytest.raises(kind, match="truth"):
            ti._run(model, None, torch.device("cuda"), "fp16")


def test_run_needs_a_device_object():
    with pytest.raises(AttributeError):
        ti._run(lambda x: x, None, "cuda", "bf16")


def test_run_sees_float32_and_keeps_grad_mode():
    seen = []
    ti._run(lambda x: seen.append((x.dtype, torch.is_grad_enabled())), torch.zeros(1), CPU, "bf16")
    assert seen == [(torch.float32, True)]


# ---------------------------------------------------------------- predict_whole

@pytest.fixture
def spy_post(monkeypatch):
    calls = []

    def fake(*args, **kwargs):
        calls.append((args, list(kwargs.items())))
        return [["records of image 0"]]

    monkeypatch.setattr(pp_mod, "postprocess", fake)
    return calls


def whole(model=lambda x: {"x": x}, cfg=None, img=None, **kw):
    img = np.zeros((100, 200, 3), np.uint8) if img is None else img
    cfg = {"score_thresh": 0.3, "max_det": 100} if cfg is None else cfg
    return ti.predict_whole(ti.ArraySource(img), model, "LS", (64, 64), cfg, CPU, **kw)


def test_predict_whole_call_shape(spy_post):
    outputs = {}
    seen = []

    def model(x):
        seen.append((tuple(x.shape), torch.is_grad_enabled()))
        return outputs

    result = whole(model)
    assert seen == [((1, 3, 64, 64), False)] and torch.is_grad_enabled()
    (args, kwargs), = spy_post
    assert args[0] is outputs and args[1] == "LS" and args[2] == (64, 64)
    assert [k for k, _ in kwargs] == ["to_image_px", "score_thresh", "max_det", "nms_chamfer_px", "straighten_2pt"]
    to_px = dict(kwargs)["to_image_px"]
    assert isinstance(to_px, list) and len(to_px) == 1
    np.testing.assert_allclose(to_px[0], np.diag([0.32, 0.32, 1.0]))
    assert dict(kwargs)["nms_chamfer_px"] == 20.0 and dict(kwargs)["straighten_2pt"] is True
    assert result == ["records of image 0"]


@pytest.mark.parametrize(
    "cfg, expected",
    [
        ({"score_thresh": "0.25", "max_det": 99.9}, (0.25, 99, 20.0, True)),
        ({"score_thresh": 1, "max_det": "7", "nms_chamfer_px": "3", "straighten_2pt": 0}, (1.0, 7, 3.0, False)),
        ({"score_thresh": 0.1, "max_det": 1, "straighten_2pt": ""}, (0.1, 1, 20.0, False)),
        ({"score_thresh": 0.1, "max_det": 1, "straighten_2pt": "no", "other": None}, (0.1, 1, 20.0, True)),
    ],
)
def test_predict_whole_eval_conversions(spy_post, cfg, expected):
    whole(cfg=cfg)
    got = dict(spy_post[0][1])
    values = (got["score_thresh"], got["max_det"], got["nms_chamfer_px"], got["straighten_2pt"])
    assert values == expected and [type(v) for v in values] == [float, int, float, bool]


def test_predict_whole_reads_eval_after_the_model(spy_post):
    runs = []
    with pytest.raises(KeyError, match="max_det"):
        whole(model=lambda x: runs.append(1), cfg={"score_thresh": 0.3})
    assert runs == [1] and spy_post == []


def test_predict_whole_errors_restore_grad_mode(monkeypatch):
    monkeypatch.setattr(pp_mod, "postprocess", lambda *a, **k: [])
    with pytest.raises(IndexError):
        whole()
    assert torch.is_grad_enabled()


def test_predict_whole_missing_postprocess_fails_before_reading(monkeypatch):
    monkeypatch.setitem(sys.modules, "ondrel_quilor.infer.postprocess", None)
    read = []

    class Source(ti.ImageSource):
        def window(self, *a, **k):
            read.append(a)

    with pytest.raises(ImportError):
        ti.predict_whole(Source(4, 4), lambda x: {}, None, (8, 8), {}, CPU)
    assert read == []


def test_predict_whole_maps_back_to_image_pixels(labelspace):
    def model(x):
        logits = torch.full((1, 1, 3), -20.0)
        logits[0, 0, 0] = 4.0
        points = torch.zeros((1, 1, 8, 2))
        points[0, 0, 0] = torch.tensor([0.5, 0.25])
        points[0, 0, 1:] = torch.tensor([0.75, 0.25])
        return {"pred_logits": logits, "pred_points": points}

    recs = ti.predict_whole(ti.ArraySource(np.zeros((100, 200, 3), np.uint8)), model, labelspace, (64, 64),
                            {"score_thresh": 0.5, "max_det": 5}, CPU, amp="fp32", pad_value=0)
    assert len(recs) == 1 and recs[0]["category_id"] == 1
    np.testing.assert_allclose(recs[0]["points"], [[100.0, 50.0], [150.0, 50.0]], atol=1e-3)


# ---------------------------------------------------------------- preds_to_lines

def test_preds_to_lines_reads_and_converts(monkeypatch):
    made = []
    monkeypatch.setattr(ti, "LineInst", lambda *a, **k: made.append((a, k)) or len(made))
    pts = object()
    cut = (True, True)
    recs = [{"points": pts, "category_id": 3.0},
            {"points": pts, "category_id": "2", "score": 1, "cut_ends": [True, False]},
            {"points": pts, "category_id": 1, "cut_ends": cut}]
    assert ti.preds_to_lines(iter(recs)) == [1, 2, 3]
    assert made[0] == ((pts, 3), {"score": 1.0, "cut_ends": (False, False)})
    assert made[1] == ((pts, 2), {"score": 1.0, "cut_ends": (True, False)})
    assert made[2][0][0] is pts and made[2][1]["cut_ends"] is cut
    assert type(made[1][1]["score"]) is float and type(made[0][0][1]) is int


def test_preds_to_lines_real_instances():
    lines = ti.preds_to_lines(preds=({"points": [[0, 0], [2, 1]], "category_id": 1, "score": 0.5},))
    assert len(lines) == 1 and isinstance(lines[0], ti.LineInst) and lines[0].score == 0.5
    assert ti.preds_to_lines([]) == []


@pytest.mark.parametrize(
    "rec, kind",
    [(None, TypeError), ({"category_id": 1}, KeyError), ({"points": []}, KeyError),
     ({"points": [], "category_id": 1, "score": None}, TypeError),
     ({"points": [], "category_id": "x"}, ValueError)],
)
def test_preds_to_lines_errors(rec, kind):
    with pytest.raises(kind):
        ti.preds_to_lines([rec])
