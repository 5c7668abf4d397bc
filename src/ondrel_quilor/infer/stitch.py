"""Joining per-window line fragments into whole lines in image pixels."""

from __future__ import annotations

import heapq
import math
from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from ondrel_quilor.geometry import (
    arc_lengths,
    as_points,
    points_at_arc_lengths,
    project_to_polyline,
    resample_by_step,
)


@dataclass
class Fragment:
    """A predicted line of one window, in image pixels.

    ``cut_ends`` tells, for its first and last vertex, whether the line runs on
    past the window there; ``chip_idx`` names the window (fragments of one
    window are never joined to each other; ``None`` makes a window of its own).
    """

    points: np.ndarray
    category_id: int
    score: float
    chip_idx: int | None = None
    cut_ends: tuple = (False, False)

    def __post_init__(self):
        self.points = as_points(self.points)
        self.category_id = int(self.category_id)
        self.score = float(self.score)
        ends = tuple(bool(c) for c in self.cut_ends)
        if len(ends) != 2:
            raise ValueError(f"cut_ends must hold two flags, got {len(ends)}")
        self.cut_ends = ends


@dataclass
class StitchParams:
    """Stitching settings, distances in pixels.

    edge_eps: an end this close to a window edge inside the image is cut.
    join_dist: two fragments join when each one's joining end lies this close
        to the other line.
    min_overlap: fragments that overlap along at least this length join even
        when neither joining end is cut (touching ends need a cut end).
    max_angle_deg: largest turn between the two lines at the joint.
    dup_dist: a fragment lying everywhere this close to a longer one is dropped
        as its duplicate.
    step: sampling step along lines for the coverage tests.
    """

    edge_eps: float = 4.0
    join_dist: float = 10.0
    min_overlap: float = 8.0
    max_angle_deg: float = 45.0
    dup_dist: float = 10.0
    step: float = 2.0


def cut_flags(points, x0, y0, w, h, img_w, img_h, eps=4.0) -> tuple[bool, bool]:
    """For the first and last vertex (window pixels): is it a cut end?

    An end is cut when it lies within ``eps`` of (or beyond) a window edge that
    is not an image edge, i.e. where the line may run on into a neighbour.
    """
    pts = np.asarray(points, dtype=np.float64).reshape(-1, 2)
    if len(pts) == 0:
        return (False, False)
    inner = (x0 > 0, y0 > 0, x0 + w < img_w, y0 + h < img_h)

    def cut(p) -> bool:
        u, v = float(p[0]), float(p[1])
        return bool((inner[0] and u <= eps) or (inner[1] and v <= eps)
                    or (inner[2] and u >= w - eps) or (inner[3] and v >= h - eps))

    return (cut(pts[0]), cut(pts[-1]))


# -- polyline helpers -------------------------------------------------------

def _sub(p: np.ndarray, cum: np.ndarray, s0: float, s1: float) -> np.ndarray:
    inner = p[(cum > s0) & (cum < s1)]
    return np.vstack([points_at_arc_lengths(p, cum, s0), inner, points_at_arc_lengths(p, cum, s1)])


def _unit(v: np.ndarray) -> np.ndarray | None:
    n = float(np.hypot(v[0], v[1]))
    return v / n if n > 1e-9 else None


class _Piece:
    __slots__ = ("pts", "cum", "length", "cat", "score", "cuts", "chips", "lo", "hi", "alive", "order")

    def __init__(self, pts, cat, score, cuts, chips, order):
        keep = np.concatenate([[True], np.linalg.norm(np.diff(pts, axis=0), axis=1) > 1e-9])
        self.pts = pts[keep] if len(pts) else pts
        self.cum = arc_lengths(self.pts) if len(self.pts) else np.zeros(1)
        self.length = float(self.cum[-1])
        self.cat, self.score, self.cuts, self.chips = cat, score, cuts, chips
        self.lo = self.pts.min(axis=0) if len(self.pts) else np.zeros(2)
        self.hi = self.pts.max(axis=0) if len(self.pts) else np.zeros(2)
        self.alive = True
        self.order = order

    def box_near(self, point: np.ndarray, margin: float) -> bool:
        return bool(np.all(self.lo - margin <= point) and np.all(point <= self.hi + margin))

    def oriented(self, end: int):
        """Points and cut flags with end ``end`` (0 first, 1 last) placed last."""
        if end == 1:
            return self.pts, self.cum, self.cuts
        return self.pts[::-1], self.length - self.cum[::-1], self.cuts[::-1]



class _Boxes:
    """Bounding boxes of a growing list of pieces, for neighbour queries."""

    def __init__(self, pieces: Sequence[_Piece] = ()) -> None:
        self.items: list[_Piece] = []
        self.lo = np.zeros((max(16, len(pieces)), 2))
        self.hi = np.zeros_like(self.lo)
        for p in pieces:
            self.add(p)

    def add(self, piece: _Piece) -> int:
        n = len(self.items)
        if n == len(self.lo):
            self.lo = np.concatenate([self.lo, np.zeros_like(self.lo)])
            self.hi = np.concatenate([self.hi, np.zeros_like(self.hi)])
        self.lo[n], self.hi[n] = piece.lo, piece.hi
        self.items.append(piece)
        return n

    def near(self, piece: _Piece, margin: float, after: int = -1) -> list[int]:
        """Indices above ``after`` whose boxes lie within ``margin`` of the piece's."""
        n = len(self.items)
        lo, hi = self.lo[:n], self.hi[:n]
        hit = np.all(lo - margin <= piece.hi, axis=1) & np.all(piece.lo - margin <= hi, axis=1)
        return [int(i) for i in np.flatnonzero(hit) if i > after]


def _near_all(q: np.ndarray, a: np.ndarray, ab: np.ndarray, dist: float) -> bool:
    """Does every point of q lie within ``dist`` of one of the segments (a, a + ab)?"""
    l2 = np.maximum((ab ** 2).sum(axis=1), 1e-24)
    t = np.clip(((q[:, None, :] - a[None]) * ab[None]).sum(axis=2) / l2, 0.0, 1.0)
    d2 = ((q[:, None, :] - (a[None] + t[..., None] * ab[None])) ** 2).sum(axis=2)
    return bool(np.all(d2.min(axis=1) <= dist * dist))


def _covered(x: _Piece, y: _Piece, params: StitchParams) -> bool:
    """Does x lie everywhere within ``dup_dist`` of y (y has two vertices or more)?"""
    dist = params.dup_dist
    a, ab = y.pts[:-1], np.diff(y.pts, axis=0)
    # Segments of y farther than dist from x's box cannot be any sample's nearest in reach.
    seg_lo, seg_hi = np.minimum(a, a + ab), np.maximum(a, a + ab)
    keep = np.all(seg_lo <= x.hi + dist, axis=1) & np.all(x.lo - dist <= seg_hi, axis=1)
    if not keep.any():
        return False
    a, ab = a[keep], ab[keep]
    q = resample_by_step(x.pts, params.step, x.cum)
    probe = q[np.unique(np.linspace(0, len(q) - 1, 5).round().astype(int))]
    return _near_all(probe, a, ab, dist) and _near_all(q, a, ab, dist)


def _settle_ends(y: _Piece, x: _Piece, params: StitchParams) -> None:
    """A cut end of y is not cut when its duplicate x ends there uncut."""
    if not any(y.cuts) or len(x.pts) == 0:
        return
    cuts = list(y.cuts)
    for k, end in ((0, y.pts[0]), (1, y.pts[-1])):
        if cuts[k]:
            for xk, xend in ((0, x.pts[0]), (1, x.pts[-1])):
                if not x.cuts[xk] and float(np.hypot(*(xend - end))) <= params.join_dist:
                    cuts[k] = False
    y.cuts = (cuts[0], cuts[1])


def _dedupe(pieces: list[_Piece], params: StitchParams) -> list[_Piece]:
    pieces = sorted(pieces, key=lambda p: (p.length, p.score))
    boxes = _Boxes(pieces)
    for i, x in enumerate(pieces):
        if len(x.pts) == 0:
            continue  # covers nothing, and is no line to compare with
        for j in boxes.near(x, params.dup_dist, after=i):
            y = pieces[j]
            if y.alive and len(y.pts) >= 2 and _covered(x, y, params):
                x.alive = False
                _settle_ends(y, x, params)
                break
    return [p for p in pieces if p.alive]


def _join_option(a: _Piece, b: _Piece, params: StitchParams):
    """The best way to continue a by b: (gap, merged points, cut flags) or None."""
    best = None
    cos_min = math.cos(math.radians(params.max_angle_deg))
    for ea in (0, 1):
        pa, ca, cuts_a = a.oriented(ea)          # joining end of a is last
        if not b.box_near(pa[-1], params.join_dist):
            continue
        for eb in (0, 1):
            pb, cb, cuts_b = b.oriented(1 - eb)  # joining end of b is first
            if not a.box_near(pb[0], params.join_dist):
                continue
            la, lb = a.length, b.length
            dist_a, arc_a = project_to_polyline(pb[:1], pa, ca)  # b's start on a
            dist_b, arc_b = project_to_polyline(pa[-1:], pb, cb)  # a's end on b
            d_a, s_a, d_b, s_b = float(dist_a[0]), float(arc_a[0]), float(dist_b[0]), float(arc_b[0])
            if d_a > params.join_dist or d_b > params.join_dist:
                continue
            overlap = 0.5 * ((la - s_a) + s_b)
            if overlap < params.min_overlap and not (cuts_a[1] or cuts_b[0]):
                continue
            if s_a <= params.step or lb - s_b <= params.step:
                continue  # one lies inside the other: a duplicate, not a continuation
            chord = max(overlap, params.join_dist)
            ta = _unit(pa[-1] - points_at_arc_lengths(pa, ca, max(la - chord, 0.0)))
            tb = _unit(points_at_arc_lengths(pb, cb, min(chord, lb)) - pb[0])
            if ta is None or tb is None or float(ta @ tb) < cos_min:
                continue
            gap = d_a + d_b
            if best is not None and gap >= best[0]:
                continue
            s_mid = 0.5 * (s_a + la)
            mid = points_at_arc_lengths(pa, ca, s_mid)
            _, s_m = project_to_polyline(mid[None], pb, cb)
            head = _sub(pa, ca, 0.0, s_mid)
            tail = _sub(pb, cb, float(s_m[0]), lb)
            joint = 0.5 * (head[-1] + tail[0])
            pts = np.vstack([head[:-1], joint[None], tail[1:]])
            best = (gap, pts, (cuts_a[0], cuts_b[1]))
    return best


def _join(pieces: list[_Piece], params: StitchParams, counter: list[int]) -> list[_Piece]:
    live = [p for p in pieces if len(p.pts) >= 2]
    rest = [p for p in pieces if len(p.pts) < 2]
    heap: list = []
    seq = 0
    boxes = _Boxes(live)

    def push(a: _Piece, after: int):
        nonlocal seq
        for j in boxes.near(a, params.join_dist, after=after):
            b = boxes.items[j]
            if b is a or not b.alive or (a.chips & b.chips):
                continue
            opt = _join_option(a, b, params)
            if opt is not None:
                heapq.heappush(heap, (opt[0], seq, a, b))
                seq += 1

    for i, a in enumerate(live):
        push(a, i)
    while heap:
        _, _, a, b = heapq.heappop(heap)
        if not (a.alive and b.alive):
            continue
        opt = _join_option(a, b, params)
        if opt is None:
            continue
        _, pts, cuts = opt
        total = a.length + b.length
        score = (a.score * a.length + b.score * b.length) / total if total > 0 else max(a.score, b.score)
        a.alive = b.alive = False
        merged = _Piece(pts, a.cat, score, cuts, a.chips | b.chips, min(a.order, b.order))
        counter[0] += 1
        boxes.add(merged)
        push(merged, -1)
    return [p for p in boxes.items if p.alive] + rest


def _n_points_of(labelspace, category_id: int) -> int | None:
    if labelspace is None:
        return None
    ids = tuple(getattr(labelspace, "ids", ())) or tuple(range(1, labelspace.num_classes + 1))
    if category_id not in ids:
        return None
    return int(np.asarray(labelspace.n_points_table)[ids.index(category_id)])


def stitch(fragments, params=None, labelspace=None, straighten_2pt=True) -> list[dict]:
    """Join the fragments of all windows of one image into whole lines.

    Per class: fragments lying along a longer one (the window overlap shows a
    line twice) are dropped; fragments whose ends run into each other across
    neighbouring windows are joined, repeatedly, closest pair first. With
    ``straighten_2pt`` and a ``labelspace``, lines of 2-vertex classes keep
    only their two ends. Returns records with "points" ((N, 2) float64),
    "category_id", "score" and "cut_ends", best score first.
    """
    params = params if params is not None else StitchParams()
    by_class: dict[int, list[_Piece]] = {}
    for i, f in enumerate(fragments):
        chip = ("chip", f.chip_idx) if f.chip_idx is not None else ("own", i)
        piece = _Piece(as_points(f.points), int(f.category_id), float(f.score),
                       tuple(bool(c) for c in f.cut_ends), frozenset([chip]), i)
        by_class.setdefault(piece.cat, []).append(piece)
    out: list[_Piece] = []
    for cat in by_class:
        pieces = _dedupe(by_class[cat], params)
        while True:
            counter = [0]
            pieces = _dedupe(_join(pieces, params, counter), params)
            if counter[0] == 0:
                break
        out.extend(pieces)
    out.sort(key=lambda p: (-p.score, p.order))
    records = []
    for p in out:
        pts = p.pts
        if straighten_2pt and len(pts) > 2 and _n_points_of(labelspace, p.cat) == 2:
            pts = pts[[0, -1]]
        records.append({"points": np.array(pts, dtype=np.float64), "category_id": p.cat,
                        "score": float(p.score), "cut_ends": (bool(p.cuts[0]), bool(p.cuts[1]))})
    return records
