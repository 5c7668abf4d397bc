import pytest
import torch

from ondrel_quilor.losses.matcher import reverse_padded_points


def _expected(points, valid):
    out = points.clone()
    for i in range(points.shape[0]):
        n = int(valid[i].sum())
        if n:
            out[i, :n] = points[i, :n].flip(0)
            out[i, n:] = points[i, 0]
    return out


def test_reverses_valid_prefix_only():
    pts = torch.arange(3 * 5 * 2, dtype=torch.float32).reshape(3, 5, 2)
    valid = torch.tensor([[1, 1, 1, 0, 0], [1, 1, 1, 1, 1], [0, 0, 0, 0, 0]], dtype=torch.bool)
    out = reverse_padded_points(pts, valid)
    assert torch.equal(out[:2], _expected(pts, valid)[:2])
    assert torch.equal(out[2], pts[2])
    assert out.shape == pts.shape


def test_gradient_reaches_points():
    pts = torch.rand(2, 4, 2, requires_grad=True)
    valid = torch.tensor([[1, 1, 0, 0], [1, 1, 1, 1]], dtype=torch.bool)
    reverse_padded_points(pts, valid)[:, 0].sum().backward()
    assert pts.grad[0, 1].tolist() == [1.0, 1.0] and pts.grad[1, 3].tolist() == [1.0, 1.0]


def test_shape_mismatch():
    with pytest.raises(ValueError):
        reverse_padded_points(torch.zeros(2, 4, 2), torch.ones(2, 3, dtype=torch.bool))
