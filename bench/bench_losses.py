"""Timing of the CenterNet polyline loss and peak memory of its dense targets (CPU).

Run: PYTHONPATH=src /usr/bin/python3 bench/bench_losses.py
"""

import os
import statistics
import subprocess
import sys
import time

import torch

from ondrel_quilor.losses.centernet_losses import CenterNetPolylineLoss, build_dense_targets, centernet_focal_loss

B, K, HC, WC, P, PER_IMAGE = 8, 3, 128, 128, 8, 50
REPEATS = 20


class _Space:
    num_classes, p_max = K, P


def instances(m, p, seed=0):
    gen = torch.Generator().manual_seed(seed)
    start = torch.rand(m, 1, 2, generator=gen) * 0.8 + 0.1
    pts = (start + ((torch.rand(m, p, 2, generator=gen) - 0.5) * 0.15).cumsum(1)).clamp(0, 1)
    n = torch.randint(2, p + 1, (m,), generator=gen)
    valid = torch.arange(p)[None] < n[:, None]
    return pts, valid, torch.randint(1, K + 1, (m,), generator=gen)


def batch():
    gen = torch.Generator().manual_seed(1)
    outputs = {
        "center_logits": torch.randn(B, K, HC, WC, generator=gen, requires_grad=True),
        "offsets": (torch.randn(B, 2 * P, HC, WC, generator=gen) * 0.1).requires_grad_(),
        "subpixel": torch.rand(B, 2, HC, WC, generator=gen, requires_grad=True),
    }
    pts, valid, labels = instances(B * PER_IMAGE, P)
    targets = {"labels": labels.view(B, PER_IMAGE), "points": pts.view(B, PER_IMAGE, P, 2),
               "valid": valid.view(B, PER_IMAGE, P)}
    return outputs, targets


def median_ms(*fns):
    """Median milliseconds of each function, measured interleaved so drift hits all alike."""
    for fn in fns:
        for _ in range(3):
            fn()
    times = [[] for _ in fns]
    for _ in range(REPEATS):
        for fn, bucket in zip(fns, times):
            t0 = time.perf_counter()
            fn()
            bucket.append(time.perf_counter() - t0)
    return [statistics.median(t) * 1e3 for t in times]


# Runs in a child process: peak resident memory of one build_dense_targets call.
_PEAK = r"""
import sys, torch
sys.path.insert(0, {bench_dir!r})
from bench_losses import instances
from ondrel_quilor.losses.centernet_losses import build_dense_targets
m, b, side, full = {m}, {b}, {side}, {full}
pts, valid, labels = instances(m, {p})
bidx = torch.arange(m) % b

def full_map():
    # every splat over the whole map, for comparison
    d = build_dense_targets(pts, valid, labels, bidx, b, 3, side, side)
    gy, gx = torch.meshgrid(torch.arange(side), torch.arange(side), indexing="ij")
    dx = (gx[None] - d["ci"][:, None, None]).float()
    dy = (gy[None] - d["cj"][:, None, None]).float()
    sigma = (2.0 * d["radius"] + 1.0) / 6.0
    g = torch.exp(-(dx * dx + dy * dy) / (2.0 * sigma[:, None, None] ** 2))
    r = d["radius"][:, None, None]
    g = g * ((dx.abs() <= r) & (dy.abs() <= r)).float()
    heat = torch.zeros(b * 3, side * side)
    row = bidx * 3 + labels - 1
    heat.scatter_reduce_(0, row[:, None].expand(m, side * side), g.reshape(m, -1), "amax", include_self=True)

call = full_map if full else (lambda: build_dense_targets(pts, valid, labels, bidx, b, 3, side, side))
build_dense_targets(pts[:4], valid[:4], labels[:4], bidx[:4], b, 3, side, side)

def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
before = status("VmRSS")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
call()
print(status("VmHWM") - before)
"""


def peak_bytes(m, b, side, full=False):
    code = _PEAK.format(bench_dir=os.path.dirname(os.path.abspath(__file__)), m=m, b=b, side=side, full=full, p=P)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True)
    return int(out.stdout.split()[-1])


def main():
    torch.manual_seed(0)
    loss = CenterNetPolylineLoss(_Space())
    outputs, targets = batch()
    center = outputs["center_logits"]
    real = targets["labels"] > 0
    bidx, gidx = torch.nonzero(real, as_tuple=True)
    heat = build_dense_targets(targets["points"][bidx, gidx], targets["valid"][bidx, gidx],
                               targets["labels"][bidx, gidx], bidx, B, K, HC, WC)["heatmap"]

    def fwd():
        with torch.no_grad():
            loss(outputs, targets)

    def fwd_bwd():
        loss(outputs, targets)["loss_total"].backward()

    def focal():
        with torch.no_grad():
            centernet_focal_loss(center, heat, num_pos=B * PER_IMAGE)

    print(f"layout: B={B} K={K} maps={HC}x{WC} P={P} instances={B * PER_IMAGE}")
    default_threads = torch.get_num_threads()
    for threads in sorted({1, default_threads}):
        torch.set_num_threads(threads)
        t_fwd, t_both, t_focal = median_ms(fwd, fwd_bwd, focal)
        print(f"loss_forward_threads{threads}: {t_fwd:.3f} ms")
        print(f"loss_forward_backward_threads{threads}: {t_both:.3f} ms")
        print(f"focal_loss_alone_threads{threads}: {t_focal:.3f} ms")
        print(f"loss_forward_beyond_focal_threads{threads}: {t_fwd - t_focal:.3f} ms")
        print(f"loss_forward_vs_focal_threads{threads}: {t_fwd / t_focal:.2f} (goal <= 2)")
    torch.set_num_threads(default_threads)

    side, b, m = 256, 8, 2000
    pts, valid, labels = instances(m, P)
    radius = build_dense_targets(pts, valid, labels, torch.arange(m) % b, b, K, side, side)["radius"]
    window_cells = ((2 * radius + 1).clamp(max=side) ** 2).sum().item()
    print(f"dense_targets_{m}inst_{side}: mean radius {radius.float().mean():.2f} cells, about {window_cells} window cells")
    heat_mb = b * K * side * side * 4 / 2**20
    peak = peak_bytes(m, b, side) / 2**20
    print(f"build_dense_targets_peak_{m}inst_{side}: {peak:.1f} MB (heatmap {heat_mb:.1f} MB)")
    print(f"build_dense_targets_peak_beyond_heatmap: {peak - heat_mb:.1f} MB (goal < 64)")
    small = 250
    windowed = peak_bytes(small, b, side) / 2**20
    full = peak_bytes(small, b, side, full=True) / 2**20
    print(f"build_dense_targets_peak_{small}inst_{side}: {windowed:.1f} MB")
    print(f"full_map_formula_peak_{small}inst_{side}: {full:.1f} MB")
    print(f"full_map_vs_windowed_{small}inst: {full / max(windowed, 1e-3):.1f}")


if __name__ == "__main__":
    main()
