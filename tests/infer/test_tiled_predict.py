import os
import re
import sys

import cv2
import numpy as np
import pytest
import rasterio
import torch
from rasterio.transform import from_origin

import ondrel_quilor.data.geo as geo_mod
import ondrel_quilor.infer.postprocess as pp_mod
from ondrel_quilor.infer import tiled_inference as ti
from ondrel_quilor.infer.stitch import StitchParams

CPU = torch.device("cpu")
CFG = {"score_thresh": 0.3, "max_det": 100}


class Source(ti.ImageSource):
    """A blank image that records the windows read from it."""

    def __init__(self, width=80, height=50):
        super().__init__(width, height)
        self.reads = []

    def window(self, x0, y0, w, h, pad_value=114):
        self.reads.append((x0, y0, w, h, pad_value))
        return np.zeros((h, w, 3), np.uint8)


@pytest.fixture
def rig(monkeypatch):
    """Fake grid, post-processing and stitcher; records every call."""
    rig = type("Rig", (), {})()
    rig.grid = [(i * 10, 0) for i in range(10)]
    rig.per_window = lambda k: []          # records for the k-th window of the grid
    rig.post_calls, rig.stitch_calls, rig.model_calls, rig.progress = [], [], [], []
    rig.stitched = []
    seen = [0]

    def post(outputs, labelspace, size, **kw):
        rig.post_calls.append((outputs, labelspace, size, list(kw.items())))
        n = outputs["n"]
        out = [rig.per_window(seen[0] + k) for k in range(n)]
        seen[0] += n
        return out

    def stitch(fragments, params, **kw):
        rig.stitch_calls.append((list(fragments), params, list(kw.items())))
        return rig.stitched

    monkeypatch.setattr(ti, "make_grid", lambda w, h, chip, overlap: rig.grid)
    monkeypatch.setattr(pp_mod, "postprocess", post)
    monkeypatch.setattr(ti, "stitch", stitch)

    def model(x):
        rig.model_calls.append((x.shape[0], torch.is_grad_enabled()))
        return {"n": x.shape[0]}

    rig.model = model
    rig.run = lambda source=None, cfg=CFG, **kw: ti.predict_tiled(
        source or Source(), rig.model, "LS", 16, 4, cfg, CPU, **kw)
    return rig


def rec(points=((1.0, 2.0), (3.0, 4.0)), cat=1, score=0.5):
    return {"points": [list(p) for p in points], "category_id": cat, "score": score}


# ---------------------------------------------------------------- batches and progress

@pytest.mark.parametrize(
    "n, batch, sizes, progress",
    [(10, 4, [4, 4, 2], [(4, 10), (8, 10), (10, 10)]), (10, 20, [10], [(10, 10)]), (3, 1, [1, 1, 1], [(1, 3), (2, 3), (3, 3)]),
     (10, -2, [], []), (0, 8, [], [])],
)
def test_batches_and_progress(rig, n, batch, sizes, progress):
    rig.grid = [(i, i) for i in range(n)]
    source = Source()
    calls = []
    out = rig.run(source, cfg={} if not sizes else CFG, batch_size=batch, progress=lambda d, t: calls.append((d, t)))
    assert [s for s, _ in rig.model_calls] == sizes and calls == progress
    assert [r[:2] for r in source.reads] == rig.grid[:len(source.reads)] and len(source.reads) == sum(sizes)
    assert all(r[2:] == (16, 16, 114) for r in source.reads)
    assert len(rig.post_calls) == len(sizes) and len(rig.stitch_calls) == 1 and rig.stitch_calls[0][0] == []
    assert out == [] and all(not grad for _, grad in rig.model_calls)


def test_chip_indices_count_fragments(rig):
    counts = [2, 0, 3, 1, 1, 0, 0, 0, 0, 0]
    rig.per_window = lambda k: [rec() for _ in range(counts[k])]
    rig.run(batch_size=4)
    frags = rig.stitch_calls[0][0]
    assert [f.chip_idx for f in frags] == [0, 0, 2, 2, 2, 5, 10]


def test_fragments_in_image_pixels_with_cut_flags(rig, monkeypatch):
    rig.grid = [(0, 0), (40, 30)]
    rig.per_window = lambda k: [rec(points=[(0.0, 5.0), (15.0, 8.0)], cat=3.0, score=np.float32(0.75))]
    cuts, made = [], []
    monkeypatch.setattr(ti, "cut_flags", lambda *a, **k: cuts.append((a[1:], k)) or ("cut", len(cuts)))
    monkeypatch.setattr(ti, "Fragment", lambda *a, **k: made.append((a, list(k))) or k)
    rig.run(Source(80, 50), stitch_params=StitchParams(edge_eps=1.5))
    frags = rig.stitch_calls[0][0]
    assert made[0] == ((), ["points", "category_id", "score", "chip_idx", "cut_ends"])
    np.testing.assert_array_equal(frags[1]["points"], [[40.0, 35.0], [55.0, 38.0]])
    assert frags[1]["category_id"] == 3 and type(frags[1]["category_id"]) is int
    assert frags[1]["score"] == 0.75 and type(frags[1]["score"]) is float
    assert [f["cut_ends"] for f in frags] == [("cut", 1), ("cut", 2)]
    assert cuts[1] == ((40, 30, 16, 16, 80, 50), {"eps": 1.5})


@pytest.mark.parametrize("given", [None, False, 0, StitchParams.__new__(type("Falsy", (), {"__bool__": lambda s: False}))])
def test_false_stitch_params_get_fresh_defaults(rig, monkeypatch, given):
    made = []
    monkeypatch.setattr(ti, "StitchParams", lambda: made.append(StitchParams(edge_eps=2.5)) or made[-1])
    rig.per_window = lambda k: [rec()] if k % 10 == 0 else []
    eps = []
    monkeypatch.setattr(ti, "cut_flags", lambda *a, eps: eps_log(eps))
    eps_log = lambda e: eps.append(e) or (False, False)
    rig.run(stitch_params=given)
    rig.run(stitch_params=given)
    assert len(made) == 2 and rig.stitch_calls[1][1] is made[1] and eps == [2.5, 2.5]


def test_true_stitch_params_are_used_as_given(rig):
    params = StitchParams(edge_eps=9.0)
    rig.run(stitch_params=params)
    assert rig.stitch_calls[0][1] is params


def test_falsy_progress_is_still_called(rig):
    class Quiet:
        calls = []

        def __bool__(self):
            return False

        def __call__(self, done, total):
            self.calls.append((done, total))

    rig.run(batch_size=5, progress=Quiet())
    assert Quiet.calls == [(5, 10), (10, 10)]


# ---------------------------------------------------------------- settings passed on

@pytest.mark.parametrize(
    "cfg, post, straighten",
    [
        ({"score_thresh": 0.3, "max_det": 100}, (0.3, 100, 20.0), True),
        ({"score_thresh": "0.25", "max_det": 99.9, "straighten_2pt": 0}, (0.25, 99, 20.0), False),
        ({"score_thresh": 1, "max_det": "5", "nms_chamfer_px": 3, "straighten_2pt": "yes"}, (1.0, 5, 3.0), True),
    ],
)
def test_eval_settings_reach_postprocess_and_stitch(rig, cfg, post, straighten):
    rig.grid = rig.grid[:1]
    rig.run(cfg=cfg)
    outputs, ls, size, kw = rig.post_calls[0]
    assert ls == "LS" and size == (16, 16) and outputs == {"n": 1}
    assert kw == [("to_image_px", None), ("score_thresh", post[0]), ("max_det", post[1]),
                  ("nms_chamfer_px", post[2]), ("straighten_2pt", False)]
    assert [type(v) for _, v in kw[1:4]] == [float, int, float]
    assert rig.stitch_calls[0][2] == [("labelspace", "LS"), ("straighten_2pt", straighten)]


# ---------------------------------------------------------------- clipping and dropping

def test_results_are_clipped_and_short_ones_dropped(rig):
    own = np.array([[-3.5, 12.0], [80.0, 50.0], [95.5, 61.0]])
    rig.stitched = [
        {"points": own, "tag": "a"},
        {"points": [[1.0, 1.0]], "tag": "one vertex"},
        {"points": [[-5, -5], [-1, -9]], "tag": "outside"},
        {"points": [(1, 2), (3, 4)], "tag": "pairs"},
    ]
    out = rig.run(Source(80, 50))
    assert [r["tag"] for r in out] == ["a", "outside", "pairs"]
    assert out[0] is rig.stitched[0] and out[0]["points"] is own  # clipped in place
    np.testing.assert_array_equal(own, [[0.0, 12.0], [80.0, 50.0], [80.0, 50.0]])
    np.testing.assert_array_equal(out[1]["points"], [[0.0, 0.0], [0.0, 0.0]])
    assert isinstance(out[2]["points"], np.ndarray) and out[2]["points"].dtype == np.float64


# ---------------------------------------------------------------- failures

@pytest.mark.parametrize("extra, word", [(-1, "shorter"), (1, "longer")])
def test_postprocess_length_must_match_the_batch(rig, monkeypatch, extra, word):
    def post(outputs, *a, **k):
        return [[rec()] for _ in range(outputs["n"] + extra)]

    monkeypatch.setattr(pp_mod, "postprocess", post)
    with pytest.raises(ValueError, match=re.escape(f"zip() argument 2 is {word} than argument 1")):
        rig.run(batch_size=4)


@pytest.mark.parametrize(
    "kwargs, grid, kind, message",
    [
        ({"batch_size": 0}, None, ValueError, "range() arg 3 must not be zero"),
        ({"batch_size": 8.0}, None, TypeError, "'float' object cannot be interpreted as an integer"),
        ({}, [(0, 0, 0)], ValueError, "too many values to unpack (expected 2)"),
        ({}, 5, TypeError, "object of type 'int' has no len()"),
        ({"cfg": {"max_det": 3}}, None, KeyError, "score_thresh"),
        ({"cfg": {"score_thresh": "high", "max_det": 3}}, None, ValueError, "could not convert string to float: 'high'"),
    ],
)
def test_failures(rig, kwargs, grid, kind, message):
    if grid is not None:
        rig.grid = grid
    with pytest.raises(kind, match=re.escape(message)):
        rig.run(**kwargs)
    assert torch.is_grad_enabled()


@pytest.mark.parametrize("missing", ["points", "category_id", "score"])
def test_record_keys_are_required(rig, missing):
    r = rec()
    del r[missing]
    rig.per_window = lambda k: [r]
    with pytest.raises(KeyError, match=missing):
        rig.run()


def test_missing_postprocess_fails_first(rig, monkeypatch):
    monkeypatch.setitem(sys.modules, "ondrel_quilor.infer.postprocess", None)
    source = Source()
    with pytest.raises(ImportError):
        rig.run(source)
    assert source.reads == [] and rig.model_calls == []


def test_binding_errors_come_before_anything_runs(rig):
    with pytest.raises(TypeError):
        ti.predict_tiled(Source(), rig.model, "LS", 16, 4, CFG)
    with pytest.raises(TypeError):
        ti.predict_tiled(Source(), rig.model, "LS", 16, 4, CFG, CPU, "bf16", 8, None, 114, None, "extra")
    with pytest.raises(TypeError):
        ti.predict_tiled(Source(), rig.model, "LS", 16, 4, CFG, CPU, chip=16)
    assert rig.model_calls == [] and rig.stitch_calls == []


def test_signature_texts():
    assert ti.predict_tiled.__annotations__ == {
        "source": "ImageSource", "model_fn": "ModelFn", "labelspace": "LabelSpace", "chip": "int",
        "overlap": "int", "eval_cfg": "dict", "device": "torch.device", "amp": "str", "batch_size": "int",
        "stitch_params": "StitchParams | None", "pad_value": "int",
        "progress": "Callable[[int, int], None] | None", "return": "list[dict]"}


# ---------------------------------------------------------------- module names looked up at each use

@pytest.mark.parametrize(
    "name",
    ["make_grid", "StitchParams", "cut_flags", "Fragment", "transform_points", "affine_translate", "stitch", "np",
     "_to_tensor", "_run"],
)
def test_rebinding_a_module_name_takes_effect(monkeypatch, name):
    original = getattr(ti, name)
    used = []
    if name == "np":
        class Np:
            def __getattr__(self, attr):
                used.append(attr)
                return getattr(np, attr)
        replacement = Np()
    else:
        def replacement(*a, **k):
            used.append(name)
            return original(*a, **k)
    monkeypatch.setattr(ti, name, replacement)

    def model(x):
        return {"pred_logits": torch.full((x.shape[0], 1, 3), 5.0),
                "pred_points": torch.tensor([[0.1, 0.5], [0.9, 0.5]]).repeat(x.shape[0], 1, 4, 1)[:, :1, :8]}

    src = ti.ArraySource(np.zeros((40, 40, 3), np.uint8))
    out = ti.predict_tiled(src, model, ti.LabelSpace(("a", "b", "c"), (2, 4, 8)), 32, 8, CFG, CPU)
    assert used and len(out) >= 1


# ---------------------------------------------------------------- end to end: a line across window borders

def line_model(x):
    """Finds the bright pixels of each window and returns them as one 8-vertex line of class 3."""
    B, _, H, W = x.shape
    logits = torch.full((B, 2, 3), -20.0)
    pts = torch.zeros((B, 2, 8, 2))
    for b in range(B):
        ys, xs = torch.nonzero(x[b].sum(0) > 1.5, as_tuple=True)
        if len(xs) < 8:
            continue
        order = torch.argsort(xs.float() + ys.float() * 1e-3)
        sel = order[torch.linspace(0, len(order) - 1, 8).round().long()]
        pts[b, 0, :, 0] = (xs[sel].float() + 0.5) / W
        pts[b, 0, :, 1] = (ys[sel].float() + 0.5) / H
        logits[b, 0, 2] = 5.0
    return {"pred_logits": logits, "pred_points": pts}


TRUTH = np.array([[5.0, 40.0], [200.0, 150.0], [415.0, 260.0]])


def drawn_image():
    img = np.zeros((300, 420, 3), np.uint8)
    cv2.polylines(img, [TRUTH.round().astype(np.int32)], False, (255, 255, 255), 1)
    return img


def assert_is_truth_line(out):
    assert len(out) == 1
    r = out[0]
    pts = r["points"]
    assert r["category_id"] == 3 and pts.dtype == np.float64 and pts.shape[1] == 2
    ends = sorted(map(tuple, pts[[0, -1]]))
    np.testing.assert_allclose(ends, TRUTH[[0, -1]], atol=2.0)
    seg = TRUTH[1:] - TRUTH[:-1]
    d = np.min([np.abs(np.cross(s, pts - a)) / np.linalg.norm(s) for a, s in zip(TRUTH[:-1], seg)], axis=0)
    assert d.max() < 2.0 and r["cut_ends"] == (False, False)


def test_line_across_window_borders_comes_back_whole(labelspace):
    progress = []
    out = ti.predict_tiled(ti.open_source(drawn_image()), line_model, labelspace, 128, 32,
                           {"score_thresh": 0.3, "max_det": 10}, CPU, batch_size=4,
                           progress=lambda d, t: progress.append((d, t)))
    assert progress[-1] == (15, 15)
    assert_is_truth_line(out)


def test_raster_is_read_window_by_window(tmp_path, labelspace, monkeypatch):
    path = tmp_path / "scene.tif"
    img = drawn_image()
    with rasterio.open(path, "w", driver="GTiff", width=420, height=300, count=3, dtype="uint8",
                       crs="EPSG:3857", transform=from_origin(1000.0, 2000.0, 1.0, 1.0), tiled=True,
                       blockxsize=128, blockysize=128) as ds:
        ds.write(np.transpose(img, (2, 0, 1)))
    reads = []
    real = geo_mod.read_raster_window
    monkeypatch.setattr(geo_mod, "read_raster_window", lambda *a, **k: reads.append(a[1:]) or real(*a, **k))
    before = len(os.listdir("/proc/self/fd"))
    src = ti.open_source(path)
    out = ti.predict_tiled(src, line_model, labelspace, 128, 32, {"score_thresh": 0.3, "max_det": 10}, CPU)
    assert len(os.listdir("/proc/self/fd")) == before
    assert len(reads) == 15 and all(r[2:] == (128, 128) for r in reads)
    assert_is_truth_line(out)


def test_real_centernet_runs_through_both_drivers(labelspace):
    cm = pytest.importorskip("ondrel_quilor.models.centernet_model")
    from ondrel_quilor.config import DEFAULTS

    cfg = dict(DEFAULTS["model"], d_model=16, num_instances=10)
    torch.manual_seed(0)
    model = cm.QuilorCenterNet(labelspace, cfg).eval()
    head = [m for m in model.offset_head.modules() if isinstance(m, torch.nn.Conv2d)][-1]
    with torch.no_grad():  # spread the vertices out so that lines have a length
        head.bias.zero_()
        head.bias[0::2] = torch.linspace(-0.1, 0.1, head.bias.shape[0] // 2)
    src = ti.ArraySource(np.random.default_rng(0).integers(0, 255, (96, 130, 3), dtype=np.uint8))
    cfg_eval = {"score_thresh": 0.0, "max_det": 5}
    whole = ti.predict_whole(src, model, labelspace, (64, 64), cfg_eval, CPU)
    tiled = ti.predict_tiled(src, model, labelspace, 64, 16, cfg_eval, CPU, batch_size=3)
    for recs in (whole, tiled):
        assert recs and all(r["category_id"] in (1, 2, 3) for r in recs)
        for r in recs:
            pts = np.asarray(r["points"])
            assert pts.shape[1] == 2 and len(pts) >= 2
    assert all(0 <= r["points"][:, 0].min() and r["points"][:, 0].max() <= 130 for r in tiled)
    assert len(whole) <= 5


def components_model(x):
    """Each bright connected component of a window becomes one 8-vertex line of class 3."""
    B, _, H, W = x.shape
    logits = torch.full((B, 8, 3), -20.0)
    pts = torch.zeros((B, 8, 8, 2))
    for b in range(B):
        n, lab = cv2.connectedComponents((x[b].sum(0) > 1.5).numpy().astype(np.uint8))
        slot = 0
        for c in range(1, n):
            ys, xs = np.nonzero(lab == c)
            if len(xs) < 16 or slot == 8:
                continue
            p = np.stack([xs, ys], 1) + 0.5
            axis = np.linalg.svd(p - p.mean(0), full_matrices=False)[2][0]
            order = np.argsort((p - p.mean(0)) @ axis)
            pts[b, slot] = torch.tensor(p[order[np.linspace(0, len(order) - 1, 8).round().astype(int)]] / [W, H])
            logits[b, slot, 2] = 4.0
            slot += 1
    return {"pred_logits": logits, "pred_points": pts}


def test_several_long_lines_each_come_back_whole(labelspace):
    size, t = 1536, np.linspace(0.0, 1.0, 300)
    img = np.zeros((size, size, 3), np.uint8)
    truths = [np.stack([x0 + t * 500 + 20 * np.sin(t * 12 + x0), 20 + t * (size - 40)], 1) for x0 in (60, 360, 660, 960)]
    for p in truths:
        cv2.polylines(img, [p.round().astype(np.int32)], False, (255, 255, 255), 2)
    out = ti.predict_tiled(ti.ArraySource(img), components_model, labelspace, 512, 64,
                           {"score_thresh": 0.3, "max_det": 20, "nms_chamfer_px": 4.0}, CPU)
    assert len(out) == len(truths)
    for r in out:
        ends = r["points"][[0, -1]]
        off = min(min(np.abs(tr[[0, -1]] - ends).max(), np.abs(tr[[-1, 0]] - ends).max()) for tr in truths)
        assert off < 3.0 and r["cut_ends"] == (False, False)
