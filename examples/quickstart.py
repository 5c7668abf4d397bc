#!/usr/bin/env python3
"""Quickstart: train a small polyline detector on synthetic images, run it over a
large GeoTIFF window by window, write the predicted lines and score them.

Steps:
  1. synthetic training chips (thin straight, bent and curved lines on textured
     ground) saved as a QuilorJSON document, reloaded and validated;
  2. a few minutes of CPU training of ``QuilorCenterNet`` with
     ``CenterNetPolylineLoss`` and AdamW over ``param_groups``;
  3. a checkpoint holding the model state and the environment snapshot;
  4. a synthetic georeferenced scene, larger than any window, with its ground
     truth, predicted by ``predict_tiled``;
  5. the predictions written as QuilorJSON and LabelMe JSON, and an overlay PNG;
  6. per-class precision and recall against the ground truth.

Run ``python examples/quickstart.py --help`` for the options.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
import time
from dataclasses import dataclass
from pathlib import Path

import cv2
import numpy as np
import rasterio
import torch
from rasterio.transform import from_origin
from shapely.geometry import LineString, box
from tqdm import tqdm

from ondrel_quilor.config import defaults
from ondrel_quilor.data.quilor_json import QuilorAnnotation, QuilorDoc, QuilorImage
from ondrel_quilor.geometry import mean_polyline_distance, resample_evenly
from ondrel_quilor.infer.stitch import StitchParams
from ondrel_quilor.infer.tiled_inference import open_source, predict_tiled
from ondrel_quilor.infer.writers.json_shapes import write_json_shapes
from ondrel_quilor.infer.writers.quilor import write_quilor
from ondrel_quilor.labelspace import LabelSpace
from ondrel_quilor.losses.centernet_losses import CenterNetPolylineLoss
from ondrel_quilor.models.centernet_model import QuilorCenterNet
from ondrel_quilor.utils.run_environment import collect_env

# -- settings ----------------------------------------------------------------

CLASSES = (
    # name, vertices the model predicts, RGB colour family the lines are drawn in
    ("straight", 2, (30, 30, 40)),
    ("bent", 4, (205, 45, 35)),
    ("curved", 8, (245, 230, 110)),
)

LINE_DENSITY = 7.0e-6          # lines per square pixel, training and scene alike
LENGTH_RANGE = (250.0, 1000.0)  # whole-line length in pixels
MIN_PIECE_PX = 10.0            # clipped pieces shorter than this are not annotated
# Loss weights of the "loss" section: the vertex offsets, normalised to the
# chip, are small numbers next to the focal term and need a larger weight.
LOSS_WEIGHTS = {"center": 1.0, "offsets": 5.0, "subpixel": 1.0}


@dataclass(frozen=True)
class Preset:
    chip: int            # training image side = inference window side
    train_scenes: int    # synthetic scenes the training chips are cut from
    chips_per_scene: int
    train_scene_px: int
    steps: int
    batch: int
    lr: float
    scene_px: int        # side of the georeferenced test scene
    overlap: int
    score_thresh: float
    nms_px: float        # per-window suppression of near-duplicate lines
    match_px: float      # symmetric mean chamfer distance for a match


PRESETS = {
    "tiny": Preset(chip=128, train_scenes=2, chips_per_scene=8, train_scene_px=512, steps=4,
                   batch=4, lr=2e-3, scene_px=640, overlap=32, score_thresh=0.3, nms_px=12.0,
                   match_px=10.0),
    "small": Preset(chip=128, train_scenes=12, chips_per_scene=100, train_scene_px=1024, steps=400,
                    batch=32, lr=2e-3, scene_px=2048, overlap=48, score_thresh=0.3, nms_px=12.0,
                    match_px=10.0),
    "default": Preset(chip=128, train_scenes=24, chips_per_scene=100, train_scene_px=1024, steps=2000,
                      batch=32, lr=2e-3, scene_px=4096, overlap=48, score_thresh=0.3, nms_px=12.0,
                      match_px=10.0),
}
# Stitching across windows: tolerant of a few pixels of vertex error, and of
# the corners of bent lines falling on a window border.
STITCH = {"join_dist": 40.0, "dup_dist": 24.0, "max_angle_deg": 100.0}
MIN_LINE_PX = 50.0  # shorter lines are neither drawn in the scene nor reported
EMPTY_CHIP_KEEP = 0.25  # share of line-free chips kept in the training set
# Intra-op threads of the run. The figures depend on the thread count (the
# reductions split their work by it), so the run fixes it rather than taking
# the tensor library's guess from the machine.
DEFAULT_THREADS = 8


def default_threads() -> int:
    """DEFAULT_THREADS, or the CPUs this process may run on if fewer."""
    try:
        cpus = len(os.sched_getaffinity(0))
    except AttributeError:  # no sched_getaffinity on this platform
        cpus = os.cpu_count() or 1
    return max(1, min(DEFAULT_THREADS, cpus))


def _thread_count(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {n}")
    return n


def labelspace() -> LabelSpace:
    return LabelSpace(tuple(c[0] for c in CLASSES), tuple(c[1] for c in CLASSES))


def categories() -> list[dict]:
    return [{"id": i + 1, "name": name, "n_points": n} for i, (name, n, _) in enumerate(CLASSES)]


# -- synthetic lines and images ------------------------------------------------

def _straight(rng, start, heading, length):
    return np.array([start, start + length * np.array([math.cos(heading), math.sin(heading)])])


def _bent(rng, start, heading, length):
    pts = [np.asarray(start, dtype=np.float64)]
    parts = rng.dirichlet((4.0, 4.0, 4.0)) * length
    for i, seg in enumerate(parts):
        if i:
            heading += rng.choice((-1.0, 1.0)) * math.radians(rng.uniform(20.0, 50.0))
        pts.append(pts[-1] + seg * np.array([math.cos(heading), math.sin(heading)]))
    return np.array(pts)


def _curved(rng, start, heading, length, n=40):
    turn = rng.choice((-1.0, 1.0)) * math.radians(rng.uniform(60.0, 150.0))
    wiggle = math.radians(rng.uniform(0.0, 25.0))
    s = np.linspace(0.0, 1.0, n)
    theta = heading + turn * s + wiggle * np.sin(2.0 * math.pi * s + rng.uniform(0, 2 * math.pi))
    steps = np.stack([np.cos(theta), np.sin(theta)], axis=1)[:-1] * (length / (n - 1))
    return np.vstack([start, start + np.cumsum(steps, axis=0)])


_MAKERS = (_straight, _bent, _curved)


def make_lines(rng, width: int, height: int) -> list[tuple[int, np.ndarray]]:
    """Random whole lines (category id, (N, 2) points) over a width x height area.

    Lines start anywhere in the area and may run out of it; the caller clips.
    """
    count = rng.poisson(LINE_DENSITY * width * height)
    lines = []
    for _ in range(max(count, 1)):
        k = int(rng.integers(len(CLASSES)))
        start = rng.uniform((0, 0), (width, height))
        pts = _MAKERS[k](rng, start, rng.uniform(0, 2 * math.pi), rng.uniform(*LENGTH_RANGE))
        lines.append((k + 1, pts))
    return lines


def clip_lines(lines, x0: float, y0: float, w: float, h: float, min_len: float = MIN_PIECE_PX):
    """The pieces of ``lines`` inside the window, in window pixels."""
    frame = box(x0, y0, x0 + w, y0 + h)
    out = []
    for cat, pts in lines:
        ls = LineString(pts)
        if not ls.intersects(frame):
            continue
        inter = ls.intersection(frame)
        parts = getattr(inter, "geoms", [inter])
        for part in parts:
            if part.geom_type == "LineString" and part.length >= min_len:
                out.append((cat, np.asarray(part.coords, dtype=np.float64) - (x0, y0)))
    return out


def _noise(rng, h: int, w: int, cell: int, amp: float) -> np.ndarray:
    gh, gw = h // cell + 2, w // cell + 2
    grid = rng.normal(0.0, amp, (gh, gw)).astype(np.float32)
    return cv2.resize(grid, (gw * cell, gh * cell), interpolation=cv2.INTER_CUBIC)[:h, :w]


def render(rng, width: int, height: int, lines) -> np.ndarray:
    """(height, width, 3) uint8 RGB: mottled ground with the lines drawn thin."""
    base = rng.uniform(110.0, 165.0, 3).astype(np.float32)
    lum = (_noise(rng, height, width, 128, 22.0) + _noise(rng, height, width, 24, 10.0)
           + _noise(rng, height, width, 5, 5.0))
    img = np.empty((height, width, 3), np.float32)
    for c in range(3):
        img[..., c] = base[c] + lum + _noise(rng, height, width, 64, 8.0)
    img += rng.normal(0.0, 4.0, (height, width, 1)).astype(np.float32)
    img = np.clip(img, 0, 255).astype(np.uint8)
    for cat, pts in lines:
        colour = np.clip(np.asarray(CLASSES[cat - 1][2]) + rng.integers(-20, 21, 3), 0, 255)
        thick = int(rng.integers(2, 4))
        fixed = np.round(pts * 16.0).astype(np.int32).reshape(-1, 1, 2)
        cv2.polylines(img, [fixed], False, tuple(int(v) for v in colour), thick, cv2.LINE_AA, 4)
    return img


# -- step 1: training set --------------------------------------------------------

def build_training_set(rng, cfg: Preset, out: Path) -> Path:
    doc = QuilorDoc.new(categories(), source="synthetic quickstart chips", labelspace="quickstart")
    img_dir = out / "train" / "images"
    img_dir.mkdir(parents=True, exist_ok=True)
    span = cfg.train_scene_px - cfg.chip
    for s in range(cfg.train_scenes):
        lines = make_lines(rng, cfg.train_scene_px, cfg.train_scene_px)
        scene = render(rng, cfg.train_scene_px, cfg.train_scene_px, lines)
        for _ in range(cfg.chips_per_scene):
            x0, y0 = (int(v) for v in rng.integers(0, span + 1, 2))
            pieces = clip_lines(lines, x0, y0, cfg.chip, cfg.chip)
            if not pieces and rng.random() > EMPTY_CHIP_KEEP:
                continue
            chip = scene[y0:y0 + cfg.chip, x0:x0 + cfg.chip]
            image_id = len(doc.images) + 1
            name = f"images/chip_{image_id:05d}.png"
            cv2.imwrite(str(out / "train" / name), cv2.cvtColor(chip, cv2.COLOR_RGB2BGR))
            doc.add_image(QuilorImage(image_id, name, cfg.chip, cfg.chip, source=f"scene_{s:03d}",
                                      parent={"scene": s, "x0": x0, "y0": y0}))
            for cat, pts in pieces:
                doc.add_annotation(QuilorAnnotation(len(doc.annotations) + 1, image_id, cat, pts))
    path = out / "train" / "train.quilor.json"
    doc.save(path)
    return path


# -- step 2: training --------------------------------------------------------------

def to_n_points(pts: np.ndarray, n: int) -> np.ndarray:
    """Exactly ``n`` vertices along the same path.

    Fewer vertices: the longest segment is split at its middle until there are
    ``n`` (corners stay). More: ``n`` points evenly spaced by arc length.
    """
    pts = np.asarray(pts, dtype=np.float64)
    if len(pts) > n:
        return resample_evenly(pts, n)
    pts = list(pts)
    while len(pts) < n:
        seg = [np.linalg.norm(pts[i + 1] - pts[i]) for i in range(len(pts) - 1)]
        i = int(np.argmax(seg))
        pts.insert(i + 1, 0.5 * (pts[i] + pts[i + 1]))
    return np.array(pts)


_DIHEDRAL = [(k, f) for k in range(4) for f in (False, True)]


def _augment(img: np.ndarray, lines, k: int, flip: bool):
    """Rotate by k quarter turns (counter-clockwise as shown) and mirror, lines alike."""
    size = img.shape[0]
    for _ in range(k):
        img = np.rot90(img)
        lines = [(c, np.stack([p[:, 1], size - p[:, 0]], axis=1)) for c, p in lines]
    if flip:
        img = img[:, ::-1]
        lines = [(c, np.stack([size - p[:, 0], p[:, 1]], axis=1)) for c, p in lines]
    return np.ascontiguousarray(img), lines


class ChipSet:
    """The training document's images and annotations, kept in memory."""

    def __init__(self, doc: QuilorDoc, root: Path, ls: LabelSpace):
        self.ls = ls
        by_image = doc.anns_by_image()
        self.images, self.lines = [], []
        for im in doc.images:
            bgr = cv2.imread(str(root / im.file_name), cv2.IMREAD_COLOR)
            self.images.append(cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB))
            self.lines.append([(int(a.category_id), np.asarray(a.points))
                               for a in by_image.get(im.id, [])])

    def __len__(self):
        return len(self.images)

    def batch(self, rng, size: int):
        """A model input batch and its padded target batch."""
        p = self.ls.p_max
        picks = rng.integers(0, len(self), size)
        imgs, groups = [], []
        for i in picks:
            k, flip = _DIHEDRAL[int(rng.integers(len(_DIHEDRAL)))]
            img, lines = _augment(self.images[i], self.lines[i], k, flip)
            imgs.append(img)
            groups.append(lines)
        side = imgs[0].shape[0]
        g = max(1, max(len(x) for x in groups))
        labels = torch.zeros(size, g, dtype=torch.int64)
        points = torch.zeros(size, g, p, 2)
        valid = torch.zeros(size, g, p, dtype=torch.bool)
        n_points = torch.zeros(size, g, dtype=torch.int64)
        for b, lines in enumerate(groups):
            for j, (cat, pts) in enumerate(lines):
                n = self.ls.n_points_of(cat)
                fixed = to_n_points(pts, n) / side
                padded = np.vstack([fixed, np.repeat(fixed[-1:], p - n, axis=0)])
                labels[b, j] = cat
                points[b, j] = torch.from_numpy(padded).float()
                valid[b, j, :n] = True
                n_points[b, j] = n
        batch = np.stack(imgs).astype(np.float32) / 255.0
        images = torch.from_numpy(batch).permute(0, 3, 1, 2).contiguous()
        return images, {"labels": labels, "inst_mask": labels > 0, "points": points,
                        "valid": valid, "n_points": n_points}


def train(model, loss_fn, chips: ChipSet, cfg: Preset, rng, quiet: bool):
    groups = model.param_groups(cfg.lr, lr_backbone_mult=1.0, weight_decay=1e-4)
    opt = torch.optim.AdamW(groups)
    warmup = max(1, cfg.steps // 20)

    def schedule(step):
        if step < warmup:
            return (step + 1) / warmup
        t = (step - warmup) / max(1, cfg.steps - warmup)
        return 0.02 + 0.98 * 0.5 * (1.0 + math.cos(math.pi * t))

    sched = torch.optim.lr_scheduler.LambdaLR(opt, schedule)
    model.train()
    last = {}
    bar = tqdm(range(cfg.steps), desc="train", unit="step", disable=quiet, dynamic_ncols=True)
    for _ in bar:
        images, targets = chips.batch(rng, cfg.batch)
        losses = loss_fn(model(images), targets)
        opt.zero_grad(set_to_none=True)
        losses["loss_total"].backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 10.0)
        opt.step()
        sched.step()
        last = {k: float(v) for k, v in losses.items()}
        bar.set_postfix(center=f"{last['loss_center']:.3f}", offsets=f"{last['loss_offsets']:.4f}",
                        subpixel=f"{last['loss_subpixel']:.3f}", total=f"{last['loss_total']:.3f}")
    model.eval()
    return last


# -- step 4: the georeferenced scene -----------------------------------------------

def write_scene(rng, cfg: Preset, out: Path):
    side = cfg.scene_px
    lines = clip_lines(make_lines(rng, side, side), 0, 0, side, side, min_len=MIN_LINE_PX)
    img = render(rng, side, side, lines)
    path = out / "scene" / "scene.tif"
    path.parent.mkdir(parents=True, exist_ok=True)
    transform = from_origin(500000.0, 5200000.0, 0.5, 0.5)
    with rasterio.open(path, "w", driver="GTiff", width=side, height=side, count=3, dtype="uint8",
                       crs="EPSG:32633", transform=transform, tiled=True, blockxsize=256,
                       blockysize=256, compress="deflate") as ds:
        ds.write(np.transpose(img, (2, 0, 1)))
    return path, lines


def scene_doc(lines, source, file_name: str, scores=None, cuts=None, note="") -> QuilorDoc:
    doc = QuilorDoc.new(categories(), source=note, labelspace="quickstart")
    doc.add_image(QuilorImage(1, file_name, int(source.width), int(source.height), geo=source.geo))
    for i, (cat, pts) in enumerate(lines):
        extra = {}
        if scores is not None:
            extra["score"] = float(scores[i])
        if cuts is not None:
            extra["cut_ends"] = cuts[i]
        doc.add_annotation(QuilorAnnotation(i + 1, 1, int(cat), pts, **extra))
    return doc


# -- step 5: overlay -------------------------------------------------------------------

def write_overlay(scene_path: Path, gt, preds, path: Path, max_side: int = 1024) -> Path:
    with rasterio.open(scene_path) as ds:
        f = max(1, int(math.ceil(max(ds.width, ds.height) / max_side)))
        view = ds.read((1, 2, 3), out_shape=(3, ds.height // f, ds.width // f))
    view = cv2.cvtColor(np.ascontiguousarray(np.transpose(view, (1, 2, 0))), cv2.COLOR_RGB2BGR)
    view = (0.6 * view).astype(np.uint8)
    for _, pts in gt:
        fixed = np.round(pts / f * 16.0).astype(np.int32).reshape(-1, 1, 2)
        cv2.polylines(view, [fixed], False, (255, 255, 255), 1, cv2.LINE_AA, 4)
    palette = {1: (255, 200, 0), 2: (0, 140, 255), 3: (60, 255, 60)}  # BGR per class
    for cat, pts in preds:
        fixed = np.round(pts / f * 16.0).astype(np.int32).reshape(-1, 1, 2)
        cv2.polylines(view, [fixed], False, palette.get(cat, (255, 0, 255)), 2, cv2.LINE_AA, 4)
    path.parent.mkdir(parents=True, exist_ok=True)
    cv2.imwrite(str(path), view)
    return path


# -- step 6: scoring -------------------------------------------------------------------

def path_length(pts) -> float:
    return float(np.linalg.norm(np.diff(np.asarray(pts, dtype=np.float64), axis=0), axis=1).sum())


def score_lines(gt, preds, scores, threshold: float):
    """Per class id: (ground truth, predicted, matched); greedy by descending score."""
    table = {i + 1: [0, 0, 0] for i in range(len(CLASSES))}
    for cat, _ in gt:
        table[cat][0] += 1
    used = [False] * len(gt)
    for i in np.argsort(-np.asarray(scores, dtype=np.float64), kind="stable"):
        cat, pts = preds[i]
        table[cat][1] += 1
        lo, hi = pts.min(axis=0) - threshold * 4, pts.max(axis=0) + threshold * 4
        best, best_j = threshold, -1
        for j, (gcat, gpts) in enumerate(gt):
            if used[j] or gcat != cat:
                continue
            if np.any(gpts.max(axis=0) < lo) or np.any(gpts.min(axis=0) > hi):
                continue
            d = mean_polyline_distance(pts, gpts)
            if d < best:
                best, best_j = d, j
        if best_j >= 0:
            used[best_j] = True
            table[cat][2] += 1
    return table


# -- the whole run -------------------------------------------------------------------

def main(argv=None) -> dict:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=0, help="seed of every random draw (default 0)")
    parser.add_argument("--out", type=Path, default=Path("out") / "quickstart",
                        help="output directory (default ./out/quickstart)")
    parser.add_argument("--size", choices=list(PRESETS), default="default",
                        help="tiny: seconds, a smoke run; small: about 2 minutes; "
                             "default: a 4096 x 4096 scene, under 10 minutes on 8 CPU cores")
    parser.add_argument("--steps", type=int, default=None, help="training steps (preset value)")
    parser.add_argument("--threads", type=_thread_count, default=None, metavar="N",
                        help=f"intra-op threads (default {DEFAULT_THREADS}, or the CPUs available "
                             f"if fewer; here {default_threads()}); other counts give slightly "
                             "different figures")
    parser.add_argument("--quiet", action="store_true", help="no progress bars")
    args = parser.parse_args(argv)
    threads = args.threads if args.threads is not None else default_threads()
    previous = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        return _run(args, threads)
    finally:
        torch.set_num_threads(previous)  # main() may be called from a longer-lived process


def _run(args, threads: int) -> dict:
    cfg = PRESETS[args.size]
    if args.steps is not None:
        cfg = Preset(**{**cfg.__dict__, "steps": args.steps})
    out = args.out
    out.mkdir(parents=True, exist_ok=True)
    # Separate streams, so the scene does not depend on the training settings.
    rng, scene_rng = (np.random.default_rng(s) for s in np.random.SeedSequence(args.seed).spawn(2))
    torch.manual_seed(args.seed)
    ls = labelspace()
    times = {}

    def say(text=""):
        print(text, flush=True)

    say(f"quickstart: size={args.size} seed={args.seed} out={out} intra-op threads={torch.get_num_threads()}")

    # 1. training set
    t = time.perf_counter()
    train_path = build_training_set(rng, cfg, out)
    doc = QuilorDoc.load(train_path)
    problems = doc.validate(image_root=train_path.parent, check_files=True)
    times["data"] = time.perf_counter() - t
    counts = doc.per_class_counts()
    say(f"[1] training set: {len(doc)} images, {len(doc.annotations)} lines {counts} -> {train_path}")
    say(f"    validate: {len(problems)} problem(s)" + "".join(f"\n      {p}" for p in problems[:10]))
    if problems:
        raise SystemExit("the training document is not valid")

    # 2. training
    t = time.perf_counter()
    model_cfg = defaults()["model"]
    model = QuilorCenterNet(ls, model_cfg)
    loss_fn = CenterNetPolylineLoss(ls, {**defaults()["loss"], **LOSS_WEIGHTS})
    chips = ChipSet(doc, train_path.parent, ls)
    say(f"[2] training QuilorCenterNet ({model.num_params():,} parameters) for {cfg.steps} steps "
        f"of {cfg.batch} chips of {cfg.chip} px")
    last = train(model, loss_fn, chips, cfg, rng, args.quiet)
    times["train"] = time.perf_counter() - t
    say("    last losses: " + ", ".join(f"{k}={v:.4f}" for k, v in last.items()))

    # 3. checkpoint
    ckpt = out / "checkpoint.pt"
    env = collect_env()
    torch.save({"model": model.state_dict(), "env": env, "model_cfg": model_cfg,
                "categories": categories(), "chip": cfg.chip}, ckpt)
    say(f"[3] checkpoint -> {ckpt} (git {env.get('git')}, torch {env.get('torch')})")

    # 4. scene and tiled inference
    t = time.perf_counter()
    scene_path, gt = write_scene(scene_rng, cfg, out)
    source = open_source(scene_path)
    gt_doc = scene_doc(gt, source, scene_path.name, note="synthetic scene ground truth")
    gt_path = write_quilor(gt_doc, out / "scene" / "ground_truth.quilor.json")
    times["scene"] = time.perf_counter() - t
    say(f"[4] scene {source.width} x {source.height} px, {len(gt)} ground-truth lines -> {scene_path}")
    eval_cfg = {**defaults()["eval"], "score_thresh": cfg.score_thresh, "nms_chamfer_px": cfg.nms_px}
    t = time.perf_counter()
    bar = tqdm(desc="predict", unit="window", disable=args.quiet, dynamic_ncols=True)

    def progress(done, total):
        bar.total = total
        bar.update(done - bar.n)

    found = predict_tiled(source, model, ls, cfg.chip, cfg.overlap, eval_cfg, torch.device("cpu"),
                          batch_size=32, stitch_params=StitchParams(**STITCH), progress=progress)
    bar.close()
    preds = [p for p in found if path_length(p["points"]) >= MIN_LINE_PX]
    times["predict"] = time.perf_counter() - t
    windows = bar.total or 0
    say(f"    predict_tiled: {windows} windows of {cfg.chip} px (overlap {cfg.overlap}), "
        f"{len(found)} lines, {len(preds)} of them at least {MIN_LINE_PX:g} px long")

    # 5. writers and overlay
    pred_lines = [(int(p["category_id"]), np.asarray(p["points"], dtype=np.float64)) for p in preds]
    scores = [float(p["score"]) for p in preds]
    cuts = [tuple(bool(c) for c in p.get("cut_ends", (False, False))) for p in preds]
    pred_doc = scene_doc(pred_lines, source, scene_path.name, scores, cuts, note="quickstart predictions")
    quilor_path = write_quilor(pred_doc, out / "predictions" / "scene.quilor.json")
    labelme = write_json_shapes(pred_doc, out / "predictions" / "labelme", image_root=scene_path.parent)
    overlay = write_overlay(scene_path, gt, pred_lines, out / "predictions" / "overlay.png")
    say(f"[5] predictions -> {quilor_path}, {', '.join(str(p) for p in labelme)}; overlay -> {overlay}")

    # 6. scores
    t = time.perf_counter()
    table = score_lines(gt, pred_lines, scores, cfg.match_px)
    times["score"] = time.perf_counter() - t
    say(f"[6] matching: same class, symmetric mean chamfer < {cfg.match_px:g} px")
    say(f"    {'class':<10}{'gt':>6}{'pred':>6}{'match':>7}{'precision':>11}{'recall':>8}")
    summary = {}
    for cat, (n_gt, n_pred, hit) in table.items():
        prec = hit / n_pred if n_pred else 0.0
        rec = hit / n_gt if n_gt else 0.0
        name = CLASSES[cat - 1][0]
        summary[name] = {"gt": n_gt, "pred": n_pred, "matched": hit, "precision": prec, "recall": rec}
        say(f"    {name:<10}{n_gt:>6}{n_pred:>6}{hit:>7}{prec:>11.3f}{rec:>8.3f}")
    n_gt, n_pred, hit = (sum(v[i] for v in table.values()) for i in range(3))
    summary["all"] = {"gt": n_gt, "pred": n_pred, "matched": hit,
                      "precision": hit / n_pred if n_pred else 0.0,
                      "recall": hit / n_gt if n_gt else 0.0}
    say(f"    {'all':<10}{n_gt:>6}{n_pred:>6}{hit:>7}{summary['all']['precision']:>11.3f}"
        f"{summary['all']['recall']:>8.3f}")
    times["total"] = sum(times.values())
    say("    times: " + ", ".join(f"{k} {v:.1f} s" for k, v in times.items()))
    report = {"size": args.size, "seed": args.seed, "threads": threads, "scores": summary, "times_s": times,
              "windows": windows, "outputs": {
                  "training_set": str(train_path), "checkpoint": str(ckpt), "scene": str(scene_path),
                  "ground_truth": str(gt_path), "predictions": str(quilor_path),
                  "labelme": [str(p) for p in labelme], "overlay": str(overlay)}}
    report_path = out / "report.json"
    report_path.write_text(json.dumps(report, indent=2))
    say(f"outputs in {out}: training set, checkpoint, scene + ground truth, predictions, overlay, "
        f"report -> {report_path}")
    return report


if __name__ == "__main__":
    main(sys.argv[1:])
