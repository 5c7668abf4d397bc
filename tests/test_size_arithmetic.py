"""Sizes and counts from Python whose arithmetic leaves the 64-bit range raise; none wraps."""
import re

import pytest
import torch
from torch import nn

from ondrel_quilor.labelspace import LabelSpace
from ondrel_quilor.losses.centernet_losses import CenterNetPolylineLoss, build_dense_targets
from ondrel_quilor.models.centernet_model import QuilorCenterNet
from ondrel_quilor.models.denoising import DNQueryGenerator

BIG = 2**62
TOP = 2**63 - 1
BOTTOM = -2**63


def dense_targets(batch_size, num_classes, hc, wc):
    points = torch.tensor([[[0.2, 0.2], [0.6, 0.6]]])
    return build_dense_targets(points, torch.ones(1, 2, dtype=torch.bool), torch.tensor([1]), torch.tensor([0]),
                               batch_size, num_classes, hc, wc)


def dn_queries(real_slots, **changes):
    gen = DNQueryGenerator(num_classes=3, p_max=2, d_model=4)
    for name, value in changes.items():
        setattr(gen, name, value)
    g = 3
    targets = {"labels": torch.tensor([[1] * real_slots + [0] * (g - real_slots)]),
               "inst_mask": torch.tensor([[True] * real_slots + [False] * (g - real_slots)]),
               "points": torch.full((1, g, 2, 2), 0.5), "n_points": torch.full((1, g), 2)}
    return gen(targets, 1, torch.zeros(2, 4), torch.zeros(2, 4))


def decode(p_max):
    model = QuilorCenterNet.__new__(QuilorCenterNet)
    nn.Module.__init__(model)
    model.p_max, model.num_instances = p_max, 3
    return model.decode(torch.zeros(1, 2, 4, 4), torch.zeros(1, 16, 4, 4), torch.zeros(1, 2, 4, 4))


def loss_forward(p_max):
    loss = CenterNetPolylineLoss(LabelSpace(names=("a", "b"), n_points=(2, 8)))
    loss.p_max = p_max
    outputs = {"center_logits": torch.zeros(1, 2, 4, 4), "offsets": torch.zeros(1, 16, 4, 4),
               "subpixel": torch.zeros(1, 2, 4, 4)}
    targets = {"labels": torch.ones(1, 1, dtype=torch.long), "points": torch.full((1, 1, 8, 2), 0.5),
               "valid": torch.ones(1, 1, 8, dtype=torch.bool)}
    return loss(outputs, targets)


CASES = {
    "heat rows": (lambda: dense_targets(BIG, 4, 4, 4), RuntimeError,
                  "batch_size * num_classes: 4611686018427387904 * 4 = 18446744073709551616 does not fit in 64 bits"),
    "heat cells": (lambda: dense_targets(1, 1, BIG, 4), RuntimeError,
                   "hc * wc: 4611686018427387904 * 4 = 18446744073709551616 does not fit in 64 bits"),
    "cells, no rows": (lambda: dense_targets(0, 1, BIG, 2), RuntimeError,
                       "hc * wc: 4611686018427387904 * 2 = 9223372036854775808 does not fit in 64 bits"),
    "last column": (lambda: dense_targets(1, 1, 4, BOTTOM), RuntimeError,
                    "wc - 1: -9223372036854775808 - 1 = -9223372036854775809 does not fit in 64 bits"),
    "last row": (lambda: dense_targets(1, 1, BOTTOM, 4), RuntimeError,
                 "hc - 1: -9223372036854775808 - 1 = -9223372036854775809 does not fit in 64 bits"),
    "dn groups": (lambda: dn_queries(1, max_instances=TOP, max_groups=TOP), RuntimeError,
                  "2 * num_groups: 2 * 9223372036854775807 = 18446744073709551614 does not fit in 64 bits"),
    "dn instances": (lambda: dn_queries(2, max_instances=TOP, max_groups=BIG), RuntimeError,
                     "2 * num_groups * n_gt: 9223372036854775806 * 2 = 18446744073709551612 does not fit in 64 bits"),
    "dn label draw": (lambda: dn_queries(1, num_classes=TOP), RuntimeError,
                      "num_classes + 1: 9223372036854775807 + 1 = 9223372036854775808 does not fit in 64 bits"),
    "decode channels": (lambda: decode(BIG), ValueError,
                        "offsets must have 9223372036854775808 channels and subpixel 2, got 16 / 2"),
    "decode channels below": (lambda: decode(BOTTOM), ValueError,
                              "offsets must have -18446744073709551616 channels and subpixel 2, got 16 / 2"),
    "loss channels": (lambda: loss_forward(BIG), ValueError,
                      "offsets must be (B, 2 * P >= 9223372036854775808, 4, 4), got (1, 16, 4, 4)"),
}


@pytest.mark.parametrize("call, kind, message", CASES.values(), ids=CASES.keys())
def test_overflowing_sizes_raise(call, kind, message):
    with pytest.raises(kind, match="^" + re.escape(message) + "$"):
        call()


@pytest.mark.parametrize("hc, wc", [(TOP, 0), (0, TOP)])
def test_empty_map_of_extreme_size_still_builds(hc, wc):
    out = dense_targets(1, 1, hc, wc)
    assert out["heatmap"].shape == (1, 1, hc, wc)
    assert out["radius"].tolist() == [1]
