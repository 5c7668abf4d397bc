"""The tensor functions called from several threads at once give what one thread gives."""

import threading

import pytest
import torch
from torch import nn

from ondrel_quilor.labelspace import LabelSpace
from ondrel_quilor.losses import vertex_losses as vl
from ondrel_quilor.losses.centernet_losses import CenterNetPolylineLoss, build_dense_targets, centernet_focal_loss
from ondrel_quilor.models.centernet_model import QuilorCenterNet
from ondrel_quilor.models.denoising import build_dn_attn_mask

THREADS = 4
CALLS = 5
B, K, P, H, W = 2, 3, 4, 24, 24


def paths(m, p, seed):
    gen = torch.Generator().manual_seed(seed)
    pts = (torch.rand(m, 1, 2, generator=gen) * 0.8 + 0.1 + (torch.rand(m, p, 2, generator=gen) - 0.5) * 0.2).clamp(0, 1)
    n = torch.randint(0, p + 1, (m,), generator=gen)
    return pts, torch.arange(p)[None] < n[:, None], torch.randint(1, K + 1, (m,), generator=gen)


def maps(seed, requires_grad=False):
    gen = torch.Generator().manual_seed(seed)
    out = {
        "center_logits": torch.randn(B, K, H, W, generator=gen) - 2.0,
        "offsets": torch.randn(B, 2 * P, H, W, generator=gen) * 0.1,
        "subpixel": torch.rand(B, 2, H, W, generator=gen),
    }
    return {key: t.requires_grad_(requires_grad) for key, t in out.items()}


def loss_targets(seed):
    pts, valid, labels = paths(B * 6, P, seed)
    labels[::5] = 0  # empty slots
    return {"labels": labels.view(B, 6), "points": pts.view(B, 6, P, 2), "valid": valid.view(B, 6, P)}


def polyline_loss():
    return CenterNetPolylineLoss(LabelSpace(names=("a", "b", "c"), n_points=(2, 3, P)))


def loss_forward():
    return polyline_loss()(maps(3), loss_targets(4))


def loss_backward():
    outputs = maps(3, requires_grad=True)
    polyline_loss()(outputs, loss_targets(4))["loss_total"].backward()
    return [t.grad for t in outputs.values()]


def decode():
    model = QuilorCenterNet.__new__(QuilorCenterNet)
    nn.Module.__init__(model)
    model.p_max, model.num_instances = P, 30
    m = maps(5)
    return model.decode(m["center_logits"], m["offsets"], m["subpixel"])


def pred_gt():
    gt, valid, _ = paths(300, 8, 1)
    pred = gt + torch.randn(gt.shape, generator=torch.Generator().manual_seed(2)) * 0.05
    return pred.requires_grad_(), gt, valid


def grad_of(loss_fn):
    def run():
        pred, gt, valid = pred_gt()
        value = loss_fn(pred, gt, valid)
        value.backward()
        return value, pred.grad

    return run


def dense_targets():
    pts, valid, labels = paths(80, P, 6)
    return build_dense_targets(pts, valid, labels, torch.arange(80) % B, B, K, H, W)


def focal():
    m = maps(7)
    heat = dense_targets()["heatmap"]
    return centernet_focal_loss(m["center_logits"], heat), centernet_focal_loss(m["center_logits"], heat, 1.5, 3, 9)


CASES = {
    "masked_point_l1": grad_of(vl.masked_point_l1),
    "masked_point_l1_none": lambda: vl.masked_point_l1(*pred_gt(), reduction="none"),
    "segment_mask": lambda: vl.segment_mask(*pred_gt()[1:]),
    "edge_direction_loss": grad_of(vl.edge_direction_loss),
    "last_valid_vertex": lambda: vl.last_valid_vertex(*pred_gt()[1:]),
    "pad_slot_loss": grad_of(vl.pad_slot_loss),
    "centernet_focal_loss": focal,
    "build_dense_targets": dense_targets,
    "loss_forward": loss_forward,
    "loss_forward_backward": loss_backward,
    "decode": decode,
    "build_dn_attn_mask": lambda: build_dn_attn_mask(30, 4 * 24, 4, 24),
}


def flat(result):
    if isinstance(result, dict):
        return [(key, t) for key, value in result.items() for _, t in flat(value)]
    if isinstance(result, (list, tuple)):
        return [(i, t) for i, value in enumerate(result) for _, t in flat(value)]
    return [(None, result)]


def from_threads(fn):
    """fn's results (or errors) from THREADS threads calling it CALLS times each, started together."""
    start = threading.Barrier(THREADS)
    results = [[] for _ in range(THREADS)]

    def work(i):
        start.wait()
        for _ in range(CALLS):
            try:
                results[i].append(fn())
            except Exception as exc:  # noqa: BLE001 - compared with the one-thread error
                results[i].append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return [r for per_thread in results for r in per_thread]


@pytest.mark.parametrize("name", list(CASES))
def test_threads_give_one_thread_results(name):
    fn = CASES[name]
    expected = flat(fn())
    for result in from_threads(fn):
        got = flat(result)
        assert [key for key, _ in got] == [key for key, _ in expected]
        for (key, a), (_, b) in zip(got, expected):
            assert a.dtype == b.dtype and torch.equal(a, b), key


def bad_reduction():
    return vl.masked_point_l1(*pred_gt(), reduction="mean")


def mismatched_shapes():
    pred, gt, valid = pred_gt()
    return vl.edge_direction_loss(pred[:10], gt, valid)


def loss_bad_labels():
    targets = loss_targets(4)
    targets["labels"] = targets["labels"] + K
    return polyline_loss()(maps(3), targets)


@pytest.mark.parametrize(
    "fn, kind, match",
    [
        (bad_reduction, ValueError, "unknown reduction 'mean'"),
        (mismatched_shapes, RuntimeError, "The size of tensor a"),
        (loss_bad_labels, ValueError, r"targets\['labels'\] must be category ids in 1\.\.K for real instances"),
    ],
)
def test_errors_from_threads(fn, kind, match):
    with pytest.raises(kind, match=match) as one_thread:
        fn()
    for result in from_threads(fn):
        assert type(result) is kind and str(result) == str(one_thread.value)
    # the lock is held again after each failure: later calls work
    assert vl.masked_point_l1(*pred_gt()).shape == ()
