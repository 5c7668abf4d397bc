import copy
import inspect
import io
import math
import re
from types import SimpleNamespace

import pytest
import torch
from torch import nn

from ondrel_quilor.config import DEFAULTS
from ondrel_quilor.models import centernet_model as cm
from ondrel_quilor.models.centernet_model import NEG_LOGIT, QuilorCenterNet


def section(**changes):
    cfg = copy.deepcopy(DEFAULTS["model"])
    cfg.update(d_model=16, num_instances=10)
    for key, value in changes.items():
        if value is DROP:
            cfg.pop(key, None)
        else:
            cfg[key] = value
    return cfg


DROP = object()


@pytest.fixture
def model(labelspace):
    torch.manual_seed(0)
    return QuilorCenterNet(labelspace, section())


def images(b=2, size=32):
    return torch.rand(b, 3, size, size, generator=torch.Generator().manual_seed(1))


# ---------------------------------------------------------------- module surface

def test_module_constants_and_exports():
    assert cm.__all__ == ["BASELINE_KEYS", "CENTER_PRIOR_BIAS", "DETR_ONLY_KEYS", "NEG_LOGIT", "QuilorCenterNet"]
    assert cm.BASELINE_KEYS == ("name", "backbone", "pretrained", "out_indices", "grad_checkpointing", "freeze_bn",
                                "frozen_stages", "d_model", "num_instances", "p_max", "heatmap_sigma")
    assert cm.DETR_ONLY_KEYS == ("nhead", "dim_feedforward", "dropout", "num_levels", "coarse_self_attn_layers",
                                 "decoder_layers", "cross_attn", "deformable_points", "iterative_refine",
                                 "aux_heatmap", "denoising")
    assert cm.CENTER_PRIOR_BIAS == -2.19 and cm.NEG_LOGIT == -10000.0
    assert issubclass(QuilorCenterNet, nn.Module) and issubclass(cm._Head, nn.Module)
    assert (QuilorCenterNet.__module__, QuilorCenterNet.__qualname__) == (cm.__name__, "QuilorCenterNet")
    own = [k for k in vars(QuilorCenterNet) if not k.startswith("__") or k == "__init__"]
    assert own == ["__init__", "num_params", "decode", "forward", "param_groups"]


@pytest.mark.parametrize("fn, text", [
    (cm._gn, "(channels, groups=32)"),
    (cm._Head.__init__, "(self, in_ch, mid, out_ch, bias_init=0.0, out_std=None)"),
    (cm._Head.forward, "(self, x)"),
    (QuilorCenterNet.__init__, "(self, labelspace, cfg_model)"),
    (QuilorCenterNet.num_params, "(self, trainable_only=False)"),
    (QuilorCenterNet.decode, "(self, center_logits, offsets, subpixel, num_instances=None)"),
    (QuilorCenterNet.forward, "(self, images, targets=None)"),
    (QuilorCenterNet.param_groups, "(self, lr, lr_backbone_mult=0.1, lr_offsets_mult=0.1, weight_decay=0.0001)"),
])
def test_signatures(fn, text):
    assert str(inspect.signature(fn)) == text


@pytest.mark.parametrize("channels, groups, expected", [
    (256, 32, 32), (48, 32, 16), (40, 32, 8), (30, 32, 2), (17, 32, 1), (64, 8.7, 8), (6, 4, 2),
])
def test_gn_group_count(channels, groups, expected):
    gn = cm._gn(channels=channels, groups=groups)
    assert isinstance(gn, nn.GroupNorm)
    assert (gn.num_groups, gn.num_channels) == (expected, channels)
    assert torch.equal(gn.weight, torch.ones(channels)) and torch.equal(gn.bias, torch.zeros(channels))


def test_group_norm_accepts_lower_precision_input():
    gn = cm._gn(8)
    x = torch.randn(2, 8, 4, 4)
    y = gn(x.to(torch.bfloat16))
    assert y.dtype == torch.bfloat16
    torch.testing.assert_close(y.float(), gn(x), atol=0.05, rtol=0.05)


def test_head_initialisation_and_float_output():
    torch.manual_seed(0)
    head = cm._Head(in_ch=32, mid=64, out_ch=3, bias_init=0.25, out_std=None)
    assert [n for n, _ in head.named_parameters()] == [
        "net.0.weight", "net.1.weight", "net.1.bias", "out.weight", "out.bias"]
    assert head.net[0].bias is None and head.net[0].padding == (1, 1) and head.net[2].inplace
    assert head.net[0].weight.std().item() == pytest.approx(math.sqrt(2 / (64 * 9)), rel=0.05)
    assert torch.equal(head.out.weight, torch.zeros_like(head.out.weight))
    assert torch.equal(head.out.bias, torch.full((3,), 0.25))
    with torch.autocast("cpu", dtype=torch.bfloat16):
        y = head(torch.randn(1, 32, 5, 6))
    assert y.dtype == torch.float32 and y.shape == (1, 3, 5, 6)
    drawn = cm._Head(32, 64, 500, out_std=0.5)
    assert drawn.out.weight.std().item() == pytest.approx(0.5, rel=0.05)


# ---------------------------------------------------------------- configuration

@pytest.mark.parametrize("changes, message", [
    ({"foo": 1, "zap": 2}, "unknown model config keys: ['foo', 'zap']"),
    ({"D_model": 16, "d_model": DROP}, "unknown model config keys: ['D_model']"),
    ({"zzz": 1, "backbone": DROP, "nhead": 3}, "unknown model config keys: ['zzz']"),
    ({"nhead": 4, "dropout": 0.1}, "model.name='quilor_centernet' has no use for ['dropout', 'nhead']; "
     "these keys belong to quilor_detr only - leave them at their DEFAULTS values"),
    ({"denoising": {"enabled": True}, "d_model": DROP},
     "model.name='quilor_centernet' has no use for ['denoising']; "
     "these keys belong to quilor_detr only - leave them at their DEFAULTS values"),
    ({"d_model": DROP, "backbone": DROP}, "model config is missing keys: ['backbone', 'd_model']"),
    ({"p_max": DROP, "num_instances": DROP}, "model config is missing keys: ['num_instances', 'p_max']"),
    ({"p_max": 4}, "model.p_max=4 is smaller than the labelspace p_max=8"),
    ({"p_max": 7.9}, "model.p_max=7 is smaller than the labelspace p_max=8"),
    ({"num_instances": 0}, "model.num_instances must be >= 1"),
    ({"num_instances": -3}, "model.num_instances must be >= 1"),
])
def test_config_refusals(labelspace, changes, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        QuilorCenterNet(labelspace, section(**changes))


@pytest.mark.parametrize("changes, attrs", [
    ({"name": DROP, "heatmap_sigma": DROP}, {"heatmap_sigma": 2.0, "p_max": 8}),
    ({"name": "quilor_detr"}, {}),
    ({"nhead": 8.0, "dropout": 0}, {}),
    ({"p_max": 8}, {"p_max": 8}),
    ({"p_max": "10"}, {"p_max": 10}),
    ({"num_instances": 1}, {"num_instances": 1}),
    ({"num_instances": 2.9, "d_model": "8"}, {"num_instances": 2, "d_model": 8}),
    ({"heatmap_sigma": 3}, {"heatmap_sigma": 3.0}),
])
def test_config_accepted(labelspace, changes, attrs):
    cfg = section(**changes)
    before = copy.deepcopy(cfg)
    model = QuilorCenterNet(labelspace=labelspace, cfg_model=cfg)
    assert cfg == before
    for key, value in attrs.items():
        got = getattr(model, key)
        assert got == value and type(got) is type(value)
    assert model.labelspace is labelspace and model.export_mode is False
    public = [k for k in vars(model) if not k.startswith("_") and k != "training"]
    assert public == ["labelspace", "num_classes", "d_model", "p_max", "num_instances", "heatmap_sigma",
                      "export_mode", "stride"]


def test_config_section_forms_and_conversion_errors(labelspace):
    pairs = list(section(d_model=8).items())
    assert QuilorCenterNet(labelspace, pairs).d_model == 8
    with pytest.raises(TypeError):
        QuilorCenterNet(labelspace, 42)
    with pytest.raises(TypeError):
        QuilorCenterNet(labelspace, section(heatmap_sigma=None))
    with pytest.raises(ValueError, match="invalid literal for int"):
        QuilorCenterNet(labelspace, section(d_model="wide"))


def test_config_reads_defaults_of_the_module_namespace(labelspace, monkeypatch):
    patched = copy.deepcopy(DEFAULTS)
    patched["model"]["nhead"] = 4
    monkeypatch.setattr(cm, "DEFAULTS", patched)
    QuilorCenterNet(labelspace, section(nhead=4))
    with pytest.raises(ValueError, match=re.escape("has no use for ['nhead']")):
        QuilorCenterNet(labelspace, section(nhead=8))
    # defaults are looked up only for the keys a section holds
    del patched["model"]["dropout"]
    required = [k for k in cm.BASELINE_KEYS if k not in ("name", "heatmap_sigma")]
    bare = {k: section()[k] for k in required}
    assert len(bare) == 9 and QuilorCenterNet(labelspace, bare).heatmap_sigma == 2.0
    with pytest.raises(KeyError, match="dropout"):
        QuilorCenterNet(labelspace, section())


# ---------------------------------------------------------------- network

def head_names(prefix):
    return [f"{prefix}.{n}" for n in ("net.0.weight", "net.1.weight", "net.1.bias", "out.weight", "out.bias")]


def test_parameter_and_state_names(model):
    names = [n for n, _ in model.named_parameters()]
    prefixes = [n.split(".")[0] for n in names]
    assert prefixes == sorted(prefixes, key=["normalizer", "backbone", "neck", "trunk", "center_head",
                                             "offset_head", "subpixel_head"].index)
    assert names[-18:] == (["trunk.0.weight", "trunk.1.weight", "trunk.1.bias"] + head_names("center_head")
                           + head_names("offset_head") + head_names("subpixel_head"))
    keys = list(model.state_dict())
    assert keys[:2] == ["n_points_table", "valid_slot_mask"]
    assert [k for k in keys if k in dict(model.named_parameters())] == names
    assert model.stride == 4 and model.backbone.strides[0] == 4


def test_buffers_and_heads(model):
    assert model.n_points_table.dtype == torch.int64 and model.n_points_table.tolist() == [2, 4, 8]
    assert model.valid_slot_mask.dtype == torch.bool and model.valid_slot_mask.sum(1).tolist() == [2, 4, 8]
    assert model.center_head.out.out_channels == 3 and model.offset_head.out.out_channels == 16
    assert model.subpixel_head.out.out_channels == 2
    assert torch.equal(model.center_head.out.bias, torch.full((3,), -2.19))
    assert model.trunk[0].weight.std().item() == pytest.approx(math.sqrt(2 / (16 * 9)), rel=0.15)
    assert isinstance(model.trunk[1], nn.GroupNorm) and model.trunk[1].num_groups == 16
    assert model.trunk[0].bias is None and model.trunk[0].padding == (1, 1) and model.trunk[2].inplace


def test_backbone_and_neck_calls(labelspace, monkeypatch):
    calls = []

    def spy(name, factory):
        def build(*args, **kwargs):
            calls.append((name, args, kwargs))
            return factory(*args, **kwargs)
        monkeypatch.setattr(cm, name, build)

    spy("TimmBackbone", cm.TimmBackbone)
    spy("LightFPN", cm.LightFPN)
    indices = (1, 2, 3)
    cfg = section(backbone=Text("tiny"), pretrained=[], out_indices=indices, grad_checkpointing="yes",
                  freeze_bn=0, frozen_stages=1.7)
    model = QuilorCenterNet(labelspace, cfg)
    (_, b_args, b_kwargs), (_, n_args, n_kwargs) = calls
    assert b_args == ("tiny",) and type(b_args[0]) is str
    assert list(b_kwargs) == ["pretrained", "out_indices", "grad_checkpointing", "freeze_bn", "frozen_stages"]
    assert b_kwargs == {"pretrained": False, "out_indices": [1, 2, 3], "grad_checkpointing": True,
                        "freeze_bn": False, "frozen_stages": 1}
    assert type(b_kwargs["frozen_stages"]) is int and type(b_kwargs["pretrained"]) is bool
    # a new list, also when the section already holds one
    listed = section(out_indices=[1, 2])
    QuilorCenterNet(labelspace, listed)
    assert calls[2][2]["out_indices"] == [1, 2] and calls[2][2]["out_indices"] is not listed["out_indices"]
    assert n_args[0] is model.backbone.channels and n_args[1:] == (16,) and n_kwargs == {"num_outs": 3}
    assert model.stride == 4 and type(model.stride) is int


class Text(str):
    def __str__(self):
        return "tiny"


def fake_labelspace(mask, num_classes=2, p_max=3):
    return SimpleNamespace(num_classes=num_classes, p_max=p_max, n_points_table=[[2], [3]], valid_slot_mask=mask)


@pytest.mark.parametrize("mask, p_max, expected", [
    ([[1, 1, 0], [1, 1, 1]], 5, [[True, True, False, False, False], [True, True, True, False, False]]),
    ([[1, 1, 0, 0, 0]], 5, [[True, True, False, False, False]]),
    ([[1, 1, 1, 1, 1, 1]], 5, [[True] * 6]),
])
def test_slot_mask_widened_to_model_slots(mask, p_max, expected):
    model = QuilorCenterNet(fake_labelspace(mask), section(p_max=p_max, d_model=8))
    assert model.valid_slot_mask.tolist() == expected
    assert model.n_points_table.shape == (2, 1)
    assert model.offset_head.out.out_channels == 2 * p_max


def test_small_label_space_channels():
    ls = SimpleNamespace(num_classes=1.0, p_max=2, n_points_table=[2], valid_slot_mask=[[True, True]])
    model = QuilorCenterNet(ls, section(d_model=8))
    out = model(images(2))
    assert model.num_classes == 1 and model.p_max == 2
    assert out["center_logits"].shape == (2, 1, 8, 8) and out["offsets"].shape == (2, 4, 8, 8)


# ---------------------------------------------------------------- forward

def test_forward_training_and_eval_keys(model):
    x = images()
    out = model(x, targets={"anything": 1})
    assert list(out) == ["center_logits", "offsets", "subpixel"]
    assert out["center_logits"].shape == (2, 3, 8, 8) and out["center_logits"].requires_grad
    assert torch.equal(out["offsets"], torch.zeros(2, 16, 8, 8))
    assert torch.equal(out["subpixel"], torch.full((2, 2, 8, 8), 0.5))
    assert (out["center_logits"] + 2.19).abs().max() < 0.5
    model.eval()
    out = model(x, "ignored")
    assert list(out) == ["center_logits", "offsets", "subpixel", "pred_logits", "pred_points"]
    expected = model.decode(out["center_logits"], out["offsets"], out["subpixel"])
    assert torch.equal(out["pred_logits"], expected["pred_logits"])
    assert torch.equal(out["pred_points"], expected["pred_points"])
    assert out["pred_logits"].shape == (2, 10, 3) and out["pred_points"].shape == (2, 10, 8, 2)
    assert not out["pred_points"].requires_grad


@pytest.mark.parametrize("training", [True, False])
def test_forward_float32_under_bfloat16_autocast(model, training):
    model.train(training)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        out = model(images())
    assert all(v.dtype == torch.float32 for v in out.values())
    assert len(out) == (3 if training else 5)


def test_model_trains_and_state_round_trips(labelspace, model):
    x = images(4)
    target = torch.zeros(4, 3, 8, 8)
    target[:, 1, 2, 5] = 1.0

    def loss_fn(out):
        return (nn.functional.binary_cross_entropy_with_logits(out["center_logits"], target)
                + (out["offsets"] - 0.1).pow(2).mean() + (out["subpixel"] - 0.3).pow(2).mean())

    start = {k: v.clone() for k, v in model.state_dict().items()}
    opt = torch.optim.Adam(model.param_groups(lr=1e-2, weight_decay=0.0))
    losses = []
    for _ in range(8):
        loss = loss_fn(model(x))
        opt.zero_grad()
        loss.backward()
        opt.step()
        losses.append(loss.item())
    assert losses[-1] < losses[0]
    assert not torch.equal(start["offset_head.out.weight"], model.state_dict()["offset_head.out.weight"])

    other = QuilorCenterNet(labelspace, section())
    other.load_state_dict(model.state_dict())
    model.eval(), other.eval()
    assert torch.equal(model(x)["pred_points"], other(x)["pred_points"])
    buf = io.BytesIO()
    torch.save(model, buf)
    buf.seek(0)
    for clone in (torch.load(buf), copy.deepcopy(model)):
        assert type(clone) is QuilorCenterNet
        assert torch.equal(clone(x)["center_logits"], model(x)["center_logits"])


# ---------------------------------------------------------------- decoder

def dense_maps(b=1, k=2, h=6, w=7, p=8, seed=0, dtype=torch.float32):
    g = torch.Generator().manual_seed(seed)
    logits = torch.randn(b, k, h, w, generator=g) - 4.0  # distinct values: a logit identifies its cell
    offsets = torch.rand(b, 2 * p, h, w, generator=g) * 0.2 - 0.1
    subpixel = torch.rand(b, 2, h, w, generator=g)
    return logits.to(dtype), offsets.to(dtype), subpixel.to(dtype)


def decoder(p=8, num_instances=10):
    """A bare object with the two attributes decode reads."""
    model = QuilorCenterNet.__new__(QuilorCenterNet)
    nn.Module.__init__(model)
    model.p_max, model.num_instances = p, num_instances
    return model


def expected_vertices(offsets, subpixel, bi, cy, cx):
    _, c2, h, w = offsets.shape
    mx = (cx + subpixel[bi, 0, cy, cx].item()) / w
    my = (cy + subpixel[bi, 1, cy, cx].item()) / h
    off = offsets[bi, :, cy, cx].view(-1, 2)
    return torch.stack([(mx + off[:, 0]).clamp(0, 1), (my + off[:, 1]).clamp(0, 1)], 1)


def is_peak(heat, bi, k, cy, cx):
    h, w = heat.shape[-2:]
    window = heat[bi, k, max(cy - 1, 0):min(cy + 2, h), max(cx - 1, 0):min(cx + 2, w)]
    return bool(heat[bi, k, cy, cx] >= window.max())


def check_slots(out, logits, offsets, subpixel, n_slots):
    """Every filled slot holds the raw logit of one cell, its vertices, and the order is best-first."""
    b, k, h, w = logits.shape
    logits, offsets, subpixel = logits.float(), offsets.float(), subpixel.float()
    heat = logits.sigmoid()
    n_eff = min(n_slots, k * h * w)
    for bi in range(b):
        ranks, seen = [], set()
        for j in range(n_eff):
            row = out["pred_logits"][bi, j]
            cls = int(torch.argmax(row))
            assert torch.all(torch.cat([row[:cls], row[cls + 1:]]) == NEG_LOGIT)
            cyx = (logits[bi, cls] == row[cls]).nonzero()
            assert len(cyx) == 1
            cy, cx = cyx[0].tolist()
            assert (cls, cy, cx) not in seen
            seen.add((cls, cy, cx))
            torch.testing.assert_close(out["pred_points"][bi, j], expected_vertices(offsets, subpixel, bi, cy, cx))
            ranks.append(heat[bi, cls, cy, cx].item() if is_peak(heat, bi, cls, cy, cx) else 0.0)
        assert ranks == sorted(ranks, reverse=True)
        n_peaks = sum(is_peak(heat, bi, c, y, x) for c in range(k) for y in range(h) for x in range(w))
        assert sum(r > 0 for r in ranks) == min(n_peaks, n_eff)
    assert torch.all(out["pred_logits"][:, n_eff:] == NEG_LOGIT)
    assert torch.all(out["pred_points"][:, n_eff:] == 0)


def test_decode_planted_peaks():
    logits, offsets, subpixel = dense_maps(b=2)
    logits[0, 1, 2, 3] = 3.0
    logits[0, 1, 2, 4] = 3.0 - 1e-3  # strong neighbour: not a peak, ranked among the zeros
    logits[0, 0, 5, 6] = 2.0  # border peak
    logits[1, 0, 0, 0] = 1.0
    out = decoder(num_instances=12).decode(logits, offsets, subpixel)
    assert list(out) == ["pred_logits", "pred_points"]
    assert out["pred_logits"][0, 0].tolist() == [NEG_LOGIT, 3.0]
    assert out["pred_logits"][0, 1].tolist() == [2.0, NEG_LOGIT]
    assert out["pred_logits"][1, 0].tolist() == [1.0, NEG_LOGIT]
    torch.testing.assert_close(out["pred_points"][0, 0], expected_vertices(offsets, subpixel, 0, 2, 3))
    check_slots(out, logits, offsets, subpixel, 12)


@pytest.mark.parametrize("num_instances", [1, 5, 30, 84, 100])
def test_decode_fills_slots_best_first(num_instances):
    logits, offsets, subpixel = dense_maps(b=2, seed=num_instances)
    out = decoder(num_instances=num_instances).decode(logits, offsets, subpixel)
    assert out["pred_logits"].shape == (2, num_instances, 2)
    assert out["pred_points"].shape == (2, num_instances, 8, 2)
    check_slots(out, logits, offsets, subpixel, num_instances)


def test_decode_plateau_and_two_class_peak():
    logits = torch.full((1, 2, 5, 5), -6.0)
    logits[0, 0, 1:3, 1:3] = 1.5  # a 2x2 plateau: four peaks
    logits[0, 0, 4, 0] = 30.0  # sigmoid 1.0 ...
    logits[0, 0, 4, 1] = 25.0  # ... equals its neighbour's in float32: both are peaks
    logits[0, 1, 4, 0] = 0.5  # same cell peaks in the other class
    offsets = torch.zeros(1, 4, 5, 5)
    subpixel = torch.full((1, 2, 5, 5), 0.5)
    out = decoder(p=2, num_instances=7).decode(logits, offsets, subpixel)
    rows = out["pred_logits"][0]
    assert sorted(rows[:2].max(1).values.tolist()) == [25.0, 30.0]
    assert rows[2:6].max(1).values.tolist() == [1.5] * 4 and rows[2:6, 0].tolist() == [1.5] * 4
    cells = {tuple((out["pred_points"][0, j, 0] * 5 - 0.5).round().int().tolist()) for j in range(2, 6)}
    assert cells == {(1, 1), (1, 2), (2, 1), (2, 2)}
    assert rows[6].tolist() == [NEG_LOGIT, 0.5]
    slot_30 = int((rows[:2, 0] == 30.0).nonzero())
    assert torch.equal(out["pred_points"][0, 6], out["pred_points"][0, slot_30])
    # a fresh model's maps: every vertex at its cell's centre
    assert torch.equal(out["pred_points"][0, 6], torch.tensor([[0.1, 0.9], [0.1, 0.9]]))


def test_decode_more_slots_than_cells():
    logits, offsets, subpixel = dense_maps(b=2, k=2, h=2, w=2, p=3)
    out = decoder(p=3, num_instances=10).decode(logits, offsets, subpixel)
    assert out["pred_logits"].shape == (2, 10, 2)
    for bi in range(2):
        assert sorted(out["pred_logits"][bi, :8].max(1).values.tolist()) == sorted(logits[bi].flatten().tolist())
    assert torch.all(out["pred_logits"][:, 8:] == NEG_LOGIT) and torch.all(out["pred_points"][:, 8:] == 0)
    check_slots(out, logits, offsets, subpixel, 10)


def test_decode_clamps_the_sum_only():
    logits = torch.full((1, 1, 2, 2), -5.0)
    logits[0, 0, 0, 1] = 5.0
    offsets = torch.zeros(1, 4, 2, 2)
    offsets[0, :, 0, 1] = torch.tensor([0.9, -0.2, -0.5, 0.1])
    subpixel = torch.zeros(1, 2, 2, 2)
    subpixel[0, :, 0, 1] = torch.tensor([1.5, -0.5])  # outside [0, 1]: used unchanged
    out = decoder(p=2, num_instances=1).decode(logits, offsets, subpixel)
    mx, my = (1 + 1.5) / 2, (0 - 0.5) / 2
    expected = torch.tensor([[1.0, 0.0], [mx - 0.5, my + 0.1]]).clamp(0, 1)
    torch.testing.assert_close(out["pred_points"][0, 0], expected)
    assert out["pred_points"][0, 0, 1].tolist() == pytest.approx([0.75, 0.0])


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float64])
def test_decode_other_precisions_give_float32(dtype):
    maps = dense_maps(b=2, dtype=dtype)
    out = decoder().decode(*maps)
    reference = decoder().decode(*(m.float() for m in maps))
    assert out["pred_logits"].dtype == out["pred_points"].dtype == torch.float32
    torch.testing.assert_close(out["pred_points"], reference["pred_points"])
    torch.testing.assert_close(out["pred_logits"], reference["pred_logits"])


def test_decode_under_autocast_and_no_grad():
    logits, offsets, subpixel = dense_maps(b=2)
    logits.requires_grad_(True)
    plain = decoder().decode(logits, offsets, subpixel)
    with torch.autocast("cpu", dtype=torch.bfloat16):
        mixed = decoder().decode(logits, offsets, subpixel)
    assert torch.is_grad_enabled()
    for key in plain:
        assert torch.equal(plain[key], mixed[key]) and not plain[key].requires_grad


@pytest.mark.parametrize("num_instances, slots", [(None, 10), (2.9, 2), ("3", 3), (0, 0)])
def test_decode_slot_count(num_instances, slots):
    out = decoder(num_instances=10).decode(*dense_maps(b=2), num_instances=num_instances)
    assert out["pred_logits"].shape == (2, slots, 2) and out["pred_points"].shape == (2, slots, 8, 2)


@pytest.mark.parametrize("offset_channels, subpixel_channels, message", [
    (14, 2, "offsets must have 16 channels and subpixel 2, got 14 / 2"),
    (16, 3, "offsets must have 16 channels and subpixel 2, got 16 / 3"),
    (18, 1, "offsets must have 16 channels and subpixel 2, got 18 / 1"),
])
def test_decode_channel_errors(offset_channels, subpixel_channels, message):
    logits = torch.zeros(1, 2, 4, 4)
    with pytest.raises(ValueError, match=re.escape(message)):
        decoder().decode(logits, torch.zeros(1, offset_channels, 4, 4), torch.zeros(1, subpixel_channels, 4, 4))


@pytest.mark.parametrize("shape, kind, message", [
    ((2, 4, 4), ValueError, "not enough values to unpack (expected 4, got 3)"),
    ((1, 1, 2, 4, 4), ValueError, "too many values to unpack (expected 4)"),
    ((0, 2, 4, 4), RuntimeError, "cannot reshape tensor of 0 elements"),
])
def test_decode_map_shape_errors(shape, kind, message):
    with pytest.raises(kind, match=re.escape(message)):
        decoder().decode(torch.zeros(shape), torch.zeros(1, 16, 4, 4), torch.zeros(1, 2, 4, 4))


def test_decode_negative_slot_count_is_refused_by_topk():
    with pytest.raises(RuntimeError, match="out of range"):
        decoder().decode(*dense_maps(), num_instances=-1)


# ---------------------------------------------------------------- parameter groups and counts

def test_param_groups_defaults(model):
    groups = model.param_groups(1)
    assert [g["name"] for g in groups] == ["backbone_decay", "backbone_no_decay", "main_decay", "main_no_decay"]
    for g in groups:
        assert list(g) == ["name", "params", "lr", "lr_mult", "weight_decay"]
        backbone, decay = g["name"].startswith("backbone"), g["name"].endswith("_decay") and "no_" not in g["name"]
        assert (g["lr"], g["lr_mult"]) == ((0.1, 0.1) if backbone else (1.0, 1.0))
        assert g["weight_decay"] == (0.0001 if decay else 0.0)
        assert all(type(g[k]) is float for k in ("lr", "lr_mult", "weight_decay"))
        assert all((p.dim() > 1) == decay for p in g["params"])
    listed = [p for g in groups for p in g["params"]]
    assert len(listed) == len({id(p) for p in listed})
    assert {id(p) for p in listed} == {id(p) for p in model.parameters()}
    order = {id(p): i for i, p in enumerate(model.parameters())}
    assert all([order[id(p)] for p in g["params"]] == sorted(order[id(p)] for p in g["params"]) for g in groups)
    custom = model.param_groups("0.5", lr_backbone_mult=2, lr_offsets_mult=7, weight_decay="0.25")
    assert [(g["lr"], g["lr_mult"], g["weight_decay"]) for g in custom] == [
        (1.0, 2.0, 0.25), (1.0, 2.0, 0.0), (0.5, 1.0, 0.25), (0.5, 1.0, 0.0)]


def test_param_groups_by_name_and_dimension():
    fake = nn.Module()
    fake.backbone = nn.Sequential(nn.Conv2d(1, 2, 1, bias=False), nn.BatchNorm2d(2))
    fake.backbonex = nn.Linear(2, 2)
    fake.neck = nn.Module()
    fake.neck.register_parameter("bias", nn.Parameter(torch.zeros(2, 2)))
    fake.neck.register_parameter("scale", nn.Parameter(torch.zeros(())))
    groups = QuilorCenterNet.param_groups(fake, lr=1.0)
    names = {g["name"]: [id(p) for p in g["params"]] for g in groups}
    assert list(names) == ["backbone_decay", "backbone_no_decay", "main_decay", "main_no_decay"]
    assert names["backbone_decay"] == [id(fake.backbone[0].weight)]
    assert names["main_decay"] == [id(fake.backbonex.weight)]
    assert names["main_no_decay"] == [id(fake.backbonex.bias), id(fake.neck.bias), id(fake.neck.scale)]


def test_param_groups_frozen_parts(labelspace):
    model = QuilorCenterNet(labelspace, section(frozen_stages=4))
    assert [g["name"] for g in model.param_groups(1)] == ["main_decay", "main_no_decay"]
    for p in model.parameters():
        p.requires_grad_(False)
    assert model.param_groups("not a number", weight_decay="nor this") == []
    with pytest.raises(TypeError):
        model.param_groups(1, lr_offsets_mult="0.1")
    assert model.param_groups(1, lr_offsets_mult=3) == []


class Untestable:
    def __bool__(self):
        raise RuntimeError("truth value read")


def test_num_params(labelspace, model):
    total = sum(p.numel() for p in model.parameters())
    assert model.num_params() == model.num_params(trainable_only=True) == total
    assert model.num_params(Untestable()) == total  # nothing frozen: the flag is never tested
    frozen = QuilorCenterNet(labelspace, section(frozen_stages=1))
    n_frozen = sum(p.numel() for p in frozen.parameters() if not p.requires_grad)
    assert n_frozen > 0 and frozen.num_params(1) == total - n_frozen and frozen.num_params() == total
    with pytest.raises(RuntimeError, match="truth value read"):
        frozen.num_params(Untestable())
    assert QuilorCenterNet.num_params(nn.Module()) == 0
