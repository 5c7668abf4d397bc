"""Small geometry helpers on (N, 2) float64 vertex arrays."""

from __future__ import annotations

import math
import operator

import numpy as np

_F64 = np.dtype(np.float64)

# Below this many values a float64 array is copied through a bytearray: NumPy's
# own copy hands the interpreter lock over on every call, and each retake waits
# a whole switch interval while another thread is busy.
_SMALL_COPY = 1 << 16


def _flatten(value, out):
    if isinstance(value, (str, bytes)):
        raise ValueError(f"points must be numbers, got {value!r}")
    if isinstance(value, np.ndarray):
        out.extend(np.asarray(value, dtype=np.float64).reshape(-1).tolist())
        return
    try:
        items = iter(value)
    except TypeError:
        out.append(float(value))
        return
    for item in items:
        _flatten(item, out)


def as_points(points) -> np.ndarray:
    """Any nesting of numbers as a float64 (N, 2) array, in the order given.

    Pairs ``[[x, y], ...]`` and flat ``[x0, y0, x1, y1, ...]`` are accepted;
    ragged pair lists and odd counts raise ``ValueError``.
    """
    if points is None:
        return np.zeros((0, 2), dtype=np.float64)
    if isinstance(points, np.ndarray) and points.ndim == 2 and points.shape[1] == 2:
        if points.dtype == _F64 and points.size < _SMALL_COPY:
            return np.frombuffer(bytearray(points), dtype=_F64).reshape(-1, 2)
        return np.array(points, dtype=np.float64)
    if not isinstance(points, np.ndarray) and not isinstance(points, (str, bytes)):
        items = list(points)
        if items and all(not isinstance(i, (str, bytes)) and _is_seq(i) for i in items):
            lens = {len(i) for i in items}
            if lens != {2} and any(_is_seq(j) for i in items for j in i) is False:
                raise ValueError(f"points must be (x, y) pairs, got rows of lengths {sorted(lens)}")
    flat: list[float] = []
    _flatten(points, flat)
    if len(flat) % 2:
        raise ValueError(f"points must hold an even number of coordinates, got {len(flat)}")
    return np.asarray(flat, dtype=np.float64).reshape(-1, 2)


def _is_seq(value) -> bool:
    return isinstance(value, (list, tuple, np.ndarray))


def _close(a: float, b: float, eps: float) -> bool:
    return a == b or abs(a - b) <= eps


def dedupe(points, eps: float = 0.0) -> np.ndarray:
    """The path without repeated consecutive vertices (within ``eps``).

    A vertex is dropped when both its coordinates equal (or lie within ``eps``
    of) those of the vertex before it; a NaN coordinate matches nothing.
    """
    if type(points) is np.ndarray and points.dtype == _F64 and points.ndim == 2 and points.shape[1] == 2:
        pts = points
    else:
        pts = as_points(points)
    rows = pts.tolist()
    if not any(map(operator.eq, rows, rows[1:])) and not eps:
        return pts.copy() if pts is points else pts
    keep = [0] if rows else []
    for i in range(1, len(rows)):
        (x, y), (px, py) = rows[i], rows[i - 1]
        if not (_close(x, px, eps) and _close(y, py, eps)):
            keep.append(i)
    return pts[keep]


def affine_translate(x0: float, y0: float) -> np.ndarray:
    """The 3x3 affine that moves points by (x0, y0)."""
    m = np.eye(3, dtype=np.float64)
    m[0, 2] = float(x0)
    m[1, 2] = float(y0)
    return m


def transform_points(points, transform) -> np.ndarray:
    """Apply a 3x3 affine to (N, 2) points; float64 result."""
    pts = as_points(points)
    m = np.asarray(transform, dtype=np.float64)
    if m.shape != (3, 3):
        raise ValueError(f"transform must be 3x3, got {m.shape}")
    return pts @ m[:2, :2].T + m[:2, 2]


# -- polylines: arc length, resampling, distances -------------------------------


def arc_lengths(points) -> np.ndarray:
    """Length along the path at each vertex, starting at 0: shape (N,)."""
    pts = np.asarray(points, dtype=np.float64)
    return np.concatenate([[0.0], np.cumsum(np.linalg.norm(np.diff(pts, axis=0), axis=1))])


def points_at_arc_lengths(points, cum: np.ndarray, s) -> np.ndarray:
    """The points at arc lengths ``s`` along a path whose vertices lie at ``cum``.

    An array of lengths gives (len(s), 2), a single length one (2,) point.
    """
    pts = np.asarray(points, dtype=np.float64)
    return np.stack([np.interp(s, cum, pts[:, 0]), np.interp(s, cum, pts[:, 1])], axis=-1)


def resample_evenly(points, n: int) -> np.ndarray:
    """``n`` points evenly spaced by arc length along a path, both ends included.

    A path without length gives its first vertex ``n`` times.
    """
    pts = np.asarray(points, dtype=np.float64)
    cum = arc_lengths(pts)
    if cum[-1] <= 0:
        return np.repeat(pts[:1], n, axis=0)
    return points_at_arc_lengths(pts, cum, np.linspace(0.0, cum[-1], n))


def resample_by_step(points, step: float, cum: np.ndarray | None = None) -> np.ndarray:
    """Points evenly spaced along a path at most ``step`` apart, both ends included (at least 2)."""
    pts = np.asarray(points, dtype=np.float64)
    cum = arc_lengths(pts) if cum is None else cum
    n = max(2, int(math.ceil(cum[-1] / max(step, 1e-6))) + 1)
    return points_at_arc_lengths(pts, cum, np.linspace(0.0, cum[-1], n))


def project_to_polyline(points, polyline, cum: np.ndarray | None = None) -> tuple[np.ndarray, np.ndarray]:
    """For each point (M, 2): its distance to the polyline and the arc length of its nearest point there.

    ``cum`` are the polyline's ``arc_lengths`` when the caller has them.
    """
    q = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    p = np.asarray(polyline, dtype=np.float64)
    if len(p) == 1:
        return np.linalg.norm(q - p[0], axis=1), np.zeros(len(q))
    cum = arc_lengths(p) if cum is None else cum
    a, ab = p[:-1], np.diff(p, axis=0)
    l2 = np.maximum((ab ** 2).sum(axis=1), 1e-24)
    t = np.clip(((q[:, None, :] - a[None]) * ab[None]).sum(axis=2) / l2, 0.0, 1.0)
    d = np.linalg.norm(q[:, None, :] - (a[None] + t[..., None] * ab[None]), axis=2)
    j = d.argmin(axis=1)
    rows = np.arange(len(q))
    return d[rows, j], cum[j] + t[rows, j] * np.sqrt(l2)[j]


def distance_to_polyline(points, polyline) -> np.ndarray:
    """Distance of each point (M, 2) to the polyline: shape (M,)."""
    return project_to_polyline(points, polyline)[0]


def point_set_chamfer(a: np.ndarray, bs: np.ndarray) -> np.ndarray:
    """Symmetric chamfer distances of the point set ``a`` (S, 2) to each point set of ``bs`` (M, T, 2).

    Per pair: the mean over the points of each set of the distance to the
    nearest point of the other, averaged over both directions; shape (M,).
    """
    d = np.linalg.norm(a[None, :, None, :] - bs[:, None, :, :], axis=3)  # (M, S, T)
    return 0.5 * (d.min(axis=2).mean(axis=1) + d.min(axis=1).mean(axis=1))


def resampled_chamfer(a, b, samples: int = 16) -> float:
    """Symmetric chamfer distance of two polylines, each resampled to ``samples`` points.

    Direction-free, in the units of the points.
    """
    return float(point_set_chamfer(resample_evenly(a, samples), resample_evenly(b, samples)[None])[0])


def mean_polyline_distance(a, b, step: float = 2.0) -> float:
    """Symmetric mean distance of two polylines, in the units of the points.

    Each line is sampled every ``step`` along its length; the mean distance of
    its samples to the other line, averaged over both directions.
    """
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    return 0.5 * (float(distance_to_polyline(resample_by_step(a, step), b).mean())
                  + float(distance_to_polyline(resample_by_step(b, step), a).mean()))
