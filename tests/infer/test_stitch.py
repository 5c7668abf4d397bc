import numpy as np
import pytest

from ondrel_quilor.data.tiling import make_grid
from ondrel_quilor.geometry import resample_evenly
from ondrel_quilor.infer.stitch import Fragment, StitchParams, cut_flags, stitch


@pytest.mark.parametrize(
    "points, window, expected",
    [
        ([[0, 10], [58, 10]], (64, 0), (True, False)),       # left edge is inner, right end inside
        ([[0, 10], [63, 10]], (64, 0), (True, True)),        # both inner edges
        ([[0, 10], [63, 10]], (0, 0), (False, True)),        # left edge is the image edge
        ([[10, 62], [30, 1]], (64, 64), (True, True)),       # bottom and top, both inner
        ([[10, 62], [30, 1]], (192, 192), (False, True)),    # bottom-right window: bottom is the image edge
        ([[20, 20], [40, 40]], (64, 64), (False, False)),    # interior
        ([[5, 20], [40, 40]], (64, 64), (False, False)),     # 5 px from an inner edge is beyond eps 4
        ([], (64, 64), (False, False)),
    ],
)
def test_cut_flags(points, window, expected):
    x0, y0 = window
    assert cut_flags(np.asarray(points, float), x0, y0, 64, 64, 256, 256, eps=4.0) == expected


def frag(points, chip, cuts=(False, False), cat=2, score=0.9):
    return Fragment(points=np.asarray(points, float), category_id=cat, score=score, chip_idx=chip, cut_ends=cuts)


def test_overlapping_fragments_join_into_one():
    a = frag([[10, 50], [60, 52], [112, 55]], 0, (False, True))
    b = frag([[96, 54], [150, 58], [200, 60]], 1, (True, False))
    out = stitch([a, b], StitchParams())
    assert len(out) == 1
    r = out[0]
    assert r["category_id"] == 2 and r["cut_ends"] == (False, False) and r["score"] == pytest.approx(0.9)
    pts = r["points"]
    assert pts.dtype == np.float64 and {tuple(pts[0]), tuple(pts[-1])} == {(10.0, 50.0), (200.0, 60.0)}
    assert np.all(np.diff(pts[:, 0]) > 0)  # no doubling back in the overlap


@pytest.mark.parametrize(
    "cuts_a, cuts_b, joined",
    [((False, True), (False, False), True), ((False, False), (True, False), True), ((False, False), (False, False), False)],
)
def test_touching_ends_join_only_when_cut(cuts_a, cuts_b, joined):
    a = frag([[0, 0], [50, 0]], 0, cuts_a)
    b = frag([[51, 0], [100, 1]], 1, cuts_b)
    assert len(stitch([a, b], StitchParams())) == (1 if joined else 2)


@pytest.mark.parametrize(
    "b_points, b_chip, b_cat",
    [
        ([[45, -40], [45, 40]], 1, 2),    # crossing at a right angle
        ([[45, 5], [100, 5]], 0, 2),      # same window: two lines
        ([[45, 0], [100, 0]], 1, 3),      # other class
        ([[120, 0], [200, 0]], 1, 2),     # far apart
    ],
)
def test_fragments_that_must_stay_apart(b_points, b_chip, b_cat):
    a = frag([[0, 0], [50, 0]], 0, (False, True))
    b = frag(b_points, b_chip, (True, False), cat=b_cat)
    assert len(stitch([a, b], StitchParams())) == 2


def test_duplicate_from_overlap_is_dropped():
    long = frag([[0, 100], [300, 100]], 0, score=0.8)
    copy = frag([[200, 102], [260, 101]], 1, score=0.95)
    out = stitch([copy, long], StitchParams())
    assert len(out) == 1 and out[0]["score"] == pytest.approx(0.8)
    np.testing.assert_array_equal(out[0]["points"], [[0, 100], [300, 100]])


def test_straighten_two_point_classes(labelspace):
    a = frag([[0, 0], [40, 2], [60, 3]], 0, (False, True), cat=1)
    b = frag([[50, 3], [90, 5], [120, 6]], 1, (True, False), cat=1)
    bent = stitch([a, b], StitchParams(), labelspace=labelspace, straighten_2pt=True)
    assert len(bent) == 1 and len(bent[0]["points"]) == 2
    kept = stitch([a, b], StitchParams(), labelspace=labelspace, straighten_2pt=False)
    assert len(kept[0]["points"]) > 2


def curve_fragments(curves, size, chip, overlap, rng):
    """Per window: each curve's visible runs, 8 noisy vertices each, cut flags from the window."""
    frags = []
    for ci, (x0, y0) in enumerate(make_grid(size, size, chip, overlap)):
        for cat, c in curves:
            inside = (c[:, 0] >= x0) & (c[:, 0] <= x0 + chip) & (c[:, 1] >= y0) & (c[:, 1] <= y0 + chip)
            idx = np.flatnonzero(inside)
            for run in np.split(idx, np.flatnonzero(np.diff(idx) > 1) + 1):
                if len(run) < 20:
                    continue
                run = run[rng.integers(0, 15):len(run) - rng.integers(0, 15)]  # ends fall a few px short
                local = resample_evenly(c[run] - [x0, y0], 8) + rng.normal(0, 1.5, (8, 2))
                cuts = cut_flags(local, x0, y0, chip, chip, size, size, eps=4.0)
                frags.append(Fragment(points=local + [x0, y0], category_id=cat, score=0.9, chip_idx=ci, cut_ends=cuts))
    return frags


def test_long_lines_across_many_windows_come_back_whole():
    size, t = 2048, np.linspace(0.0, 1.0, 12000)
    curves = [
        (2, np.stack([t * size, 600 + 200 * np.sin(t * 7)], 1)),                 # wavy, left to right
        (2, np.stack([t * size, t * size], 1)),                                   # diagonal through corners
        (3, np.stack([1000 + 700 * np.cos(t * 5), 1000 + 700 * np.sin(t * 5)], 1)),  # arc
        (3, np.stack([np.full_like(t, 480.0), t * size], 1)),                     # inside an overlap band
    ]
    frags = curve_fragments(curves, size, 512, 64, np.random.default_rng(0))
    out = stitch(frags, StitchParams())
    assert len(frags) > 30 and len(out) == len(curves)
    for r in out:
        ends = r["points"][[0, -1]]
        cat, c = min(curves, key=lambda cv: min(np.abs(cv[1][[0, -1]] - ends).sum(),
                                                np.abs(cv[1][[-1, 0]] - ends).sum()))
        assert r["category_id"] == cat
        far = max(min(np.linalg.norm(e - c[0]), np.linalg.norm(e - c[-1])) for e in ends)
        assert far < 25.0


@pytest.mark.parametrize("order", [0, 1])
def test_empty_fragment_beside_a_line_is_passed_through(order):
    frags = [frag(np.zeros((0, 2)), 0), frag([[0, 0], [50, 0]], 1)]
    out = stitch(frags[::-1] if order else frags, StitchParams())
    assert sorted(len(r["points"]) for r in out) == [0, 2]


@pytest.mark.parametrize("offset, kept", [(6.0, 1), (9.5, 1), (14.0, 2)])
def test_duplicate_along_a_long_bent_line(offset, kept):
    x = np.linspace(0, 2000, 60)
    long = frag(np.stack([x, 300 + 80 * np.sin(x / 150)], 1), 0, score=0.8)
    xs = np.linspace(900, 1100, 9)
    copy = frag(np.stack([xs, 300 + 80 * np.sin(xs / 150) + offset], 1), 1, score=0.95)
    assert len(stitch([copy, long], StitchParams(dup_dist=10.0))) == kept
