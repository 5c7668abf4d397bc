"""Image normaliser and feature backbones returning a list of feature maps.

``TimmBackbone(name, ...)`` builds a backbone by name: the small ``"tiny"``
network of this package, or one of torchvision's ResNet family.  Stage index
0 is the stem (stride 2), indices 1..4 are the four stages (strides 4, 8, 16,
32).  The backbone returns the maps of ``out_indices``, finest first.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Callable, Dict, List, Sequence, Tuple

import torch
from torch import nn
from torch.utils.checkpoint import checkpoint

IMAGENET_MEAN = (0.485, 0.456, 0.406)
IMAGENET_STD = (0.229, 0.224, 0.225)

_STAGE_STRIDES = (2, 4, 8, 16, 32)
_TINY_WIDTHS = (16, 24, 48, 64, 96)
_TINY_WEIGHTS_FILE = "ondrel_quilor_tiny.pth"

__all__ = ["BACKBONE_NAMES", "ImageNormalizer", "TimmBackbone", "weights_path"]


class ImageNormalizer(nn.Module):
    """Standardises a [0, 1] RGB batch (B, 3, H, W) with per-channel mean and std."""

    def __init__(self, mean: Sequence[float] = IMAGENET_MEAN, std: Sequence[float] = IMAGENET_STD):
        super().__init__()
        self.register_buffer("mean", torch.tensor(mean, dtype=torch.float32).view(1, -1, 1, 1), persistent=False)
        self.register_buffer("std", torch.tensor(std, dtype=torch.float32).view(1, -1, 1, 1), persistent=False)

    def forward(self, images: torch.Tensor) -> torch.Tensor:
        return (images - self.mean) / self.std


def _conv_bn_relu(cin: int, cout: int, stride: int) -> nn.Sequential:
    return nn.Sequential(
        nn.Conv2d(cin, cout, 3, stride=stride, padding=1, bias=False),
        nn.BatchNorm2d(cout),
        nn.ReLU(inplace=True),
    )


class _TinyBlock(nn.Module):
    """A stride-2 conv-BN-ReLU followed by a residual conv-BN pair."""

    def __init__(self, cin: int, cout: int):
        super().__init__()
        self.down = _conv_bn_relu(cin, cout, 2)
        self.conv = nn.Conv2d(cout, cout, 3, padding=1, bias=False)
        self.bn = nn.BatchNorm2d(cout)
        self.act = nn.ReLU(inplace=True)

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        x = self.down(x)
        return self.act(x + self.bn(self.conv(x)))


def _tiny_stages() -> List[nn.Module]:
    w = _TINY_WIDTHS
    stem = _conv_bn_relu(3, w[0], 2)
    return [stem] + [_TinyBlock(w[i], w[i + 1]) for i in range(4)]


def _resnet_stages(factory: Callable[..., Any]) -> Tuple[List[nn.Module], Tuple[int, ...]]:
    """The five stages of a torchvision ResNet and their output channels."""
    net = factory(weights=None)
    stem = nn.Sequential()
    stem.add_module("conv1", net.conv1)
    stem.add_module("bn1", net.bn1)
    stem.add_module("relu", net.relu)
    # The max-pool belongs to stage 1 so that stage 0 keeps stride 2.
    layer1 = nn.Sequential(net.maxpool, *net.layer1)
    layers = (net.layer1, net.layer2, net.layer3, net.layer4)
    widths = (net.bn1.num_features,) + tuple(_last_channels(layer) for layer in layers)
    return [stem, layer1, net.layer2, net.layer3, net.layer4], widths


def _last_channels(layer: nn.Sequential) -> int:
    block = layer[-1]
    last_bn = block.bn3 if hasattr(block, "bn3") else block.bn2
    return last_bn.num_features


def _torchvision(name: str):
    import torchvision.models as tvm  # type: ignore[import]

    factory = getattr(tvm, name)
    weights_enum = tvm.get_model_weights(name) if hasattr(tvm, "get_model_weights") else None
    url = weights_enum.DEFAULT.url if weights_enum is not None else None
    return factory, url


_RESNETS = ("resnet18", "resnet34", "resnet50", "resnet101", "resnet152",
            "resnext50_32x4d", "resnext101_32x8d", "wide_resnet50_2", "wide_resnet101_2")

BACKBONE_NAMES = ("tiny",) + _RESNETS


def weights_path(name: str) -> Path:
    """Where pretrained weights for backbone ``name`` are read from (never downloaded)."""
    directory = Path(torch.hub.get_dir()) / "checkpoints"
    if name == "tiny":
        return directory / _TINY_WEIGHTS_FILE
    _, url = _torchvision(name)
    return directory / os.path.basename(url)


def _load_weights(stages: nn.ModuleList, name: str, source) -> None:
    path = Path(source) if isinstance(source, (str, os.PathLike)) else weights_path(name)
    if not path.is_file():
        raise FileNotFoundError(
            f"pretrained weights for backbone {name!r} not found: {str(path)!r} "
            "(place the file there; weights are never downloaded)")
    # Tensors and plain containers only: a weights file never runs code when read.
    state = torch.load(str(path), map_location="cpu", weights_only=True)
    if isinstance(state, dict) and "state_dict" in state:
        state = state["state_dict"]
    if name == "tiny":
        stages.load_state_dict(state)
        return
    # torchvision ResNet keys -> stage keys
    prefixes = {"conv1.": "0.conv1.", "bn1.": "0.bn1.", "layer2.": "2.", "layer3.": "3.", "layer4.": "4."}
    mapped = {}
    for key, value in state.items():
        if key.startswith("fc."):
            continue
        if key.startswith("layer1."):
            block, rest = key[len("layer1."):].split(".", 1)
            mapped[f"1.{int(block) + 1}.{rest}"] = value
            continue
        for old, new in prefixes.items():
            if key.startswith(old):
                mapped[new + key[len(old):]] = value
                break
        else:
            mapped[key] = value
    stages.load_state_dict(mapped)


class TimmBackbone(nn.Module):
    """A named feature backbone returning the maps of ``out_indices``, finest first.

    ``pretrained``: False, True (weights from the torch hub cache, see
    ``weights_path``) or the path of a local weights file.  Weights are never
    downloaded.  ``frozen_stages`` = n freezes stages 0..n (-1: none) and keeps
    them in evaluation mode; ``freeze_bn`` freezes every batch normalisation
    (statistics and affine parameters); ``grad_checkpointing`` recomputes each
    stage's activations in the backward pass instead of storing them.
    """

    def __init__(self, name: str, pretrained=False, out_indices: Sequence[int] = (1, 2, 3, 4),
                 grad_checkpointing: bool = False, freeze_bn: bool = False, frozen_stages: int = -1):
        super().__init__()
        name = str(name)
        if name not in BACKBONE_NAMES:
            raise ValueError(f"unknown backbone {name!r}; available: {list(BACKBONE_NAMES)}")
        indices = [int(i) for i in out_indices]
        if not indices or any(i not in range(5) for i in indices) or indices != sorted(set(indices)):
            raise ValueError(f"out_indices must be increasing stage indices in 0..4, got {list(out_indices)}")
        frozen_stages = int(frozen_stages)
        if frozen_stages < -1 or frozen_stages > 4:
            raise ValueError(f"frozen_stages must be in -1..4, got {frozen_stages}")

        widths: Sequence[int]
        if name == "tiny":
            stages = _tiny_stages()
            widths = _TINY_WIDTHS
        else:
            factory, _ = _torchvision(name)
            stages, widths = _resnet_stages(factory)
        self.name = name
        # Stages past the last selected level are never run, so they are not kept.
        self.stages = nn.ModuleList(stages[: indices[-1] + 1])
        if isinstance(pretrained, (str, os.PathLike)) or bool(pretrained):
            _load_weights(nn.ModuleList(stages), name, pretrained)
        self.out_indices = tuple(indices)
        self.strides = [_STAGE_STRIDES[i] for i in indices]
        self.channels = [widths[i] for i in indices]
        self.grad_checkpointing = bool(grad_checkpointing)
        self.freeze_bn = bool(freeze_bn)
        self.frozen_stages = frozen_stages
        self._freeze()

    def _frozen_modules(self):
        for i, stage in enumerate(self.stages):
            if i <= self.frozen_stages:
                yield stage
        if self.freeze_bn:
            for module in self.modules():
                if isinstance(module, nn.modules.batchnorm._BatchNorm):
                    yield module

    def _freeze(self) -> None:
        for module in self._frozen_modules():
            for p in module.parameters():
                p.requires_grad_(False)
            module.eval()

    def train(self, mode: bool = True):
        super().train(mode)
        for module in self._frozen_modules():
            module.eval()
        return self

    def forward(self, x: torch.Tensor) -> List[torch.Tensor]:
        feats = []
        use_ckpt = self.grad_checkpointing and self.training and torch.is_grad_enabled()
        for i, stage in enumerate(self.stages):
            if use_ckpt and i > self.frozen_stages:
                x = checkpoint(stage, x, use_reentrant=False)
            else:
                x = stage(x)
            if i in self.out_indices:
                feats.append(x)
        return feats
