import pickle
import re

import pytest
import torch
from torch import nn

from ondrel_quilor.models import backbone as bb
from ondrel_quilor.models.backbone import BACKBONE_NAMES, ImageNormalizer, TimmBackbone


def test_image_normalizer_standardises_per_channel():
    norm = ImageNormalizer()
    x = torch.rand(2, 3, 4, 5)
    mean = torch.tensor(bb.IMAGENET_MEAN).view(1, 3, 1, 1)
    std = torch.tensor(bb.IMAGENET_STD).view(1, 3, 1, 1)
    torch.testing.assert_close(norm(x), (x - mean) / std)
    assert list(norm.state_dict()) == [] and list(norm.parameters()) == []


@pytest.mark.parametrize("name, out_indices, strides, channels", [
    ("tiny", [1, 2, 3, 4], [4, 8, 16, 32], [24, 48, 64, 96]),
    ("tiny", (0, 2), [2, 8], [16, 48]),
    ("resnet18", [1, 2, 3, 4], [4, 8, 16, 32], [64, 128, 256, 512]),
    ("resnet50", [1, 3], [4, 16], [256, 1024]),
])
def test_levels_strides_and_channels(name, out_indices, strides, channels):
    net = TimmBackbone(name, out_indices=out_indices)
    assert (net.strides, net.channels) == (strides, channels)
    feats = net(torch.rand(2, 3, 64, 64))
    assert [tuple(f.shape) for f in feats] == [(2, c, 64 // s, 64 // s) for c, s in zip(channels, strides)]
    assert len(net.stages) == max(out_indices) + 1


def test_tiny_is_small():
    assert sum(p.numel() for p in TimmBackbone("tiny").parameters()) < 300_000


@pytest.mark.parametrize("kwargs, message", [
    ({"name": "resnet7"}, f"unknown backbone 'resnet7'; available: {list(BACKBONE_NAMES)}"),
    ({"name": "tiny", "out_indices": [2, 1]}, "out_indices must be increasing stage indices in 0..4, got [2, 1]"),
    ({"name": "tiny", "out_indices": [1, 5]}, "out_indices must be increasing stage indices in 0..4, got [1, 5]"),
    ({"name": "tiny", "out_indices": []}, "out_indices must be increasing stage indices in 0..4, got []"),
    ({"name": "tiny", "frozen_stages": 5}, "frozen_stages must be in -1..4, got 5"),
])
def test_refusals(kwargs, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        TimmBackbone(**kwargs)


@pytest.fixture
def hub_dir(tmp_path, monkeypatch):
    monkeypatch.setattr(torch.hub, "get_dir", lambda: str(tmp_path))
    (tmp_path / "checkpoints").mkdir()
    return tmp_path / "checkpoints"


@pytest.mark.parametrize("name, file_name", [("tiny", "ondrel_quilor_tiny.pth"),
                                             ("resnet18", "resnet18-f37072fd.pth")])
def test_pretrained_missing_file_names_it(hub_dir, name, file_name):
    path = str(hub_dir / file_name)
    with pytest.raises(FileNotFoundError, match=re.escape(repr(path))):
        TimmBackbone(name, pretrained=True)


def test_pretrained_tiny_from_cache_and_from_path(hub_dir):
    source = TimmBackbone("tiny")
    torch.save(nn.ModuleList(source.stages).state_dict(), hub_dir / "ondrel_quilor_tiny.pth")
    for pretrained in (True, str(hub_dir / "ondrel_quilor_tiny.pth")):
        loaded = TimmBackbone("tiny", pretrained=pretrained)
        for a, b in zip(source.state_dict().values(), loaded.state_dict().values()):
            assert torch.equal(a, b)


class _Payload:
    def __reduce__(self):
        return (print, ("unpickled",))


def test_pretrained_file_holding_objects_is_refused(hub_dir, capsys):
    path = hub_dir / "ondrel_quilor_tiny.pth"
    torch.save({"state_dict": _Payload()}, path)
    with pytest.raises(pickle.UnpicklingError):
        TimmBackbone("tiny", pretrained=str(path))
    assert capsys.readouterr().out == ""


def test_pretrained_resnet_reads_torchvision_layout(hub_dir):
    import torchvision

    reference = torchvision.models.resnet18(weights=None).eval()
    torch.save(reference.state_dict(), hub_dir / "resnet18-f37072fd.pth")
    net = TimmBackbone("resnet18", pretrained=True, out_indices=[4]).eval()
    x = torch.rand(1, 3, 64, 64)
    r = reference
    expected = r.layer4(r.layer3(r.layer2(r.layer1(r.maxpool(r.relu(r.bn1(r.conv1(x))))))))
    torch.testing.assert_close(net(x)[0], expected)


@pytest.mark.parametrize("frozen_stages", [-1, 0, 2, 4])
def test_frozen_stages(frozen_stages):
    net = TimmBackbone("tiny", frozen_stages=frozen_stages).train()
    for i, stage in enumerate(net.stages):
        frozen = i <= frozen_stages
        assert all(p.requires_grad != frozen for p in stage.parameters())
        assert all(m.training != frozen for m in stage.modules())


def test_freeze_bn_keeps_statistics():
    net = TimmBackbone("tiny", freeze_bn=True).train()
    bns = [m for m in net.modules() if isinstance(m, nn.BatchNorm2d)]
    before = [m.running_mean.clone() for m in bns]
    net(torch.rand(2, 3, 32, 32))
    assert all(not m.training and not m.weight.requires_grad for m in bns)
    assert all(torch.equal(a, m.running_mean) for a, m in zip(before, bns))
    assert all(m.weight.requires_grad for m in net.modules() if isinstance(m, nn.Conv2d))


def test_grad_checkpointing_gives_the_same_gradients():
    torch.manual_seed(0)
    plain = TimmBackbone("tiny", frozen_stages=0)
    ckpt = TimmBackbone("tiny", frozen_stages=0, grad_checkpointing=True)
    ckpt.load_state_dict(plain.state_dict())
    x = torch.rand(2, 3, 32, 32)
    for net in (plain, ckpt):
        sum(f.square().mean() for f in net(x)).backward()
    for (name, a), b in zip(plain.named_parameters(), ckpt.parameters()):
        if a.requires_grad:
            torch.testing.assert_close(a.grad, b.grad, msg=name)
