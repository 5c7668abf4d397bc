import math
import re

import pytest
import torch

from ondrel_quilor.losses import vertex_losses as vl


def _ref_l1(pred, gt, valid):
    d = (pred.float() - gt.float()).abs().sum(-1)
    return (d * valid.float()).sum(1)


def _ref_segment_mask(gt, valid, eps=1e-6):
    if gt.shape[1] < 2:
        return torch.zeros(gt.shape[0], 0, dtype=torch.bool)
    both = valid[:, :-1] & valid[:, 1:]
    seg = gt.float()[:, 1:] - gt.float()[:, :-1]
    return both & (seg.norm(dim=-1) > eps)


def _ref_edge(pred, gt, valid, eps=1e-6):
    w = _ref_segment_mask(gt, valid, eps).float()
    pv = pred.float()[:, 1:] - pred.float()[:, :-1]
    gv = gt.float()[:, 1:] - gt.float()[:, :-1]
    dot = pv[..., 0] * gv[..., 0] + pv[..., 1] * gv[..., 1]
    den = (pv.norm(dim=-1) * gv.norm(dim=-1)).clamp(min=eps * eps)
    return ((1.0 - dot / den) * w).sum(1)


def _ref_last(gt, valid):
    n = valid.sum(1).clamp(min=1) - 1
    return gt.float()[torch.arange(gt.shape[0]), n].unsqueeze(1)


def _ref_pad(pred, gt, valid):
    d = (pred.float() - _ref_last(gt, valid)).abs().sum(-1)
    return (d * (~valid).float()).sum(1)


def _batch(m=4, p=5, seed=0):
    g = torch.Generator().manual_seed(seed)
    pred = torch.rand(m, p, 2, generator=g)
    gt = torch.rand(m, p, 2, generator=g)
    n = torch.tensor([p, 1, 0, 3, 2, p][:m] + [p] * max(0, m - 6))
    valid = torch.arange(p)[None, :] < n[:, None]
    return pred, gt, valid


LOSSES = [
    (vl.masked_point_l1, _ref_l1),
    (vl.edge_direction_loss, _ref_edge),
    (vl.pad_slot_loss, _ref_pad),
]


@pytest.mark.parametrize("fn,ref", LOSSES)
@pytest.mark.parametrize("m,p", [(4, 5), (6, 2), (3, 1), (0, 4), (0, 1)])
def test_losses_match_reference_and_reduce(fn, ref, m, p):
    pred, gt, valid = _batch(m, p)
    per = fn(pred, gt, valid, reduction="none")
    if p < 2 and fn is vl.edge_direction_loss:
        expected = torch.zeros(m)
    else:
        expected = ref(pred, gt, valid)
    assert per.dtype == torch.float32 and per.shape == (m,)
    torch.testing.assert_close(per, expected)
    total = fn(pred, gt, valid)
    assert total.dim() == 0 and total.dtype == torch.float32
    torch.testing.assert_close(total, per.sum())


@pytest.mark.parametrize("fn,ref", LOSSES)
def test_float64_and_half_inputs_give_float32(fn, ref):
    pred, gt, valid = _batch()
    for dt in (torch.float64, torch.float16):
        out = fn(pred.to(dt), gt.to(dt), valid, reduction="none")
        assert out.dtype == torch.float32
        torch.testing.assert_close(out, ref(pred.to(dt), gt.to(dt), valid))


@pytest.mark.parametrize("bad", ["mean", "Sum", "NONE", None, 0])
@pytest.mark.parametrize("fn", [vl.masked_point_l1, vl.edge_direction_loss, vl.pad_slot_loss])
def test_unknown_reduction(fn, bad):
    pred, gt, valid = _batch(2, 1)
    with pytest.raises(ValueError, match=re.escape(f"unknown reduction {bad!r}")):
        fn(pred, gt, valid, reduction=bad)


def test_reduce_none_returns_same_object_and_sum_of_empty():
    v = torch.arange(3.0)
    assert vl._reduce(v, "none") is v
    assert vl._reduce(per_instance=v, reduction="sum").item() == 3.0
    assert vl._reduce(torch.zeros(0), "sum").shape == ()
    with pytest.raises(ValueError, match=re.escape("unknown reduction 'mean'")):
        vl._reduce(v, "mean")


@pytest.mark.parametrize(
    "gt,valid,expected",
    [
        # repeated vertex, invalid end, too-short segment
        ([[0, 0], [1, 0], [1, 0], [1, 1], [1, 1]], [1, 1, 1, 1, 0], [True, False, True, False]),
        ([[0, 0], [1e-6, 0]], [1, 1], [False]),  # length == eps is not usable
        ([[0, 0], [2e-6, 0]], [1, 1], [True]),
        ([[0, 0], [0, 3]], [1, 0], [False]),
    ],
)
def test_segment_mask_cases(gt, valid, expected):
    out = vl.segment_mask(torch.tensor([gt], dtype=torch.float64), torch.tensor([valid], dtype=torch.bool))
    assert out.dtype == torch.bool and out.tolist() == [expected]


@pytest.mark.parametrize("m,p,shape", [(3, 1, (3, 0)), (0, 4, (0, 3)), (0, 1, (0, 0))])
def test_segment_mask_shapes(m, p, shape):
    out = vl.segment_mask(torch.zeros(m, p, 2), torch.ones(m, p, dtype=torch.bool), eps=0.5)
    assert out.shape == shape and out.dtype == torch.bool


@pytest.mark.parametrize(
    "pred_seg,expected", [([2.0, 0.0], 0.0), ([0.0, 5.0], 1.0), ([-3.0, 0.0], 2.0), ([0.0, 0.0], 1.0)]
)
def test_edge_direction_values(pred_seg, expected):
    gt = torch.tensor([[[0.0, 0.0], [1.0, 0.0]]])
    pred = torch.tensor([[[1.0, 1.0], [1.0 + pred_seg[0], 1.0 + pred_seg[1]]]])
    out = vl.edge_direction_loss(pred, gt, torch.ones(1, 2, dtype=torch.bool), reduction="none")
    assert out.item() == pytest.approx(expected, abs=1e-6)


def test_edge_direction_clamped_denominator():
    gt = torch.tensor([[[0.0, 0.0], [1.0, 0.0]]])
    pred = torch.tensor([[[0.0, 0.0], [1e-13, 0.0]]])
    out = vl.edge_direction_loss(pred, gt, torch.ones(1, 2, dtype=torch.bool))
    assert out.item() == pytest.approx(1.0 - 1e-13 / 1e-12, rel=1e-4)


def test_last_valid_vertex_counts_and_gradient():
    gt = torch.arange(12, dtype=torch.float64).reshape(3, 2, 2).requires_grad_()
    valid = torch.tensor([[1, 1], [0, 0], [1, 0]], dtype=torch.bool)
    out = vl.last_valid_vertex(gt, valid)
    assert out.dtype == torch.float32 and out.shape == (3, 1, 2)
    assert out.tolist() == [[[2.0, 3.0]], [[4.0, 5.0]], [[8.0, 9.0]]]
    out.sum().backward()
    assert gt.grad.tolist() == [[[0, 0], [1, 1]], [[1, 1], [0, 0]], [[1, 1], [0, 0]]]
    # not a prefix: the count decides (slot 1)
    holey = vl.last_valid_vertex(gt.detach(), torch.tensor([[1, 0], [0, 1], [1, 1]], dtype=torch.bool))
    assert holey[0, 0].tolist() == [0.0, 1.0] and holey[1, 0].tolist() == [4.0, 5.0]
    assert vl.last_valid_vertex(torch.zeros(0, 3, 2), torch.zeros(0, 3, dtype=torch.bool)).shape == (0, 1, 2)


def test_pad_slot_loss_ignores_gt_padding():
    pred = torch.tensor([[[0.0, 0.0], [1.0, 1.0], [3.0, 1.0]]])
    valid = torch.tensor([[True, True, False]])
    gt_a = torch.tensor([[[0.0, 0.0], [1.0, 2.0], [9.0, 9.0]]])
    gt_b = gt_a.clone()
    gt_b[0, 2] = -5.0
    assert vl.pad_slot_loss(pred, gt_a, valid).item() == 3.0
    assert vl.pad_slot_loss(pred, gt_b, valid).item() == 3.0
    assert vl.pad_slot_loss(pred, gt_a, torch.ones(1, 3, dtype=torch.bool)).item() == 0.0


@pytest.mark.parametrize(
    "fn,slot_valid", [(vl.masked_point_l1, False), (vl.pad_slot_loss, True)]
)
def test_non_finite_in_masked_slot_propagates(fn, slot_valid):
    pred, gt, _ = _batch(2, 3)
    valid = torch.tensor([[True, True, False], [True, True, False]])
    pred[0, 2 if not slot_valid else 0, 0] = math.inf
    out = fn(pred, gt, valid, reduction="none")
    assert math.isnan(out[0].item()) and math.isfinite(out[1].item())


def _grads(fn, pred, gt, valid):
    p = pred.clone().requires_grad_()
    g = gt.clone().requires_grad_()
    fn(p, g, valid).backward()
    return p.grad, g.grad


@pytest.mark.parametrize("fn,ref", LOSSES)
def test_gradients_match_reference(fn, ref):
    pred, gt, valid = _batch(6, 5, seed=3)
    got = _grads(fn, pred, gt, valid)
    want = _grads(lambda p, g, v: ref(p, g, v).sum(), pred, gt, valid)
    for a, b in zip(got, want):
        torch.testing.assert_close(a, b)


def test_gradients_hand_computed():
    pred = torch.tensor([[[1.0, 0.0], [0.0, 2.0]]], requires_grad=True)
    gt = torch.tensor([[[0.0, 0.0], [1.0, 1.0]]], requires_grad=True)
    valid = torch.tensor([[True, True]])
    vl.masked_point_l1(pred, gt, valid).backward()
    assert pred.grad.tolist() == [[[1.0, 0.0], [-1.0, 1.0]]]  # sign(0) = 0
    assert gt.grad.tolist() == [[[-1.0, 0.0], [1.0, -1.0]]]
    # perpendicular segments: d(1 - cos)/d pv = -gv / (|pv||gv|) at dot = 0
    pred = torch.tensor([[[0.0, 0.0], [0.0, 2.0]]], requires_grad=True)
    gt = torch.tensor([[[0.0, 0.0], [4.0, 0.0]]], requires_grad=True)
    vl.edge_direction_loss(pred, gt, valid).backward()
    torch.testing.assert_close(pred.grad, torch.tensor([[[0.5, 0.0], [-0.5, 0.0]]]))
    torch.testing.assert_close(gt.grad, torch.tensor([[[0.0, 0.25], [0.0, -0.25]]]))


def test_pad_slot_gradient_reaches_last_valid_gt():
    pred = torch.tensor([[[0.0, 0.0], [2.0, 3.0], [5.0, -1.0]]], requires_grad=True)
    gt = torch.tensor([[[0.0, 0.0], [1.0, 1.0], [1.0, 1.0]]], requires_grad=True)
    vl.pad_slot_loss(pred, gt, torch.tensor([[True, False, False]])).backward()
    assert pred.grad.tolist() == [[[0.0, 0.0], [1.0, 1.0], [1.0, -1.0]]]
    assert gt.grad.tolist() == [[[-2.0, 0.0], [0.0, 0.0], [0.0, 0.0]]]


def test_masks_carry_no_gradient_and_inputs_untouched():
    pred, gt, valid = _batch()
    before = (pred.clone(), gt.clone(), valid.clone())
    assert not vl.segment_mask(gt.requires_grad_(), valid).requires_grad
    for fn, _ in LOSSES:
        fn(pred, gt, valid)
    assert all(torch.equal(a, b) for a, b in zip(before, (pred, gt, valid)))


def test_keywords_and_defaults():
    pred, gt, valid = _batch()
    out = vl.edge_direction_loss(pred=pred, gt=gt, valid=valid, eps=1e-6, reduction="none")
    torch.testing.assert_close(out, vl.edge_direction_loss(pred, gt, valid, 1e-6, "none"))
    assert torch.equal(vl.segment_mask(gt=gt, valid=valid, eps=1e-6), vl.segment_mask(gt, valid))


@pytest.mark.parametrize("call", [
    lambda gt, valid, eps: vl.segment_mask(gt, valid, eps=eps),
    lambda gt, valid, eps: vl.edge_direction_loss(gt, gt, valid, eps=eps, reduction="none"),
])
def test_eps_is_compared_unconverted(call):
    gt, valid = torch.zeros(1, 3, 2), torch.ones(1, 3, dtype=torch.bool)
    with pytest.raises(TypeError, match="'>' not supported between instances of 'Tensor' and 'str'"):
        call(gt, valid, "0.1")
    assert call(gt[:, :1], valid[:, :1], "not a number").shape[0] == 1  # fewer than 2 slots compare nothing
