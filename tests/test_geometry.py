import numpy as np
import pytest

from ondrel_quilor.geometry import (
    affine_translate,
    arc_lengths,
    as_points,
    dedupe,
    mean_polyline_distance,
    project_to_polyline,
    resample_by_step,
    resample_evenly,
    resampled_chamfer,
    transform_points,
)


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


L_PATH = [[0.0, 0.0], [4.0, 0.0], [4.0, 2.0]]


@pytest.mark.parametrize(
    "path, n, expected",
    [
        (L_PATH, 4, [[0, 0], [2, 0], [4, 0], [4, 2]]),
        (L_PATH, 2, [[0, 0], [4, 2]]),
        ([[1.0, 1.0], [1.0, 1.0], [1.0, 1.0]], 3, [[1, 1], [1, 1], [1, 1]]),  # no length: first vertex
    ],
)
def test_resample_evenly(path, n, expected):
    np.testing.assert_allclose(resample_evenly(path, n), expected)


@pytest.mark.parametrize("step, count", [(2.0, 4), (1.5, 5), (10.0, 2)])
def test_resample_by_step_keeps_ends_and_spacing(step, count):
    out = resample_by_step(L_PATH, step)
    assert len(out) == count
    np.testing.assert_allclose(out[[0, -1]], [L_PATH[0], L_PATH[-1]])
    d, s = project_to_polyline(out, L_PATH)
    np.testing.assert_allclose(d, 0.0, atol=1e-12)
    np.testing.assert_allclose(np.diff(s), 6.0 / (count - 1))


@pytest.mark.parametrize(
    "point, distance, arc",
    [([2.0, -1.0], 1.0, 2.0), ([5.0, 1.0], 1.0, 5.0), ([-3.0, 4.0], 5.0, 0.0), ([4.0, 3.0], 1.0, 6.0)],
)
def test_project_to_polyline(point, distance, arc):
    d, s = project_to_polyline([point], L_PATH)
    assert d.tolist() == pytest.approx([distance]) and s.tolist() == pytest.approx([arc])
    d, s = project_to_polyline([point], [[0.0, 0.0]])
    assert d.tolist() == pytest.approx([np.hypot(*point)]) and s.tolist() == [0.0]


def test_chamfer_is_symmetric_and_direction_free():
    a = np.array([[0.0, 0.0], [10.0, 0.0]])
    b = np.array([[10.0, 2.0], [0.0, 2.0]])
    assert resampled_chamfer(a, b) == pytest.approx(2.0) == resampled_chamfer(b, a)


def test_mean_polyline_distance_measures_to_segments():
    a = np.array([[0.0, 0.0], [10.0, 0.0]])
    assert mean_polyline_distance(a, a[::-1] + [0.0, 3.0]) == pytest.approx(3.0)
    # samples (0,0) (2,0) (4,0) lie 2, 0, 2 from the upright; its samples (2,0) (2,2) (2,4) lie 0, 2, 4 from a
    upright = np.array([[2.0, 0.0], [2.0, 4.0]])
    assert mean_polyline_distance([[0.0, 0.0], [4.0, 0.0]], upright) == pytest.approx(0.5 * (4 / 3 + 2))
