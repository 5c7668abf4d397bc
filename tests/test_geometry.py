import numpy as np
import pytest

from ondrel_quilor.geometry import affine_translate, as_points, dedupe, transform_points


@pytest.mark.parametrize(
    "value, expected",
    [
        ([[1, 2], [3, 4]], [[1, 2], [3, 4]]),
        ([1, 2, 3, 4, 5, 6], [[1, 2], [3, 4], [5, 6]]),
        ((), np.zeros((0, 2))),
        (np.array([[0.5, 1.5]], dtype=np.float32), [[0.5, 1.5]]),
        ([[[1, 2]], [[3, 4]]], [[1, 2], [3, 4]]),
    ],
)
def test_as_points_shapes(value, expected):
    out = as_points(value)
    assert out.dtype == np.float64 and out.shape[1] == 2
    np.testing.assert_array_equal(out, np.asarray(expected, dtype=np.float64).reshape(-1, 2))


def test_as_points_copies_its_input():
    src = np.array([[1.0, 2.0]])
    out = as_points(src)
    out[0, 0] = 9
    assert src[0, 0] == 1.0


@pytest.mark.parametrize("value", [[1, 2, 3], [[1, 2], [3]], [[1, 2, 3]], ["ab"]])
def test_as_points_rejects_odd_or_ragged(value):
    with pytest.raises(ValueError):
        as_points(value)


def test_dedupe_drops_consecutive_repeats_only():
    pts = [[0, 0], [0, 0], [1, 1], [0, 0], [0, 0]]
    np.testing.assert_array_equal(dedupe(pts), [[0, 0], [1, 1], [0, 0]])
    assert len(dedupe([[3, 3], [3, 3]])) == 1
    assert len(dedupe([])) == 0


def test_transform_points_translates():
    out = transform_points([[1, 2], [3, 4]], affine_translate(10, -5))
    np.testing.assert_array_equal(out, [[11, -3], [13, -1]])
    assert out.dtype == np.float64
    with pytest.raises(ValueError):
        transform_points([[1, 2]], np.eye(2))
