import math
import re

import numpy as np
import pytest
import torch

from ondrel_quilor.config import DEFAULTS
from ondrel_quilor.labelspace import LabelSpace
from ondrel_quilor.losses import centernet_losses as cl
from ondrel_quilor.losses.matcher import reverse_padded_points


# ---------------------------------------------------------------- reference formulas


def ref_radius(h, w, o=0.7):
    h, w = h.float(), w.float()
    b1 = h + w
    c1 = w * h * (1 - o) / (1 + o)
    r1 = (b1 + torch.sqrt(torch.clamp(b1 * b1 - 4.0 * c1, min=0.0))) / 2.0
    b2 = 2.0 * (h + w)
    c2 = (1 - o) * w * h
    r2 = (b2 + torch.sqrt(torch.clamp(b2 * b2 - 16.0 * c2, min=0.0))) / 2.0
    b3 = -2.0 * o * (h + w)
    c3 = (o - 1) * w * h
    r3 = (b3 + torch.sqrt(torch.clamp(b3 * b3 - 16.0 * o * c3, min=0.0))) / 2.0
    return torch.minimum(torch.minimum(r1, r2), r3)


def ref_dense_targets(points, valid, labels, bidx, b, k, hc, wc, min_overlap=0.7, min_radius=1):
    """The whole-map formula: every splat evaluated over every cell."""
    m, p, _ = points.shape
    pts = points.float()
    cells = torch.tensor([float(wc), float(hc)])
    center = cl.arclength_midpoints(pts, valid, cells)
    u = center * cells
    ci = torch.floor(u[:, 0]).long().clamp(0, wc - 1)
    cj = torch.floor(u[:, 1]).long().clamp(0, hc - 1)
    sub = (u - torch.stack([ci, cj], 1).float()).clamp(0.0, 1.0)
    heat = torch.zeros(b * k, hc * wc)
    radius = torch.zeros(m, dtype=torch.long)
    if m:
        vmask = valid[..., None].expand(m, p, 2)
        big = torch.full_like(pts, math.inf)
        lo = torch.where(vmask, pts, big).amin(1) * cells
        hi = torch.where(vmask, pts, -big).amax(1) * cells
        wh = (hi - lo).clamp(min=0.0)
        r = ref_radius(wh[:, 1], wh[:, 0], min_overlap)
        radius = torch.nan_to_num(r, nan=0.0).floor().long().clamp(min=int(min_radius))
        sigma = (2.0 * radius + 1.0) / 6.0
        gy, gx = torch.meshgrid(torch.arange(hc), torch.arange(wc), indexing="ij")
        dx = (gx[None] - ci[:, None, None]).float()
        dy = (gy[None] - cj[:, None, None]).float()
        g = torch.exp(-(dx * dx + dy * dy) / (2.0 * sigma[:, None, None] ** 2))
        rr = radius[:, None, None]
        inside = (dx.abs() <= rr) & (dy.abs() <= rr)
        g = g * inside.float()
        row = bidx.long() * k + (labels.long() - 1)
        heat.scatter_reduce_(0, row[:, None].expand(m, hc * wc), g.reshape(m, -1), "amax", include_self=True)
    return heat.view(b, k, hc, wc), center, ci, cj, sub, pts - center[:, None], radius


def ref_forward(loss, outputs, targets):
    center = outputs["center_logits"].float()
    off = outputs["offsets"].float()
    sub = outputs["subpixel"].float()
    b, k, hc, wc = center.shape
    p = off.shape[1] // 2
    inst = targets["inst_mask"].bool() if "inst_mask" in targets else targets["labels"] > 0
    bi, gi = torch.nonzero(inst, as_tuple=True)
    m = bi.numel()
    pts = targets["points"][bi, gi].float()
    valid = targets["valid"][bi, gi].bool()
    labels = targets["labels"][bi, gi].long()
    if pts.shape[1] < p:
        pad = p - pts.shape[1]
        pts = torch.cat([pts, pts[:, -1:].expand(m, pad, 2)], 1) if m else torch.zeros(0, p, 2)
        valid = torch.cat([valid, torch.zeros(m, pad, dtype=torch.bool)], 1)
    heat, ctr, ci, cj, tsub, toff, _ = ref_dense_targets(
        pts, valid, labels, bi, b, k, hc, wc, loss.min_overlap, loss.min_radius
    )
    lc = cl.centernet_focal_loss(center, heat, loss.focal_alpha, loss.focal_beta, num_pos=m)
    if m:
        pred_off = off[bi, :, cj, ci].reshape(m, p, 2)
        rev = reverse_padded_points(pts, valid) - ctr[:, None]
        l1 = lambda gt: ((pred_off - gt).abs().sum(-1) * valid.float()).sum(1)
        lo = torch.minimum(l1(toff), l1(rev)).sum() / valid.sum().float().clamp(min=1.0)
        ls = (sub[bi, :, cj, ci] - tsub).abs().sum() / float(m)
    else:
        lo, ls = off.sum() * 0.0, sub.sum() * 0.0
    w = loss.weights
    return {"loss_center": lc, "loss_offsets": lo, "loss_subpixel": ls,
            "loss_total": torch.zeros(()) + w["loss_center"] * lc + w["loss_offsets"] * lo + w["loss_subpixel"] * ls}


def random_instances(m, p, b, k, seed=0, spread=0.6):
    g = torch.Generator().manual_seed(seed)
    start = torch.rand(m, 1, 2, generator=g)
    steps = (torch.rand(m, p, 2, generator=g) - 0.5) * spread / p
    pts = start + steps.cumsum(1)
    n = torch.randint(1, p + 1, (m,), generator=g)
    valid = torch.arange(p)[None] < n[:, None]
    pts = torch.where(valid[..., None], pts, pts[torch.arange(m), (n - 1).clamp(min=0)][:, None])
    labels = torch.randint(1, k + 1, (m,), generator=g)
    bidx = torch.randint(0, b, (m,), generator=g)
    return pts, valid, labels, bidx


# ---------------------------------------------------------------- module surface


def test_module_surface():
    assert cl.__all__ == ["DEFAULT_WEIGHTS", "CenterNetPolylineLoss", "arclength_midpoints",
                          "build_dense_targets", "centernet_focal_loss", "gaussian_radius"]
    assert list(cl.DEFAULT_WEIGHTS.items()) == [("loss_center", 1.0), ("loss_offsets", 1.0), ("loss_subpixel", 0.1)]
    assert list(cl._CFG_KEY.items()) == [("loss_center", "center"), ("loss_offsets", "offsets"),
                                         ("loss_subpixel", "subpixel")]
    assert cl.EPS == 1e-06
    assert cl.masked_point_l1.__module__.endswith("vertex_losses")
    assert issubclass(cl.CenterNetPolylineLoss, torch.nn.Module)
    assert cl.CenterNetPolylineLoss.__module__ == "ondrel_quilor.losses.centernet_losses"
    assert cl.CenterNetPolylineLoss.__qualname__ == "CenterNetPolylineLoss"


# ---------------------------------------------------------------- gaussian_radius


@pytest.mark.parametrize(
    "h,w,o,expected",
    [
        (10, 10, 0.7, 2.733), (4, 8, 0.7, 1.471), (1, 1, 0.7, 0.2733),
        (0, 5, 0.7, 0.0), (0, 0, 0.7, 0.0), (3, 7, 1, 0.0), (3, 7, 0, 0.0), (6, 6, 0.5, 2 * 6 * (0.5 ** 0.5 - 0.5)),
    ],
)
def test_gaussian_radius_values(h, w, o, expected):
    out = cl.gaussian_radius(torch.tensor([float(h)]), torch.tensor([float(w)]), o)
    assert out.dtype == torch.float32
    assert out.item() == pytest.approx(expected, abs=1e-3)


def test_gaussian_radius_matches_formula_bitwise_and_scales():
    g = torch.Generator().manual_seed(1)
    h, w = torch.rand(200, generator=g) * 50, torch.rand(200, generator=g) * 50
    for o in (0.7, 0.3, 1, 0):
        assert torch.equal(cl.gaussian_radius(h, w, min_overlap=o), ref_radius(h, w, o))
    torch.testing.assert_close(cl.gaussian_radius(3 * h, 3 * w), 3 * cl.gaussian_radius(h, w))


def test_gaussian_radius_inputs():
    out = cl.gaussian_radius(torch.arange(3, dtype=torch.int32)[:, None], torch.tensor([[2.0, 4.0]], dtype=torch.float64))
    assert out.shape == (3, 2) and out.dtype == torch.float32
    assert cl.gaussian_radius(torch.zeros(0), torch.zeros(0)).shape == (0,)
    nan = cl.gaussian_radius(torch.tensor([math.inf, math.nan]), torch.tensor([3.0, 3.0]))
    assert torch.isnan(nan).all()
    with pytest.raises(AttributeError):
        cl.gaussian_radius(3.0, torch.tensor([1.0]))


# ---------------------------------------------------------------- arclength_midpoints


@pytest.mark.parametrize(
    "points,valid,scale,expected",
    [
        ([[0, 0], [1, 0], [1, 0], [1, 0]], [1, 1, 0, 0], None, [0.5, 0]),
        ([[0, 0], [1, 0], [2, 0]], [1, 1, 1], None, [1, 0]),
        ([[0, 0], [1, 0], [1, 0], [3, 0]], [1, 1, 1, 1], None, [1.5, 0]),
        ([[0, 0], [1, 0], [1, 1]], [1, 1, 1], [4, 2], [0.75, 0]),
        ([[0, 0], [1, 0], [1, 1]], [1, 1, 1], None, [1, 0]),
        ([[2, 3], [5, 3]], [1, 0], None, [2, 3]),  # one valid vertex
        ([[2, 3], [5, 3]], [0, 0], None, [2, 3]),  # none valid: first slot
        ([[2, 3], [2 + 4e-7, 3]], [1, 1], None, [2, 3]),  # length <= EPS
        ([[0, 0], [1, 0], [9, 9], [2, 0], [3, 0]], [1, 1, 0, 1, 1], None, [2, 0]),  # a hole zeroes both segments
    ],
)
def test_arclength_midpoints_cases(points, valid, scale, expected):
    pts = torch.tensor([points], dtype=torch.float64)
    v = torch.tensor([valid], dtype=torch.bool)
    s = None if scale is None else torch.tensor(scale)
    out = cl.arclength_midpoints(pts, v, s)
    assert out.dtype == torch.float32 and out.shape == (1, 2)
    torch.testing.assert_close(out, torch.tensor([expected], dtype=torch.float32))
    # a 0/1 integer mask gives the same result
    assert torch.equal(cl.arclength_midpoints(pts, v.long(), scale_xy=s), out)


def test_arclength_midpoints_degenerate_shapes_and_copies():
    pts = torch.rand(3, 1, 2)
    out = cl.arclength_midpoints(pts, None)
    assert torch.equal(out, pts[:, 0]) and out.data_ptr() != pts.data_ptr()
    empty = cl.arclength_midpoints(torch.zeros(0, 5, 2, dtype=torch.float64), "not read", "not read")
    assert empty.shape == (0, 2) and empty.dtype == torch.float32
    with pytest.raises(ValueError, match=re.escape("not enough values to unpack (expected 3, got 2)")):
        cl.arclength_midpoints(torch.zeros(3, 2), torch.ones(3, 2))
    with pytest.raises(ValueError, match=re.escape("too many values to unpack (expected 3)")):
        cl.arclength_midpoints(torch.zeros(1, 3, 2, 1), torch.ones(1, 3))
    with pytest.raises(AttributeError):
        cl.arclength_midpoints(torch.rand(2, 3, 2), torch.ones(2, 3, dtype=torch.bool), [1.0, 2.0])


def test_arclength_midpoints_gradient():
    pts = torch.tensor([[[0.0, 0.0], [2.0, 0.0], [2.0, 2.0]]], requires_grad=True)
    cl.arclength_midpoints(pts, torch.ones(1, 3, dtype=torch.bool))[0, 0].backward()
    # the midpoint is the vertex (2, 0) reached exactly: t = 0 on segment 1
    assert pts.grad[0, 1, 0].item() == pytest.approx(1.0, abs=1e-6)


# ---------------------------------------------------------------- build_dense_targets


KEYS = ["heatmap", "center", "ci", "cj", "subpixel", "offsets", "radius"]


@pytest.mark.parametrize(
    "m,p,b,k,hc,wc,min_overlap,min_radius,spread",
    [
        (12, 4, 2, 3, 16, 16, 0.7, 1, 0.6),
        (40, 6, 3, 2, 9, 23, 0.7, 0, 0.3),   # non-square, min radius 0
        (30, 3, 1, 1, 8, 8, 0.1, 1, 3.0),    # radii beyond the map, centres out of frame
        (25, 5, 2, 4, 32, 20, 0.9, 3, 0.05),
        (0, 4, 2, 3, 8, 8, 0.7, 1, 0.6),
        (20, 4, 2, 2, 12, 12, 1.5, -1, 0.6),  # negative radii: no splat at all
        (15, 5, 1, 2, 6, 40, 0.7, 1, 1.0),   # windows cut at the top and bottom rows
    ],
)
def test_dense_targets_equal_full_map_formula(m, p, b, k, hc, wc, min_overlap, min_radius, spread):
    pts, valid, labels, bidx = random_instances(m, p, b, k, seed=m + hc, spread=spread)
    got = cl.build_dense_targets(pts, valid, labels, bidx, b, k, hc, wc, min_overlap, min_radius)
    want = ref_dense_targets(pts, valid, labels, bidx, b, k, hc, wc, min_overlap, min_radius)
    assert list(got) == KEYS
    for key, ref in zip(KEYS, want):
        assert got[key].dtype == ref.dtype and torch.equal(got[key], ref), key
    peak = got["heatmap"][bidx, labels - 1, got["cj"], got["ci"]]
    assert (peak[got["radius"] >= 0] == 1.0).all()  # a negative radius sets no cell


def test_dense_targets_same_cell_and_overlap_take_maximum():
    pts = torch.tensor([[[0.40, 0.5], [0.60, 0.5]], [[0.49, 0.3], [0.51, 0.7]], [[0.6, 0.5], [0.7, 0.5]]])
    valid = torch.ones(3, 2, dtype=torch.bool)
    args = (torch.tensor([1, 1, 1]), torch.tensor([0, 0, 0]), 1, 1, 20, 20)
    both = cl.build_dense_targets(pts, valid, *args)["heatmap"]
    singles = [cl.build_dense_targets(pts[i:i + 1], valid[:1], args[0][:1], args[1][:1], *args[2:])["heatmap"]
               for i in range(3)]
    assert torch.equal(both, torch.maximum(torch.maximum(singles[0], singles[1]), singles[2]))
    assert (both == 1.0).sum() == 2  # the first two share the centre cell


def test_dense_targets_worked_splats():
    # a 10 x 10 cell box: radius 2, sigma 5/6; a thin line: radius min_radius = 1
    pts = torch.tensor([[[0.1, 0.1], [0.6, 0.6]], [[0.1, 0.8], [0.9, 0.8]]])
    d = cl.build_dense_targets(points=pts, valid=torch.ones(2, 2, dtype=torch.bool), labels=torch.tensor([1, 2]),
                               batch_index=torch.tensor([0, 0]), batch_size=1, num_classes=2, hc=20, wc=20,
                               min_overlap=0.7, min_radius=1)
    assert d["radius"].tolist() == [2, 1]
    h = d["heatmap"][0, 0]
    cj, ci = d["cj"][0].item(), d["ci"][0].item()
    assert h[cj, ci] == 1.0
    assert h[cj, ci + 1].item() == pytest.approx(math.exp(-0.72), abs=1e-6)
    assert h[cj + 1, ci + 1].item() == pytest.approx(math.exp(-1.44), abs=1e-6)
    assert h[cj, ci + 2].item() == pytest.approx(math.exp(-2.88), abs=1e-6)
    assert h[cj, ci + 3] == 0.0
    line = d["heatmap"][0, 1]
    cj, ci = d["cj"][1].item(), d["ci"][1].item()
    window = line[cj - 1:cj + 2, ci - 1:ci + 2]
    torch.testing.assert_close(window, torch.tensor(
        [[math.exp(-4), math.exp(-2), math.exp(-4)], [math.exp(-2), 1.0, math.exp(-2)],
         [math.exp(-4), math.exp(-2), math.exp(-4)]]))
    assert line.sum().item() == pytest.approx(window.sum().item())


@pytest.mark.parametrize(
    "x,ci,sub",
    [(1.0, 7, 1.0), (1.3, 7, 1.0), (-0.2, 0, 0.0), (0.5, 4, 0.0), (0.3, 2, 0.4)],
)
def test_dense_targets_centre_cells_clamp(x, ci, sub):
    pts = torch.tensor([[[x, 0.5], [x, 0.5]]])
    d = cl.build_dense_targets(pts, torch.ones(1, 2, dtype=torch.bool), torch.tensor([1]), torch.tensor([0]), 1, 1, 8, 8)
    assert d["ci"].item() == ci and d["cj"].item() == 4
    assert d["subpixel"][0, 0].item() == pytest.approx(sub, abs=1e-6)
    assert torch.equal(d["offsets"], pts - d["center"][:, None])


def test_dense_targets_invert_through_decoder_and_gradients():
    pts, valid, labels, bidx = random_instances(10, 5, 2, 3, seed=4, spread=0.3)
    pts = pts.clamp(0.0, 1.0).requires_grad_()
    d = cl.build_dense_targets(pts, valid, labels, bidx, 2, 3, 24, 32)
    decoded = (torch.stack([d["ci"], d["cj"]], 1) + d["subpixel"]) / torch.tensor([32.0, 24.0])
    torch.testing.assert_close(decoded, d["center"])
    torch.testing.assert_close(d["center"][:, None] + d["offsets"], pts)
    assert not d["heatmap"].requires_grad
    (d["center"].sum() + d["subpixel"].sum() + d["offsets"].sum()).backward()
    assert pts.grad is not None and torch.isfinite(pts.grad).all()


def test_dense_targets_empty_and_degenerate_instances():
    d = cl.build_dense_targets(torch.zeros(0, 4, 2), torch.zeros(0, 4, dtype=torch.bool), torch.zeros(0, dtype=torch.long),
                               torch.zeros(0, dtype=torch.long), 2, 3, 5, 6)
    assert [tuple(d[k].shape) for k in KEYS] == [(2, 3, 5, 6), (0, 2), (0,), (0,), (0, 2), (0, 4, 2), (0,)]
    assert d["ci"].dtype == d["radius"].dtype == torch.long and not d["heatmap"].any()
    # no valid vertex: the first slot is the centre, box (0, 0), radius min_radius; min_radius 0 sets one cell
    pts = torch.tensor([[[0.5, 0.5], [0.9, 0.9]]])
    for mr, cells in ((2, 25), (0, 1)):
        d = cl.build_dense_targets(pts, torch.zeros(1, 2, dtype=torch.bool), torch.tensor([1]), torch.tensor([0]),
                                   1, 1, 10, 10, min_radius=mr)
        assert d["radius"].item() == mr and (d["heatmap"] > 0).sum() == cells
    assert cl.build_dense_targets(pts, torch.ones(1, 2, dtype=torch.bool), torch.tensor([1]), torch.tensor([0]),
                                  1, 1, 10, 10, min_radius=2.9)["radius"].item() == 2


# ---------------------------------------------------------------- centernet_focal_loss


@pytest.mark.parametrize(
    "target,num_pos,expected",
    [
        (1.0, None, -math.log(0.5) * 0.25),
        (0.0, None, -math.log(0.5) * 0.25),
        (1.0, 3, -math.log(0.5) * 0.25 / 3),
        (1.0, 0.5, -math.log(0.5) * 0.25),
        (1.0, -2, -math.log(0.5) * 0.25),
        (1.0, "4", -math.log(0.5) * 0.25 / 4),
        (1.0, torch.tensor([2.0]), -math.log(0.5) * 0.25 / 2),
        (0.9999995, None, -math.log(0.5) * 0.25),  # a positive
        (0.99999, None, -math.log(0.5) * 0.25 * 1e-20),  # a negative with a tiny penalty
        (1.5, None, -math.log(0.5) * 0.25),
        (-1.0, None, -math.log(0.5) * 0.25 * 16),
    ],
)
def test_focal_loss_single_cell(target, num_pos, expected):
    out = cl.centernet_focal_loss(torch.zeros(1, 1, 1, 1), torch.full((1, 1, 1, 1), target), num_pos=num_pos)
    assert out.dtype == torch.float32 and out.dim() == 0
    assert out.item() == pytest.approx(expected, rel=1e-4)


def test_focal_loss_matches_formula_and_gradient():
    g = torch.Generator().manual_seed(2)
    logits = (torch.randn(2, 3, 8, 8, generator=g) * 6).double().requires_grad_()
    gt = torch.rand(2, 3, 8, 8, generator=g) ** 3
    gt[0, 1, 2, 3] = gt[1, 2, 5, 5] = 1.0

    def ref(x, alpha=2.0, beta=4.0):
        pred = torch.sigmoid(x.float()).clamp(1e-4, 1 - 1e-4)
        pos = (gt >= 0.999999).float()
        pl = torch.log(pred) * (1.0 - pred) ** alpha * pos
        nl = torch.log(1.0 - pred) * pred ** alpha * torch.clamp(1.0 - gt, min=0.0) ** beta * (1.0 - pos)
        return -(pl.sum() + nl.sum()) / pos.sum().clamp(min=1.0)

    out = cl.centernet_focal_loss(logits, gt)
    assert out.dtype == torch.float32
    torch.testing.assert_close(out, ref(logits))
    out.backward()
    x2 = logits.detach().clone().requires_grad_()
    ref(x2).backward()
    torch.testing.assert_close(logits.grad, x2.grad)
    assert (logits.grad[logits.detach().abs() > 9.3] == 0).all()  # clamped cells pass no gradient
    alt = cl.centernet_focal_loss(logits.half(), gt, alpha=torch.tensor(3.0), beta=2)
    torch.testing.assert_close(alt, ref(logits.half(), 3.0, 2), rtol=1e-4, atol=1e-4)
    nan = logits.detach().clone()
    nan[0, 0, 0, 0] = math.nan
    assert math.isnan(cl.centernet_focal_loss(nan, gt).item())


# ---------------------------------------------------------------- CenterNetPolylineLoss: construction


class _Space:
    def __init__(self, k, p):
        self.num_classes, self.p_max = k, p


@pytest.mark.parametrize(
    "cfg,weights",
    [
        (None, [1.0, 1.0, 0.1]),
        ({}, [1.0, 1.0, 0.1]),
        ([], [1.0, 1.0, 0.1]),
        ({"center": 2, "subpixel": "0.5", "loss_offsets": 9}, [2.0, 1.0, 0.5]),
        ([("offsets", 3)], [1.0, 3.0, 0.1]),
        ({"subpixel": 0.2, "offsets": 4.0, "center": 1.5, "focal_alpha": 7}, [1.5, 4.0, 0.2]),
        (DEFAULTS["loss"], [1.0, 1.0, 0.1]),
    ],
)
def test_loss_weights_from_config(labelspace, cfg, weights):
    loss = cl.CenterNetPolylineLoss(labelspace, cfg)
    assert list(loss.weights) == ["loss_center", "loss_offsets", "loss_subpixel"]
    assert list(loss.weights.values()) == weights
    assert all(type(v) is float for v in loss.weights.values())


def test_loss_defaults_and_conversions(labelspace):
    loss = cl.CenterNetPolylineLoss(labelspace)
    assert (loss.num_classes, loss.p_max, loss.focal_alpha, loss.focal_beta, loss.min_overlap, loss.min_radius) == (
        3, 8, 2.0, 4.0, 0.7, 1)
    assert list(loss.parameters()) == [] and loss.state_dict() == {} and list(loss.children()) == []
    assert not any(v is labelspace for v in vars(loss).values())
    other = cl.CenterNetPolylineLoss(labelspace=_Space(np.int64(4), 6.0), cfg_loss={"center": 1}, focal_alpha="3",
                                     focal_beta=5, min_overlap="0.5", min_radius=2.9)
    assert (other.num_classes, other.p_max, other.focal_alpha, other.focal_beta, other.min_overlap, other.min_radius) == (
        4, 6, 3.0, 5.0, 0.5, 2)
    assert type(other.num_classes) is int and type(other.focal_beta) is float


def test_loss_config_is_copied_and_defaults_read_at_construction(labelspace, monkeypatch):
    cfg = {"center": 2.0}
    loss = cl.CenterNetPolylineLoss(labelspace, cfg)
    cfg["center"] = 5.0
    assert loss.weights["loss_center"] == 2.0
    monkeypatch.setitem(cl.DEFAULT_WEIGHTS, "loss_subpixel", 0.25)
    assert cl.CenterNetPolylineLoss(labelspace).weights["loss_subpixel"] == 0.25


@pytest.mark.parametrize(
    "kwargs,kind",
    [
        ({"cfg_loss": {"center": None}}, TypeError),
        ({"cfg_loss": {"offsets": "heavy"}}, ValueError),
        ({"cfg_loss": 5}, TypeError),
        ({"focal_alpha": "x"}, ValueError),
        ({"min_radius": None}, TypeError),
    ],
)
def test_loss_construction_errors(labelspace, kwargs, kind):
    with pytest.raises(kind):
        cl.CenterNetPolylineLoss(labelspace, **kwargs)


def test_loss_labelspace_without_attributes():
    with pytest.raises(AttributeError):
        cl.CenterNetPolylineLoss(object())


# ---------------------------------------------------------------- CenterNetPolylineLoss: forward


def make_batch(b=2, k=3, hc=16, wc=20, p=8, g=4, pt=None, seed=0, dtype=torch.float32):
    gen = torch.Generator().manual_seed(seed)
    pt = p if pt is None else pt
    outputs = {
        "center_logits": torch.randn(b, k, hc, wc, generator=gen).to(dtype).requires_grad_(),
        "offsets": (torch.randn(b, 2 * p, hc, wc, generator=gen) * 0.1).to(dtype).requires_grad_(),
        "subpixel": torch.rand(b, 2, hc, wc, generator=gen).to(dtype).requires_grad_(),
    }
    pts, valid, labels, _ = random_instances(b * g, pt, 1, k, seed=seed + 1, spread=0.5)
    labels = labels.view(b, g)
    labels[:, -1] = 0
    targets = {"labels": labels, "points": pts.clamp(0, 1).view(b, g, pt, 2), "valid": valid.view(b, g, pt),
               "n_points": valid.view(b, g, pt).sum(-1)}
    return outputs, targets


def assert_same_dict(got, want):
    assert list(got) == ["loss_center", "loss_offsets", "loss_subpixel", "loss_total"]
    for key in got:
        assert got[key].dtype == torch.float32 and got[key].dim() == 0 and got[key].device == want[key].device
        torch.testing.assert_close(got[key], want[key], rtol=1e-6, atol=1e-7)


@pytest.mark.parametrize(
    "case",
    [
        {},
        {"p": 6, "pt": 3},  # shorter target paths are padded
        {"b": 1, "k": 1, "hc": 8, "wc": 8, "p": 2},
        {"dtype": torch.float16},
        {"inst_mask": True},
    ],
)
def test_forward_matches_reference(labelspace, case):
    case = dict(case)
    use_mask = case.pop("inst_mask", False)
    loss = cl.CenterNetPolylineLoss(_Space(case.get("k", 3), case.get("p", 8)), {"subpixel": 0.3})
    outputs, targets = make_batch(**case)
    if use_mask:
        targets["inst_mask"] = torch.tensor([[1, 0, 1, 0], [0, 1, 1, 0]], dtype=torch.uint8)
    before = {k: v.clone() for k, v in targets.items()}
    got = loss(outputs, targets)
    assert_same_dict(got, ref_forward(loss, outputs, targets))
    assert all(torch.equal(before[k], targets[k]) for k in before)
    got["loss_total"].backward()
    assert all(t.grad is not None for t in outputs.values())


def test_forward_padding_equals_prepadded_batch():
    loss = cl.CenterNetPolylineLoss(_Space(3, 6))
    outputs, targets = make_batch(p=6, pt=3, seed=5)
    padded = dict(targets)
    pad = targets["points"][:, :, -1:].expand(-1, -1, 3, -1)
    padded["points"] = torch.cat([targets["points"], pad], 2)
    padded["valid"] = torch.cat([targets["valid"], torch.zeros(2, 4, 3, dtype=torch.bool)], 2)
    a, b = loss(outputs, targets), loss(outputs, padded)
    assert all(torch.equal(a[k], b[k]) for k in a)


def test_forward_takes_better_vertex_order():
    loss = cl.CenterNetPolylineLoss(_Space(1, 3))
    pts = torch.tensor([[[[0.2, 0.2], [0.5, 0.3], [0.8, 0.7]]]])
    targets = {"labels": torch.tensor([[1]]), "points": pts, "valid": torch.ones(1, 1, 3, dtype=torch.bool)}
    d = cl.build_dense_targets(pts[0], targets["valid"][0], torch.tensor([1]), torch.tensor([0]), 1, 1, 10, 10)
    ci, cj = d["ci"].item(), d["cj"].item()
    for order in (d["offsets"][0], d["offsets"][0].flip(0)):
        off = torch.zeros(1, 6, 10, 10)
        off[0, :, cj, ci] = order.reshape(-1)
        outputs = {"center_logits": torch.zeros(1, 1, 10, 10), "offsets": off, "subpixel": torch.zeros(1, 2, 10, 10)}
        assert loss(outputs, targets)["loss_offsets"].item() == pytest.approx(0.0, abs=1e-7)


def test_forward_without_instances_keeps_maps_in_graph():
    loss = cl.CenterNetPolylineLoss(_Space(3, 8), {"center": 2.0})
    outputs, targets = make_batch(pt=10)  # more target slots than predicted: fine without instances
    targets["labels"] = torch.zeros_like(targets["labels"])
    out = loss(outputs, targets)
    assert out["loss_offsets"].item() == 0.0 and out["loss_subpixel"].item() == 0.0
    torch.testing.assert_close(out["loss_total"], 2.0 * out["loss_center"])
    torch.testing.assert_close(out["loss_center"], cl.centernet_focal_loss(
        outputs["center_logits"], torch.zeros(2, 3, 16, 20), num_pos=0))
    out["loss_total"].backward()
    assert torch.equal(outputs["offsets"].grad, torch.zeros_like(outputs["offsets"]))
    assert torch.equal(outputs["subpixel"].grad, torch.zeros_like(outputs["subpixel"]))
    targets["inst_mask"] = torch.zeros(2, 4)
    targets["labels"] = torch.full_like(targets["labels"], 99)  # not real: never checked
    assert loss(outputs, targets)["loss_offsets"].item() == 0.0


def test_forward_reads_attributes_each_call(labelspace):
    loss = cl.CenterNetPolylineLoss(labelspace)
    outputs, targets = make_batch()
    first = loss(outputs, targets)
    loss.weights["loss_subpixel"] = 10.0
    loss.min_radius = 3
    second = loss.forward(outputs=outputs, targets=targets)
    assert second["loss_subpixel"].item() == first["loss_subpixel"].item()
    assert second["loss_center"].item() != first["loss_center"].item()
    expected = torch.zeros(()) + second["loss_center"] + second["loss_offsets"] + 10.0 * second["loss_subpixel"]
    assert torch.equal(second["loss_total"], expected)


def _shaped(**shapes):
    maps = {"center_logits": (2, 3, 16, 20), "offsets": (2, 16, 16, 20), "subpixel": (2, 2, 16, 20)}
    maps.update(shapes)
    return {k: torch.zeros(v) for k, v in maps.items()}


@pytest.mark.parametrize(
    "shapes,message",
    [
        ({"center_logits": (2, 4, 16, 20)}, "center_logits must be (B, 3, Hc, Wc), got (2, 4, 16, 20)"),
        ({"center_logits": (3, 16, 20)}, "center_logits must be (B, 3, Hc, Wc), got (3, 16, 20)"),
        ({"offsets": (2, 17, 16, 20)}, "offsets must be (B, 2 * P >= 16, 16, 20), got (2, 17, 16, 20)"),
        ({"offsets": (2, 14, 16, 20)}, "offsets must be (B, 2 * P >= 16, 16, 20), got (2, 14, 16, 20)"),
        ({"offsets": (2, 16, 16, 21)}, "offsets must be (B, 2 * P >= 16, 16, 20), got (2, 16, 16, 21)"),
        ({"offsets": (1, 16, 16, 20)}, "offsets must be (B, 2 * P >= 16, 16, 20), got (1, 16, 16, 20)"),
        ({"offsets": (2, 16, 16, 20, 1)}, "offsets must be (B, 2 * P >= 16, 16, 20), got (2, 16, 16, 20, 1)"),
        ({"subpixel": (2, 3, 16, 20)}, "subpixel must be (B, 2, 16, 20), got (2, 3, 16, 20)"),
        ({"subpixel": (2,)}, "subpixel must be (B, 2, 16, 20), got (2,)"),
    ],
)
def test_forward_shape_messages(labelspace, shapes, message):
    loss = cl.CenterNetPolylineLoss(labelspace)
    with pytest.raises(ValueError, match=re.escape(message)):
        loss(_shaped(**shapes), {})  # checked before any target key is read


def test_forward_accepts_extra_offset_channels(labelspace):
    out = cl.CenterNetPolylineLoss(labelspace)(_shaped(offsets=(2, 20, 16, 20)), make_batch(p=8)[1])
    assert torch.isfinite(out["loss_total"])


def test_forward_missing_keys_and_index_error(labelspace):
    loss = cl.CenterNetPolylineLoss(labelspace)
    maps = _shaped()
    with pytest.raises(KeyError, match="center_logits"):
        loss({"offsets": maps["offsets"]}, {})
    with pytest.raises(IndexError):
        loss(_shaped(offsets=(2,)), {})
    _, targets = make_batch()
    for key, present in (("labels", {"inst_mask", "points", "valid"}), ("points", {"labels"}), ("valid", {"labels", "points"})):
        with pytest.raises(KeyError, match=key):
            loss(maps, {k: targets[k] if k != "inst_mask" else torch.ones(2, 4) for k in present})


@pytest.mark.parametrize(
    "labels,mask,fails",
    [
        ([[1, 3, 0, 0], [2, 0, 0, 0]], None, False),
        ([[1, -1, 0, 0], [2, 0, 0, 0]], None, False),   # not real without a mask
        ([[1, 4, 0, 0], [2, 0, 0, 0]], None, True),
        ([[1, 0, 0, 0], [2, 0, 0, 0]], [[1, 1, 0, 0], [1, 0, 0, 0]], True),
        ([[1, 9, 0, 0], [2, 0, 0, 0]], [[1, 0, 0, 0], [1, 0, 0, 0]], False),
    ],
)
def test_forward_labels_check(labelspace, labels, mask, fails):
    loss = cl.CenterNetPolylineLoss(labelspace)
    outputs, targets = make_batch()
    targets["labels"] = torch.tensor(labels)
    if mask is not None:
        targets["inst_mask"] = torch.tensor(mask, dtype=torch.bool)
    if fails:
        with pytest.raises(ValueError, match=re.escape("targets['labels'] must be category ids in 1..K for real instances")):
            loss(outputs, targets)
    else:
        assert torch.isfinite(loss(outputs, targets)["loss_total"])


@pytest.mark.parametrize(
    "poison,with_instances,names",
    [
        ({"offsets": math.inf}, False, "loss_offsets"),
        ({"subpixel": math.nan, "offsets": math.nan}, False, "loss_offsets, loss_subpixel"),
        ({"center_logits": math.nan}, True, "loss_center"),
        ({"center_logits": math.nan, "subpixel": math.inf}, True, "loss_center, loss_subpixel"),
    ],
)
def test_forward_non_finite_components(labelspace, poison, with_instances, names):
    loss = cl.CenterNetPolylineLoss(labelspace)
    outputs, targets = make_batch()
    outputs = {k: v.detach().clone() for k, v in outputs.items()}
    if not with_instances:
        targets["labels"] = torch.zeros_like(targets["labels"])
    for key, value in poison.items():
        outputs[key].fill_(value)
    with pytest.raises(ValueError, match=re.escape(f"non-finite loss component(s): {names}")):
        loss(outputs, targets)


def test_forward_infinite_weight_is_not_checked(labelspace):
    loss = cl.CenterNetPolylineLoss(labelspace, {"subpixel": math.inf})
    out = loss(*make_batch())
    assert math.isinf(out["loss_total"].item())
