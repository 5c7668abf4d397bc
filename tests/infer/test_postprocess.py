import numpy as np
import pytest
import torch

from ondrel_quilor.infer.postprocess import postprocess


def contract(slots, K=3, P=8):
    """Outputs of one image: slots = [(class index, logit, [(x, y), ...] normalised)]."""
    logits = torch.full((1, len(slots), K), -20.0)
    points = torch.zeros((1, len(slots), P, 2))
    for i, (k, logit, pts) in enumerate(slots):
        logits[0, i, k] = logit
        pts = torch.tensor(pts, dtype=torch.float32)
        points[0, i, :len(pts)] = pts
        points[0, i, len(pts):] = pts[-1]
    return {"pred_logits": logits, "pred_points": points}


LINE_A = [(0.1, 0.1), (0.9, 0.1)]
LINE_B = [(0.1, 0.8), (0.4, 0.8), (0.6, 0.8), (0.9, 0.8)]


def test_records_score_class_and_vertex_count(labelspace):
    out = postprocess(contract([(1, 2.0, LINE_B), (0, 1.0, LINE_A), (2, -3.0, LINE_A)]), labelspace, (100, 50),
                      score_thresh=0.3, max_det=10, nms_chamfer_px=1.0)
    assert len(out) == 1 and [r["category_id"] for r in out[0]] == [2, 1]
    road, fence = out[0]
    assert road["score"] == pytest.approx(1 / (1 + np.exp(-2.0)))
    assert road["points"].shape == (4, 2) and fence["points"].shape == (2, 2)
    np.testing.assert_allclose(fence["points"], [[10, 5], [90, 5]], atol=1e-4)


def test_suppression_is_per_class_and_direction_free(labelspace):
    reverse = LINE_B[::-1]
    shifted = [(x, y + 0.02) for x, y in LINE_B]
    slots = [(1, 3.0, LINE_B), (1, 2.0, reverse), (1, 1.5, shifted), (2, 1.0, LINE_B + LINE_B)]
    kept = postprocess(contract(slots), labelspace, (100, 100), score_thresh=0.1, max_det=10, nms_chamfer_px=3.0)[0]
    assert [(r["category_id"], round(r["score"], 3)) for r in kept] == [(2, 0.953), (3, 0.731)]
    loose = postprocess(contract(slots), labelspace, (100, 100), score_thresh=0.1, max_det=10, nms_chamfer_px=1.0)[0]
    assert len(loose) == 3  # the shifted copy (2 px away) survives a 1 px radius


def test_max_det_and_image_mapping(labelspace):
    slots = [(0, 3.0 - i * 0.1, [(0.1 * i, 0.0), (0.1 * i, 1.0)]) for i in range(5)]
    back = np.diag([0.5, 0.25, 1.0])  # image -> frame
    out = postprocess(contract(slots), labelspace, (40, 40), to_image_px=[back], score_thresh=0.0, max_det=3,
                      nms_chamfer_px=0.5)[0]
    assert len(out) == 3
    np.testing.assert_allclose(out[1]["points"], [[8.0, 0.0], [8.0, 160.0]], atol=1e-4)


@pytest.mark.parametrize("near, kept", [(0, 3), (1, 3), (2, 3), (None, 4)])
def test_suppression_checks_every_kept_line_of_the_class(labelspace, near, kept):
    rows = [[(0.1, y), (0.4, y), (0.6, y), (0.9, y)] for y in (0.2, 0.5, 0.8)]
    copy = [(x, y + 0.01) for x, y in rows[near]] if near is not None else [(0.1, 0.35), (0.9, 0.35)] * 2
    slots = [(1, 3.0 - i * 0.1, r) for i, r in enumerate(rows)] + [(1, 1.0, copy)]
    out = postprocess(contract(slots), labelspace, (100, 100), score_thresh=0.1, max_det=10, nms_chamfer_px=3.0)[0]
    assert len(out) == kept
