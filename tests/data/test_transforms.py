import numpy as np
import pytest

from ondrel_quilor.data.transforms import Letterbox, LineInst, Sample
from ondrel_quilor.geometry import transform_points


@pytest.mark.parametrize(
    "hw, size_hw, scaled_wh",
    [((100, 200), (64, 64), (64, 32)), ((50, 25), (80, 80), (40, 80)), ((64, 64), (64, 64), (64, 64))],
)
def test_letterbox_keeps_aspect_and_records_transform(hw, size_hw, scaled_wh):
    img = np.full(hw + (3,), 200, np.uint8)
    line = LineInst([[0, 0], [hw[1], hw[0]]], 2)
    out = Letterbox(size_hw, 114)(Sample(image=img, lines=[line]), None)
    H, W = size_hw
    assert out.image.shape == (H, W, 3) and out.image.dtype == np.uint8
    assert (out.width, out.height) == (W, H)
    nw, nh = scaled_wh
    assert np.all(out.image[:nh, :nw] == 200)
    assert np.all(out.image[nh:] == 114) and np.all(out.image[:, nw:] == 114)
    corner = transform_points([[hw[1], hw[0]]], out.M_src)
    np.testing.assert_allclose(corner, [[nw, nh]])
    np.testing.assert_allclose(out.lines[0].points[-1], [nw, nh])


def test_sample_frame_defaults_to_image_size():
    s = Sample(image=np.zeros((7, 9, 3), np.uint8), lines=[])
    assert (s.width, s.height) == (9, 7)
    np.testing.assert_array_equal(s.M_src, np.eye(3))


def test_line_inst_converts_its_fields():
    li = LineInst([0, 1, 2, 3], 3.0, score=1, cut_ends=[1, 0])
    assert li.points.shape == (2, 2) and li.points.dtype == np.float64
    assert (li.category_id, li.score, li.cut_ends) == (3, 1.0, (True, False))
    assert type(li.category_id) is int and type(li.score) is float
