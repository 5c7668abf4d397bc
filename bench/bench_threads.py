"""Threads and the interpreter lock.

Part one: document load/save and the LabelMe writer, alone and beside one busy
pure-Python thread. A thread that only runs Python bytecode holds the
interpreter lock for a whole switch interval whenever another thread hands it
over; code that hands it over often waits that long each time.

Part two: the tensor functions from one thread and from four threads at once,
with one intra-op thread each, so that the ratio measures the interpreter lock
rather than the tensor library's pool. glibc's mmap threshold is pinned at its
default (the script re-executes itself with MALLOC_MMAP_THRESHOLD_=131072 when
it is not set): left to adapt, large fresh buffers are page-faulted in under
one process-wide lock and even the tensor library's own operators scale poorly.

Each figure is the best of a few runs.

Run: PYTHONPATH=src /usr/bin/python3 bench/bench_threads.py
"""

import os
import sys

MMAP_THRESHOLD = "131072"
if os.environ.get("MALLOC_MMAP_THRESHOLD_") != MMAP_THRESHOLD:
    os.execve(sys.executable, [sys.executable, *sys.argv], {**os.environ, "MALLOC_MMAP_THRESHOLD_": MMAP_THRESHOLD})

import copy
import tempfile
import threading
import time

import torch

from ondrel_quilor.config import DEFAULTS
from ondrel_quilor.data.quilor_json import QuilorDoc
from ondrel_quilor.infer.writers.json_shapes import write_json_shapes
from ondrel_quilor.labelspace import LabelSpace
from ondrel_quilor.losses import vertex_losses
from ondrel_quilor.losses.centernet_losses import CenterNetPolylineLoss, build_dense_targets, centernet_focal_loss
from ondrel_quilor.models.centernet_model import QuilorCenterNet
from synthetic import synthetic_doc

N_ANNS = 50_000  # about 20 MB of one-line JSON at 16 vertices
N_VERTICES = 16
LABELME_IMAGES = 300
LABELME_PER_IMAGE = 50
REPEATS = 3

THREADS = 4
SCALING_REPEATS = 5
# vertex losses on (m, P, 2) paths. At 2048 x 16 a float slot column is 128 KiB, the pinned mmap
# threshold, so each fresh column is a new mapping faulted in under the process's memory lock, and
# the tensor library's own elementwise operators scale about 2x there too.
VERTEX_M, VERTEX_P = 1536, 16  # 96 KiB a column
B, K, P = 8, 3, 8
MAP = 128  # focal loss, dense targets and decode on (B, K, 128, 128) maps
LOSS_MAP, LOSS_PER_IMAGE = 32, 20  # the loss on a batch of 128 px images at stride 4
DENSE_INSTANCES = 400


class Busy:
    """One thread spinning in pure Python until stopped."""

    def __enter__(self):
        self.stop = False

        def spin():
            n = 0
            while not self.stop:
                n += 1

        self.thread = threading.Thread(target=spin, daemon=True)
        self.thread.start()
        time.sleep(0.05)
        return self

    def __exit__(self, *exc):
        self.stop = True
        self.thread.join()


def best(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def run_threads(fn, threads, calls):
    """Wall time of `threads` threads each calling fn `calls` times, started together."""
    start = threading.Barrier(threads + 1)

    def work():
        start.wait()
        for _ in range(calls):
            fn()

    pool = [threading.Thread(target=work) for _ in range(threads)]
    for t in pool:
        t.start()
    start.wait()
    t0 = time.perf_counter()
    for t in pool:
        t.join()
    return time.perf_counter() - t0


def edge_direction_python(pred, gt, valid, eps=1e-6):
    """edge_direction_loss written with torch operators, for comparison."""
    pred, gt = pred.float(), gt.float()
    pv, gv = pred[:, 1:] - pred[:, :-1], gt[:, 1:] - gt[:, :-1]
    glen = gv.norm(dim=-1)
    weight = (valid[:, :-1] & valid[:, 1:] & (glen > eps)).float()
    cos = (pv * gv).sum(-1) / (pv.norm(dim=-1) * glen).clamp(min=eps * eps)
    return ((1.0 - cos) * weight).sum()


def paths(m, p, seed):
    gen = torch.Generator().manual_seed(seed)
    pts = (torch.rand(m, 1, 2, generator=gen) * 0.8 + 0.1 + ((torch.rand(m, p, 2, generator=gen) - 0.5) * 0.1).cumsum(1))
    n = torch.randint(2, p + 1, (m,), generator=gen)
    return pts.clamp(0, 1), torch.arange(p)[None] < n[:, None], torch.randint(1, K + 1, (m,), generator=gen)


def tensor_cases():
    """(name, call, calls per thread) of each function measured."""
    gen = torch.Generator().manual_seed(0)
    pred = torch.rand(VERTEX_M, VERTEX_P, 2, generator=gen)
    gt, valid, _ = paths(VERTEX_M, VERTEX_P, 1)

    logits = torch.randn(B, K, MAP, MAP, generator=gen) - 3.0
    pts, pvalid, labels = paths(DENSE_INSTANCES, P, 2)
    bidx = torch.arange(DENSE_INSTANCES) % B
    heat = build_dense_targets(pts, pvalid, labels, bidx, B, K, MAP, MAP)["heatmap"]
    offsets = torch.randn(B, 2 * P, MAP, MAP, generator=gen) * 0.05
    subpixel = torch.rand(B, 2, MAP, MAP, generator=gen)

    labelspace = LabelSpace(names=tuple(f"c{i}" for i in range(K)), n_points=(2, 4, P))
    cfg = copy.deepcopy(DEFAULTS["model"])
    cfg["num_instances"] = 100
    model = QuilorCenterNet(labelspace, cfg).eval()

    loss = CenterNetPolylineLoss(labelspace)
    lpts, lvalid, llabels = paths(B * LOSS_PER_IMAGE, P, 3)
    outputs = {
        "center_logits": torch.randn(B, K, LOSS_MAP, LOSS_MAP, generator=gen),
        "offsets": torch.randn(B, 2 * P, LOSS_MAP, LOSS_MAP, generator=gen) * 0.1,
        "subpixel": torch.rand(B, 2, LOSS_MAP, LOSS_MAP, generator=gen),
    }
    targets = {"labels": llabels.view(B, -1), "points": lpts.view(B, LOSS_PER_IMAGE, P, 2),
               "valid": lvalid.view(B, LOSS_PER_IMAGE, P)}

    return [
        ("masked_point_l1", lambda: vertex_losses.masked_point_l1(pred, gt, valid), 3000),
        ("segment_mask", lambda: vertex_losses.segment_mask(gt, valid), 3000),
        ("edge_direction_loss", lambda: vertex_losses.edge_direction_loss(pred, gt, valid), 3000),
        ("edge_direction_loss_python", lambda: edge_direction_python(pred, gt, valid), 3000),
        ("last_valid_vertex", lambda: vertex_losses.last_valid_vertex(gt, valid), 3000),
        ("pad_slot_loss", lambda: vertex_losses.pad_slot_loss(pred, gt, valid), 3000),
        ("centernet_focal_loss", lambda: centernet_focal_loss(logits, heat, num_pos=DENSE_INSTANCES), 40),
        ("build_dense_targets", lambda: build_dense_targets(pts, pvalid, labels, bidx, B, K, MAP, MAP), 100),
        ("loss_forward", lambda: loss(outputs, targets), 100),
        ("decode", lambda: model.decode(logits, offsets, subpixel), 40),
    ]


def thread_scaling():
    torch.set_num_threads(1)
    print(f"threads: 1 vs {THREADS}, torch intra-op threads 1, "
          f"MALLOC_MMAP_THRESHOLD_={os.environ['MALLOC_MMAP_THRESHOLD_']}")
    print(f"sizes: vertex losses ({VERTEX_M}, {VERTEX_P}, 2); focal, dense targets ({DENSE_INSTANCES} instances) "
          f"and decode ({B}, {K}, {MAP}, {MAP}); loss forward ({B}, {K}, {LOSS_MAP}, {LOSS_MAP}) "
          f"with {B * LOSS_PER_IMAGE} instances")
    ratios = []
    with torch.no_grad():
        for name, fn, calls in tensor_cases():
            fn()
            # one and four threads alternate, so that a change of load hits both
            ones, fours = [], []
            for _ in range(SCALING_REPEATS):
                ones.append(run_threads(fn, 1, calls))
                fours.append(run_threads(fn, THREADS, calls))
            one, four = min(ones), min(fours)
            ratio = THREADS * one / four
            print(f"{name}_1_thread: {one * 1e3 / calls:.3f} ms per call")
            print(f"{name}_{THREADS}_threads: {four * 1e3 / calls:.3f} ms per {THREADS} calls")
            ratios.append((name, ratio))
    for name, ratio in ratios:
        print(f"ratio {name} throughput {THREADS}/1 threads: {ratio:.2f} (aim >= 2.5)")


def main():
    doc = synthetic_doc(1_000, N_ANNS, N_VERTICES, source="bench")
    labelme = synthetic_doc(LABELME_IMAGES, LABELME_IMAGES * LABELME_PER_IMAGE, N_VERTICES, source="bench")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "doc.json")
        doc.save(path)
        cases = [
            ("load", lambda: QuilorDoc.load(path)),
            ("save", lambda: doc.save(path)),
            ("write_json_shapes", lambda: write_json_shapes(labelme, os.path.join(tmp, "labelme"))),
        ]
        print(f"document: {os.path.getsize(path) / 1e6:.1f} MB, {N_ANNS} annotations x {N_VERTICES} vertices")
        print(f"labelme: {LABELME_IMAGES} images x {LABELME_PER_IMAGE} lines x {N_VERTICES} vertices")
        print(f"switch_interval: {sys.getswitchinterval() * 1e3:.1f} ms")
        ratios = []
        for name, fn in cases:
            alone = best(fn)
            with Busy():
                beside = best(fn)
            print(f"{name}_alone: {alone:.3f} s")
            print(f"{name}_beside_busy_thread: {beside:.3f} s")
            ratios.append((name, beside / alone))
    for name, ratio in ratios:
        print(f"ratio {name} busy/alone: {ratio:.2f} (aim <= 2)")
    thread_scaling()


if __name__ == "__main__":
    main()
