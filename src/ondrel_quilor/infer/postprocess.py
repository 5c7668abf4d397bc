"""Model output contract to prediction records in pixels."""

from __future__ import annotations

import numpy as np
import torch

from ondrel_quilor.geometry import point_set_chamfer, resample_evenly, transform_points

_SAMPLES = 16  # points per line for the suppression's chamfer distance


def postprocess(outputs, labelspace, size_wh, to_image_px=None, score_thresh=0.3, max_det=100,
                nms_chamfer_px=20.0, straighten_2pt=False) -> list[list[dict]]:
    """Per image of the batch, its prediction records, best first.

    A slot's score is the sigmoid of its best class logit, its class that
    logit's. Slots under ``score_thresh`` are dropped; each kept line gets its
    class's vertex count, in pixels of the ``size_wh`` frame. Lines of one class
    closer than ``nms_chamfer_px`` (symmetric chamfer) to a better one are
    suppressed, at most ``max_det`` stay. With ``to_image_px`` (one 3x3 per
    image, frame from image pixels) points go back to image pixels.
    ``straighten_2pt`` changes nothing here: 2-vertex classes decode to their ends.
    """
    logits = outputs["pred_logits"].detach().float().cpu()
    points = outputs["pred_points"].detach().float().cpu().numpy().astype(np.float64)
    if logits.dim() != 3 or points.ndim != 4:
        raise ValueError("pred_logits must be (B, N, K) and pred_points (B, N, P, 2)")
    best, cls = torch.sigmoid(logits).max(dim=2)
    best, cls = best.numpy(), cls.numpy()
    n_table = np.asarray(labelspace.n_points_table)
    ids = tuple(getattr(labelspace, "ids", ())) or tuple(range(1, len(n_table) + 1))
    frame = np.asarray([float(size_wh[0]), float(size_wh[1])])
    max_det = int(max_det)
    if to_image_px is not None and len(to_image_px) != len(best):
        raise ValueError(f"to_image_px needs one transform per image, got {len(to_image_px)} "
                         f"for {len(best)}")
    results = []
    for b in range(best.shape[0]):
        order = np.argsort(-best[b], kind="stable")
        order = order[best[b][order] >= float(score_thresh)]
        back = None if to_image_px is None else np.linalg.inv(np.asarray(to_image_px[b], np.float64))
        kept: list[dict] = []
        kept_lines: dict[int, list[np.ndarray]] = {}  # per class, the kept lines resampled
        for i in order:
            if len(kept) >= max_det:
                break
            k = int(cls[b, i])
            n = int(n_table[k])
            pts = points[b, i, :n] * frame
            line = resample_evenly(pts, _SAMPLES)
            same = kept_lines.setdefault(k, [])
            if same and bool(np.any(point_set_chamfer(line, np.stack(same)) < nms_chamfer_px)):
                continue
            same.append(line)
            out = transform_points(pts, back) if back is not None else pts.copy()
            kept.append({"points": out, "category_id": int(ids[k]), "score": float(best[b, i])})
        results.append(kept)
    return results
