"""Small geometry helpers on (N, 2) float64 vertex arrays."""

from __future__ import annotations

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
