import numpy as np
import pytest

from ondrel_quilor.data.tiling import extract_chip, make_grid


@pytest.fixture
def image():
    return np.arange(5 * 7 * 3, dtype=np.uint8).reshape(5, 7, 3)


def expected_chip(image, x0, y0, w, h, pad):
    out = np.full((h, w, 3), pad, dtype=image.dtype)
    for v in range(h):
        for u in range(w):
            x, y = x0 + u, y0 + v
            if 0 <= x < image.shape[1] and 0 <= y < image.shape[0]:
                out[v, u] = image[y, x]
    return out


@pytest.mark.parametrize(
    "x0, y0, w, h",
    [
        (0, 0, 7, 5),     # the whole image
        (2, 1, 3, 2),     # inside
        (-2, -1, 4, 4),   # over the top-left corner
        (5, 3, 6, 6),     # over the bottom-right corner
        (-3, -3, 15, 12), # around the image
        (10, 0, 4, 4),    # wholly right of it
        (0, -9, 3, 4),    # wholly above it
        (0, 0, 0, 3),     # empty window
    ],
)
def test_extract_chip_matches_pixelwise_reference(image, x0, y0, w, h):
    out = extract_chip(image, x0, y0, w, h, 114)
    assert out.shape == (h, w, 3) and out.dtype == np.uint8
    np.testing.assert_array_equal(out, expected_chip(image, x0, y0, w, h, 114))


def test_extract_chip_is_a_copy(image):
    out = extract_chip(image, 0, 0, 2, 2, 0)
    out[:] = 0
    assert image[1, 1, 0] != 0


def coverage(width, height, chip, grid):
    seen = np.zeros((height, width), dtype=int)
    for x0, y0 in grid:
        seen[max(y0, 0):y0 + chip, max(x0, 0):x0 + chip] += 1
    return seen


@pytest.mark.parametrize(
    "width, height, chip, overlap",
    [(100, 60, 32, 8), (96, 96, 32, 0), (4096, 4096, 512, 64), (33, 100, 32, 31), (20, 10, 32, 8)],
)
def test_make_grid_covers_image_with_overlap(width, height, chip, overlap):
    grid = make_grid(width, height, chip, overlap)
    assert coverage(width, height, chip, grid).min() >= 1
    xs = sorted({x for x, _ in grid})
    ys = sorted({y for _, y in grid})
    assert xs[0] == 0 and ys[0] == 0
    assert xs[-1] == max(width - chip, 0) and ys[-1] == max(height - chip, 0)
    assert all(b - a <= chip - overlap for a, b in zip(xs, xs[1:]))
    assert len(grid) == len(xs) * len(ys)
    assert grid == sorted(grid, key=lambda o: (o[1], o[0]))  # row by row


def test_make_grid_empty_image_has_no_windows():
    assert make_grid(0, 50, 16, 4) == []


@pytest.mark.parametrize(
    "chip, overlap, message",
    [(0, 0, "chip must be positive, got 0"),
     (16, 16, "overlap must lie in [0, chip), got 16 for chip 16"),
     (16, -1, "overlap must lie in [0, chip), got -1 for chip 16")],
)
def test_make_grid_rejects_bad_sizes(chip, overlap, message):
    import re

    with pytest.raises(ValueError, match=re.escape(message)):
        make_grid(64, 64, chip, overlap)
