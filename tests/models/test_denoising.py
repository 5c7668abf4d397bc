import copy
import pickle
import re

import pytest
import torch

from ondrel_quilor.models import denoising
from ondrel_quilor.models.denoising import DNQueryGenerator, build_dn_attn_mask


def reference_forward(gen, targets, pt_content, pt_pos):
    """Step-by-step plain-torch version of DNQueryGenerator.forward."""
    labels = targets["labels"]
    inst_mask = targets["inst_mask"].bool()
    points = targets["points"].float()
    n_points = targets["n_points"].long()
    dev = labels.device
    B, G = labels.shape
    P = gen.p_max
    if points.shape[2] < P:
        pad = points[:, :, -1:].expand(B, G, P - points.shape[2], 2)
        points = torch.cat([points, pad], dim=2)
    max_gt = int(inst_mask.sum(1).max()) if inst_mask.numel() else 0
    if max_gt == 0:
        return None
    n_gt = min(max_gt, gen.max_instances)
    num_groups = min(gen.max_groups, max(1, gen.max_instances // max(1, n_gt)))
    order = torch.argsort((~inst_mask).to(torch.int8), dim=1, stable=True)[:, :n_gt]
    sel = inst_mask.gather(1, order)
    gt_index = torch.where(sel, order, torch.full_like(order, -1))
    lab = labels.gather(1, order)
    lab = torch.where(sel, lab.to(torch.promote_types(lab.dtype, torch.int64)), 0)
    npt = torch.where(sel, n_points.gather(1, order), 1).clamp(1, P)
    pts = points.gather(1, order[:, :, None, None].expand(B, n_gt, P, 2))
    pts = torch.where(sel[:, :, None, None], pts, torch.full_like(pts, 0.5))
    rep = 2 * num_groups
    gt_index, lab, npt = gt_index.repeat(1, rep), lab.repeat(1, rep), npt.repeat(1, rep)
    pts = pts.repeat(1, rep, 1, 1)
    n_dn = rep * n_gt
    row = torch.cat([torch.zeros(n_gt, dtype=torch.bool), torch.ones(n_gt, dtype=torch.bool)]).to(dev)
    is_neg = row.repeat(num_groups).expand(B, n_dn)
    lam = gen.point_noise
    u = torch.rand(B, n_dn, P, 2, device=dev)
    pos_noise = (u * 2.0 - 1.0) * lam
    sign = torch.where(torch.rand(B, n_dn, P, 2, device=dev) < 0.5, -1.0, 1.0)
    neg_noise = sign * (lam + (u * lam) * max(gen.neg_scale - 1.0, 0.0))
    noise = torch.where(is_neg[:, :, None, None], neg_noise, pos_noise)
    noised = (pts + noise).clamp(0.0, 1.0)
    rev = torch.rand(B, n_dn, device=dev) < 0.5
    j = torch.arange(P, device=dev).expand(B, n_dn, P)
    idx = torch.where(rev[..., None], (npt[..., None] - 1 - j).clamp(min=0), j)
    noised = noised.gather(2, idx[..., None].expand(B, n_dn, P, 2))
    flip = (torch.rand(B, n_dn, device=dev) < gen.label_noise) & (lab > 0)
    rand_lab = torch.randint(1, gen.num_classes + 1, (B, n_dn), device=dev)
    noised_lab = torch.where(flip, rand_lab, lab)
    emb_idx = torch.where(noised_lab > 0, noised_lab - 1, gen.num_classes)
    content = gen.label_embed(emb_idx)[:, :, None, :] + pt_content.float() + gen.dn_indicator.weight[0]
    meta = {"num_groups": num_groups, "dn_per_group": 2 * n_gt, "num_instances": n_dn, "gt_index": gt_index,
            "is_negative": is_neg.contiguous(), "reversed": rev, "noised_labels": noised_lab}
    D = gen.d_model
    return (content.reshape(B, n_dn * P, D), pt_pos.expand(B, n_dn, P, D).reshape(B, n_dn * P, D),
            noised.reshape(B, n_dn * P, 2), meta)


def make_batch(mask_rows, n_points=None, slots=3, labels=None, label_dtype=torch.int64, seed=0):
    mask = torch.tensor(mask_rows, dtype=torch.bool)
    B, G = mask.shape
    gen = torch.Generator().manual_seed(seed)
    if labels is None:
        labels = torch.randint(1, 4, (B, G), generator=gen) * mask
    labels = torch.as_tensor(labels).to(label_dtype)
    if n_points is None:
        n_points = torch.randint(0, slots + 3, (B, G), generator=gen)
    return {"labels": labels, "inst_mask": mask.to(torch.uint8), "points": torch.rand(B, G, slots, 2, generator=gen),
            "n_points": torch.as_tensor(n_points).to(torch.int32), "valid": torch.ones(B, G, slots, dtype=torch.bool)}


def embeddings(P=5, D=6):
    gen = torch.Generator().manual_seed(1)
    return torch.randn(P, D, generator=gen), torch.randn(P, D, generator=gen)


def run(gen, batch, seed=123, **kw):
    pt_content, pt_pos = kw.pop("embeds", embeddings(gen.p_max, gen.d_model))
    torch.manual_seed(seed)
    return gen(batch, kw.pop("batch_size", 2), pt_content, pt_pos)


def assert_same(out, ref):
    for got, exp in zip(out[:3], ref[:3]):
        assert got.dtype == exp.dtype and torch.equal(got, exp)
    assert list(out[3]) == list(ref[3])
    for key, exp in ref[3].items():
        got = out[3][key]
        if isinstance(exp, int):
            assert type(got) is int and got == exp
        else:
            assert got.dtype == exp.dtype and torch.equal(got, exp), key


SELECTION_ROWS = [[False, True, False, True, True], [True, False, False, False, False]]
REFERENCE_CASES = [
    dict(gen=dict(), rows=SELECTION_ROWS, slots=3),
    dict(gen=dict(max_instances=2), rows=SELECTION_ROWS, slots=5),
    dict(gen=dict(max_groups=2, label_noise=1.0, neg_scale=0.5), rows=[[True, True, False], [False, True, True]], slots=2),
    dict(gen=dict(point_noise=0.3, label_noise=0.0), rows=[[True] * 7, [False] * 7, [True, False] * 3 + [True]], slots=4),
    dict(gen=dict(), rows=SELECTION_ROWS, slots=1, label_dtype=torch.int32),
    dict(gen=dict(max_instances=3, max_groups=7), rows=[[True] * 6], slots=5, label_dtype=torch.uint8),
]


@pytest.mark.parametrize("case", REFERENCE_CASES)
@pytest.mark.parametrize("seed", [0, 7])
def test_forward_matches_step_by_step_reference(case, seed):
    torch.manual_seed(99)
    gen = DNQueryGenerator(3, 5, 6, **case["gen"])
    batch = make_batch(case["rows"], slots=case["slots"], label_dtype=case.get("label_dtype", torch.int64), seed=seed)
    out = run(gen, batch, seed=seed)
    after = torch.rand(4)
    pt_content, pt_pos = embeddings(5, 6)
    torch.manual_seed(seed)
    ref = reference_forward(gen, batch, pt_content, pt_pos)
    assert torch.equal(torch.rand(4), after)  # the same number of draws
    assert_same(out, ref)
    assert out[3]["is_negative"].is_contiguous()
    assert out[3]["gt_index"].dtype == out[3]["noised_labels"].dtype == torch.int64


@pytest.mark.parametrize(
    "rows",
    [[[False, False], [False, False]], [[], []], torch.zeros(0, 4, dtype=torch.bool).tolist()],
    ids=["no-real-slot", "G=0", "B=0"],
)
def test_no_ground_truth_returns_none_without_drawing(rows):
    gen = DNQueryGenerator(3, 5, 6)
    G = len(rows[0]) if rows else 4
    mask = torch.tensor(rows, dtype=torch.bool).reshape(len(rows), G)
    batch = {"labels": torch.zeros(mask.shape, dtype=torch.long), "inst_mask": mask,
             "points": torch.rand(*mask.shape, 3, 2), "n_points": torch.ones(mask.shape)}
    state = torch.get_rng_state()
    assert gen(batch, 2, *embeddings()) is None
    assert torch.equal(torch.get_rng_state(), state)


@pytest.mark.parametrize("rows", [SELECTION_ROWS, [[False] * 5, [False] * 5]], ids=["with-gt", "without-gt"])
def test_too_many_vertex_slots(rows):
    gen = DNQueryGenerator(3, 8, 6)
    batch = make_batch(rows, slots=12)
    with pytest.raises(ValueError, match=re.escape("targets carry 12 vertex slots but the model has p_max=8")):
        gen(batch, 2, *embeddings(8, 6))


@pytest.mark.parametrize("missing", ["labels", "inst_mask", "points", "n_points"])
def test_missing_key_names_first_missing(missing):
    batch = make_batch(SELECTION_ROWS)
    keys = ["labels", "inst_mask", "points", "n_points"]
    for key in keys[keys.index(missing):]:
        del batch[key]
    with pytest.raises(KeyError, match=re.escape(repr(missing))):
        DNQueryGenerator(3, 5, 6)(batch, 2, *embeddings())


@pytest.mark.parametrize("shape", [(5,), (2, 5, 1), ()])
def test_labels_must_unpack_into_two_sizes(shape):
    with pytest.raises(ValueError) as expected:
        B, G = torch.zeros(shape).shape
    batch = make_batch(SELECTION_ROWS)
    batch["labels"] = torch.zeros(shape, dtype=torch.long)
    with pytest.raises(ValueError, match=re.escape(str(expected.value))):
        DNQueryGenerator(3, 5, 6)(batch, 2, *embeddings())


@pytest.mark.parametrize("max_gt, groups", [(0, 5), (-3, 5), (1, 5), (8, 5), (9, 4), (10, 4), (11, 3), (13, 3),
                                            (14, 2), (20, 2), (21, 1), (100, 1), (10**30, 1), (8.9, 5), ("9", 4)])
def test_num_groups_for_defaults(max_gt, groups):
    got = DNQueryGenerator(3, 5, 6).num_groups_for(max_gt)
    assert type(got) is int and got == groups


@pytest.mark.parametrize("max_instances, max_groups, max_gt, groups", [(10, 3, 2, 3), (10, 9, 3, 3), (7, 100, 0, 7),
                                                                       (7, 100, 7, 1)])
def test_num_groups_for_custom(max_instances, max_groups, max_gt, groups):
    gen = DNQueryGenerator(3, 5, 6, max_instances=max_instances, max_groups=max_groups)
    assert gen.num_groups_for(max_gt=max_gt) == groups


def test_constructor_conversions_and_state():
    gen = DNQueryGenerator(3, 5.9, d_model=6, label_noise="0.5", point_noise=1, neg_scale=3, max_instances=7.2,
                           max_groups="2")
    assert isinstance(gen, torch.nn.Module)
    expected = dict(num_classes=3, p_max=5, d_model=6, label_noise=0.5, point_noise=1.0, neg_scale=3.0,
                    max_instances=7, max_groups=2)
    for name, value in expected.items():
        got = getattr(gen, name)
        assert type(got) is type(value) and got == value, name
    assert [k for k in vars(gen) if k in expected] == list(expected)
    gen = DNQueryGenerator(3, 5, 6)
    assert (gen.label_noise, gen.point_noise, gen.neg_scale, gen.max_instances, gen.max_groups) == (0.2, 0.03, 2.0,
                                                                                                  40, 5)
    assert [(k, tuple(v.shape)) for k, v in gen.state_dict().items()] == [("label_embed.weight", (4, 6)),
                                                                          ("dn_indicator.weight", (1, 6))]
    assert isinstance(gen.label_embed, torch.nn.Embedding)
    clone = pickle.loads(pickle.dumps(gen))
    assert type(clone) is DNQueryGenerator and torch.equal(clone.label_embed.weight, gen.label_embed.weight)
    assert type(copy.deepcopy(gen)) is DNQueryGenerator
    with pytest.raises(TypeError):  # the tables are sized from the arguments as given
        DNQueryGenerator("3", 5, 6)


def test_module_namespace():
    names = {k for k in vars(denoising) if not k.startswith("__")}
    assert names == {"torch", "nn", "DNQueryGenerator", "build_dn_attn_mask"}
    assert denoising.nn is torch.nn and not hasattr(denoising, "__all__")
    assert DNQueryGenerator.__module__ == "ondrel_quilor.models.denoising"
    assert DNQueryGenerator.__qualname__ == "DNQueryGenerator"


def test_selection_example():
    gen = DNQueryGenerator(3, 5, 6, max_instances=2, point_noise=0.0)
    batch = make_batch(SELECTION_ROWS, n_points=[[1, 2, 3, 9, 0], [0, 4, 4, 4, 4]],
                       labels=[[0, 2, 0, 1, 3], [3, 0, 0, 0, 0]])
    _, _, ref, meta = run(gen, batch)
    assert (meta["num_groups"], meta["dn_per_group"], meta["num_instances"]) == (1, 4, 4)
    assert meta["gt_index"].tolist() == [[1, 3, 1, 3], [0, -1, 0, -1]]
    assert meta["noised_labels"][1, 1::2].tolist() == [0, 0]
    pad = ref.reshape(2, 4, 5, 2)[1, 1::2]
    assert torch.equal(pad, torch.full_like(pad, 0.5))


def test_layout_two_columns_two_groups():
    gen = DNQueryGenerator(3, 5, 6, max_groups=2)
    batch = make_batch([[True, False, True], [False, True, False]])
    content, _, _, meta = run(gen, batch)
    assert (meta["num_groups"], meta["dn_per_group"], meta["num_instances"]) == (2, 4, 8)
    assert meta["is_negative"].tolist() == [[False, False, True, True] * 2] * 2
    assert meta["gt_index"].tolist() == [[0, 2] * 4, [1, -1] * 4]
    assert content.shape == (2, 8 * 5, 6)


def test_reversal_and_padding_without_noise():
    P = 5
    gen = DNQueryGenerator(3, P, 6, point_noise=0.0, max_groups=20)
    batch = make_batch([[True, False, True], [True, True, False]], slots=3, n_points=[[3, 3, 0], [1, 7, 0]])
    _, _, ref, meta = run(gen, batch)
    B, n_dn = meta["gt_index"].shape
    ref = ref.reshape(B, n_dn, P, 2)
    padded = torch.cat([batch["points"], batch["points"][:, :, -1:].expand(-1, -1, P - 3, -1)], dim=2)
    for b in range(B):
        for i in range(n_dn):
            s = int(meta["gt_index"][b, i])
            gt = padded[b, s] if s >= 0 else torch.full((P, 2), 0.5)
            n = min(max(int(batch["n_points"][b, s]), 1), P) if s >= 0 else 1
            order = [max(n - 1 - j, 0) for j in range(P)] if meta["reversed"][b, i] else list(range(P))
            assert torch.equal(ref[b, i], gt[order])
    assert meta["reversed"].any() and not meta["reversed"].all()


@pytest.mark.parametrize("neg_scale, low, high", [(2.0, 1.0, 2.0), (1.0, 1.0, 1.0), (0.3, 1.0, 1.0), (4.0, 1.0, 4.0)])
def test_noise_magnitudes(neg_scale, low, high):
    lam, P = 0.03, 4
    gen = DNQueryGenerator(3, P, 6, point_noise=lam, neg_scale=neg_scale)
    batch = make_batch([[True] * 4] * 3, slots=P, n_points=[[P] * 4] * 3)
    batch["points"] = torch.full_like(batch["points"], 0.5)
    _, _, ref, meta = run(gen, batch)
    d = (ref - 0.5).abs().reshape(3, -1, P * 2)  # reversal only permutes slots here
    neg, pos = d[meta["is_negative"]], d[~meta["is_negative"]]
    tol = 1e-6
    assert pos.max() <= lam + tol
    assert neg.min() >= lam * low - tol and neg.max() <= lam * high + tol
    if high > low:
        assert neg.max() > lam * 1.5


def test_noised_vertices_are_clamped():
    gen = DNQueryGenerator(3, 2, 6, point_noise=0.5)
    batch = make_batch([[True] * 8] * 4, slots=2)
    batch["points"] = (torch.rand_like(batch["points"]) > 0.5).float()
    _, _, ref, _ = run(gen, batch)
    assert ref.min() == 0.0 and ref.max() == 1.0


@pytest.mark.parametrize("label_noise", [0.0, 1.0, 5.0])
def test_label_noise(label_noise):
    gen = DNQueryGenerator(50, 5, 6, label_noise=label_noise)
    batch = make_batch(SELECTION_ROWS, labels=[[0, 2, 0, -1, 3], [1, 0, 0, 0, 0]])
    _, _, _, meta = run(gen, batch)
    lab = torch.tensor([[2, -1, 3], [1, 0, 0]]).repeat(1, 2 * meta["num_groups"])
    noised = meta["noised_labels"]
    if label_noise == 0.0:
        assert torch.equal(noised, lab)
    else:
        assert torch.equal(noised[lab <= 0], lab[lab <= 0])
        assert ((noised[lab > 0] >= 1) & (noised[lab > 0] <= 50)).all()
        assert not torch.equal(noised, lab)


def test_content_rows_follow_noised_labels():
    K, P, D = 3, 5, 6
    gen = DNQueryGenerator(K, P, D, label_noise=0.5)
    batch = make_batch(SELECTION_ROWS, labels=[[0, 2, 0, -4, 3], [1, 0, 0, 0, 0]])
    pt_content, pt_pos = embeddings(P, D)
    content, pos, _, meta = run(gen, batch, embeds=(pt_content.double(), pt_pos.double()))
    B, n_dn = meta["noised_labels"].shape
    lab = meta["noised_labels"]
    rows = torch.where(lab > 0, lab - 1, K)
    with torch.no_grad():
        expected = gen.label_embed.weight[rows][:, :, None] + pt_content + gen.dn_indicator.weight[0]
    assert content.dtype == torch.float32
    assert torch.equal(content, expected.reshape(B, n_dn * P, D))
    assert pos.dtype == torch.float64 and torch.equal(pos, pt_pos.double().repeat(n_dn, 1).expand(B, -1, -1))


def test_gradients_reach_weights_and_embeddings():
    P, D = 5, 6
    gen = DNQueryGenerator(3, P, D)
    pt_content = torch.randn(P, D, requires_grad=True)
    pt_pos = torch.randn(P, D, requires_grad=True)
    content, pos, ref, meta = run(gen, make_batch(SELECTION_ROWS), embeds=(pt_content, pt_pos))
    (content.sum() + 2 * pos.sum()).backward()
    B, n_dn = meta["gt_index"].shape
    assert torch.equal(gen.dn_indicator.weight.grad, torch.full((1, D), float(B * n_dn * P)))
    assert torch.equal(pt_content.grad, torch.full((P, D), float(B * n_dn)))
    assert torch.equal(pt_pos.grad, torch.full((P, D), 2.0 * B * n_dn))
    counts = torch.bincount(torch.where(meta["noised_labels"] > 0, meta["noised_labels"] - 1, 3).flatten(), minlength=4)
    assert torch.equal(gen.label_embed.weight.grad, (counts * P).float()[:, None].expand(4, D))
    assert not ref.requires_grad


@pytest.mark.parametrize("content_shape, pos_shape", [((5, 6), (3, 6)), ((5, 6), (1, 6)), ((1, 6), (5, 6)),
                                                      ((5, 6), (5, 4)), ((5, 1), (5, 6))])
def test_embedding_shapes_follow_the_step_by_step_broadcast(content_shape, pos_shape):
    gen = DNQueryGenerator(3, 5, 6)
    batch = make_batch(SELECTION_ROWS)
    embeds = torch.randn(content_shape), torch.randn(pos_shape)
    torch.manual_seed(3)
    try:
        ref = reference_forward(gen, batch, *embeds)
    except RuntimeError:
        with pytest.raises(RuntimeError):
            run(gen, batch, seed=3, embeds=embeds)
    else:
        assert_same(run(gen, batch, seed=3, embeds=embeds), ref)


@pytest.mark.parametrize("batch_size", [None, 2, 999, "x"])
def test_batch_size_is_ignored_and_keywords_work(batch_size):
    gen = DNQueryGenerator(3, 5, 6)
    batch = make_batch(SELECTION_ROWS)
    pt_content, pt_pos = embeddings()
    torch.manual_seed(5)
    out = gen(targets=batch, batch_size=batch_size, pt_content=pt_content, pt_pos=pt_pos)
    torch.manual_seed(5)
    assert_same(out, gen.forward(batch, 2, pt_content, pt_pos))


@pytest.mark.skipif(not torch.cuda.is_available(), reason="needs CUDA")
def test_cuda_batch_stays_on_device():
    gen = DNQueryGenerator(3, 5, 6).cuda()
    batch = {k: v.cuda() for k, v in make_batch(SELECTION_ROWS).items()}
    out = gen(batch, 2, *(e.cuda() for e in embeddings()))
    assert all(t.is_cuda for t in out[:3]) and out[3]["gt_index"].is_cuda


MASK_CASES = [
    dict(n_match=2, groups=2, dn_per_group=3),
    dict(n_match=0, groups=3, dn_per_group=2),
    dict(n_match=3, groups=1, dn_per_group=4),
    dict(n_match=4, groups=0, dn_per_group=3),
    dict(n_match=4, groups=2, dn_per_group=0),
    dict(n_match=0, groups=0, dn_per_group=0),
]


@pytest.mark.parametrize("case", MASK_CASES)
def test_attn_mask_blocks_across_groups(case):
    n_match, groups, per = case["n_match"], case["groups"], case["dn_per_group"]
    mask = build_dn_attn_mask(n_match, groups * per, groups, per)
    gid = [-1] * n_match + [g for g in range(groups) for _ in range(per)]
    expected = torch.tensor([[a != b for b in gid] for a in gid], dtype=torch.bool).reshape(len(gid), len(gid))
    assert mask.dtype == torch.bool and mask.device.type == "cpu"
    assert torch.equal(mask, expected)


def test_attn_mask_example_and_arguments():
    mask = build_dn_attn_mask(dn_per_group=3, groups=2, n_dn=6, n_match=2, device=torch.device("cpu"))
    blocks = torch.block_diag(torch.ones(2, 2), torch.ones(3, 3), torch.ones(3, 3))
    assert torch.equal(mask, blocks == 0)
    assert torch.equal(build_dn_attn_mask(2, 6, 2, 3, "cpu"), mask)


@pytest.mark.parametrize("args, product, n_dn", [((2, 5, 2, 3), "6", "5"), ((0, 6.5, 2, 3), "6", "6.5"),
                                                  ((1, 0, 2, 1.5), "3.0", "0")])
def test_attn_mask_count_check(args, product, n_dn):
    with pytest.raises(ValueError, match=re.escape(f"groups * dn_per_group = {product} != n_dn = {n_dn}")):
        build_dn_attn_mask(*args)


def test_attn_mask_from_generator_layout():
    gen = DNQueryGenerator(3, 5, 6)
    content, _, _, meta = run(gen, make_batch(SELECTION_ROWS))
    P = gen.p_max
    mask = build_dn_attn_mask(10, meta["num_instances"] * P, meta["num_groups"], meta["dn_per_group"] * P)
    assert mask.shape == (10 + content.shape[1],) * 2
    first_group = slice(10, 10 + meta["dn_per_group"] * P)
    assert not mask[first_group, first_group].any() and mask[first_group, :10].all()


@pytest.mark.parametrize("fn, text", [
    (DNQueryGenerator.__init__, "(self, num_classes: 'int', p_max: 'int', d_model: 'int', label_noise: 'float' = 0.2, "
                                "point_noise: 'float' = 0.03, neg_scale: 'float' = 2.0, max_instances: 'int' = 40, "
                                "max_groups: 'int' = 5)"),
    (DNQueryGenerator.forward, "(self, targets, batch_size, pt_content, pt_pos)"),
    (DNQueryGenerator.num_groups_for, "(self, max_gt)"),
    (build_dn_attn_mask, "(n_match, n_dn, groups, dn_per_group, device='cpu')"),
])
def test_signatures(fn, text):
    import inspect

    assert str(inspect.signature(fn)) == text
