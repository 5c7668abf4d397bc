"""The quickstart runs end to end at its smallest size and writes well-formed outputs."""

import importlib.util
import json
import sys
from pathlib import Path

import numpy as np
import pytest
import rasterio
import torch

from ondrel_quilor.data.quilor_json import QuilorDoc
from ondrel_quilor.geometry import mean_polyline_distance

ROOT = Path(__file__).resolve().parents[1]


def _load_quickstart():
    spec = importlib.util.spec_from_file_location("quickstart", ROOT / "examples" / "quickstart.py")
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    return module


quickstart = _load_quickstart()


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    out = tmp_path_factory.mktemp("quickstart")
    report = quickstart.main(["--size", "tiny", "--seed", "3", "--out", str(out), "--quiet"])
    return out, report


def test_thread_count_is_fixed_printed_and_restored(tmp_path, capsys):
    before = torch.get_num_threads()
    report = quickstart.main(["--size", "tiny", "--threads", "2", "--out", str(tmp_path), "--quiet"])
    assert report["threads"] == 2
    assert "intra-op threads=2" in capsys.readouterr().out.splitlines()[0]
    assert torch.get_num_threads() == before


def test_default_thread_count(run):
    out, report = run
    assert report["threads"] == quickstart.default_threads()
    assert 1 <= quickstart.default_threads() <= quickstart.DEFAULT_THREADS == 8


@pytest.mark.parametrize("value", ["0", "-1", "two"])
def test_threads_option_rejects_non_positive_counts(value, tmp_path, capsys):
    with pytest.raises(SystemExit):
        quickstart.main(["--size", "tiny", "--threads", value, "--out", str(tmp_path)])
    assert "--threads" in capsys.readouterr().err


def test_training_set_is_a_valid_document(run):
    out, report = run
    doc = QuilorDoc.load(report["outputs"]["training_set"])
    assert len(doc) > 0
    assert doc.validate(image_root=Path(report["outputs"]["training_set"]).parent, check_files=True) == []
    assert [c["n_points"] for c in doc.categories] == [2, 4, 8]


def test_checkpoint_holds_state_and_environment(run):
    out, report = run
    ckpt = torch.load(report["outputs"]["checkpoint"])
    assert {"model", "env"} <= set(ckpt)
    assert "center_head.out.weight" in ckpt["model"]
    assert ckpt["env"]["ondrel_quilor"] == "0.1.0"


def test_scene_is_georeferenced_and_predictions_are_written(run):
    out, report = run
    outputs = report["outputs"]
    with rasterio.open(outputs["scene"]) as ds:
        assert ds.crs is not None and ds.count == 3 and not ds.transform.is_identity
        size = (ds.width, ds.height)
    for key in ("ground_truth", "predictions"):
        doc = QuilorDoc.load(outputs[key])
        assert [(im.width, im.height) for im in doc.images] == [size]
        assert doc.images[0].geo["crs"] == "EPSG:32633"
        assert doc.validate() == []
    preds = QuilorDoc.load(outputs["predictions"])
    assert all(a.score is not None and a.n_vertices >= 2 for a in preds.annotations)
    [labelme] = outputs["labelme"]
    shapes = json.loads(Path(labelme).read_text())
    assert len(shapes["shapes"]) == len(preds.annotations)
    assert (shapes["imageWidth"], shapes["imageHeight"]) == size


def test_overlay_and_report(run):
    out, report = run
    import cv2

    overlay = cv2.imread(report["outputs"]["overlay"])
    assert overlay is not None and overlay.shape[2] == 3
    assert json.loads((out / "report.json").read_text()) == json.loads(json.dumps(report))
    for row in report["scores"].values():
        assert 0.0 <= row["precision"] <= 1.0 and 0.0 <= row["recall"] <= 1.0
        assert row["matched"] <= min(row["gt"], row["pred"])


@pytest.mark.parametrize("n", [2, 4, 8])
@pytest.mark.parametrize("pts", [
    [[0.0, 0.0], [10.0, 0.0]],
    [[0.0, 0.0], [10.0, 0.0], [10.0, 5.0]],
    [[float(i), float(i % 3)] for i in range(20)],
])
def test_to_n_points_keeps_ends_and_path(pts, n):
    pts = np.asarray(pts)
    got = quickstart.to_n_points(pts, n)
    assert got.shape == (n, 2)
    np.testing.assert_allclose(got[[0, -1]], pts[[0, -1]])
    assert mean_polyline_distance(got, pts) < (2.0 if len(pts) > n else 1e-9)


@pytest.mark.parametrize("k, flip", quickstart._DIHEDRAL)
def test_augment_moves_lines_with_pixels(k, flip):
    img = np.zeros((16, 16, 3), np.uint8)
    img[3, 12] = 255  # pixel centre (12.5, 3.5)
    got, [(cat, pts)] = quickstart._augment(img, [(1, np.array([[12.5, 3.5]]))], k, flip)
    y, x = np.argwhere(got[..., 0] == 255)[0]
    np.testing.assert_allclose(pts[0], [x + 0.5, y + 0.5])


def test_scoring_matches_per_class_once():
    line = np.array([[0.0, 0.0], [100.0, 0.0]])
    gt = [(1, line), (2, line)]
    preds = [(1, line + [0, 2.0]), (1, line + [0, 3.0]), (2, line + [0, 40.0])]
    table = quickstart.score_lines(gt, preds, [0.9, 0.8, 0.7], threshold=10.0)
    assert table[1] == [1, 2, 1] and table[2] == [1, 1, 0] and table[3] == [0, 0, 0]
