import re

import pytest
import torch

from ondrel_quilor.models.neck import LightFPN

CHANNELS = [8, 16, 32]


def features(b=2, size=32):
    g = torch.Generator().manual_seed(0)
    return [torch.randn(b, c, size >> i, size >> i, generator=g) for i, c in enumerate(CHANNELS)]


@pytest.mark.parametrize("num_outs, sizes", [(None, [32, 16, 8]), (3, [32, 16, 8]), (1, [32]), (5, [32, 16, 8, 4, 2])])
def test_outputs_finest_first(num_outs, sizes):
    fpn = LightFPN(CHANNELS, 12) if num_outs is None else LightFPN(CHANNELS, 12, num_outs=num_outs)
    outs = fpn(features())
    assert [tuple(o.shape) for o in outs] == [(2, 12, s, s) for s in sizes]


def test_top_down_pathway_reaches_the_finest_level():
    torch.manual_seed(0)
    fpn = LightFPN(CHANNELS, 12, num_outs=1)
    feats = features()
    first = fpn(feats)[0]
    feats[2] = feats[2] + 1.0
    assert not torch.allclose(first, fpn(feats)[0])
    lone = LightFPN([8], 12)
    torch.testing.assert_close(lone(feats[:1])[0], lone.smooth[0](lone.lateral[0](feats[0])))


@pytest.mark.parametrize("build, call, message", [
    (lambda: LightFPN(CHANNELS, 12, num_outs=0), None, "num_outs must be >= 1, got 0"),
    (lambda: LightFPN([], 12), None, "LightFPN needs at least one input level"),
    (lambda: LightFPN(CHANNELS, 12), lambda f: f[:2], "LightFPN expects 3 feature maps, got 2"),
])
def test_refusals(build, call, message):
    with pytest.raises(ValueError, match=re.escape(message)):
        build()(call(features()))
