"""Sliding-window inference over large tiled GeoTIFFs: speed and peak memory.

Writes two three-band tiled, ZSTD-compressed GeoTIFFs (4096^2 and 16384^2), then runs
predict_tiled (chip 512, overlap 64, batch 8) over each with a model function
that returns an empty output contract, and over the smaller one with a small
QuilorCenterNet when that module is built. Every run is its own process, so
its peak resident memory (VmHWM, which a new program starts afresh) is its own.

    PYTHONPATH=src /usr/bin/python3 bench/bench_tiled.py
"""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

CHIP, OVERLAP, BATCH = 512, 64, 8
SIZES = (4096, 16384)


def write_raster(path: str, size: int) -> None:
    import numpy as np
    import rasterio
    from rasterio.transform import from_origin

    profile = dict(driver="GTiff", width=size, height=size, count=3, dtype="uint8", tiled=True,
                   blockxsize=512, blockysize=512, compress="zstd", zstd_level=1, num_threads="all_cpus",
                   crs="EPSG:32633", transform=from_origin(500000.0, 4200000.0, 0.5, 0.5))
    band = 2048
    xs = np.arange(size, dtype=np.int64)
    with rasterio.open(path, "w", **profile) as ds:
        for y0 in range(0, size, band):
            ys = np.arange(y0, y0 + band, dtype=np.int64)[:, None]
            block = np.empty((3, band, size), np.uint8)
            block[0] = (xs[None, :] // 7 + ys // 11) % 256
            block[1] = (xs[None, :] * 3 + ys) % 256
            block[2] = ((xs[None, :] ^ ys) & 0xFF)
            ds.write(block, window=rasterio.windows.Window(0, y0, size, band))


def run_child(path: str, model: str) -> dict:
    """One predict_tiled run, measured inside this (fresh) process."""
    import torch

    from ondrel_quilor.infer import tiled_inference as ti
    from ondrel_quilor.labelspace import LabelSpace

    labelspace = LabelSpace(names=("fence", "road", "river"), n_points=(2, 4, 8))
    if model == "empty":
        def net(x):
            b = x.shape[0]
            return {"pred_logits": torch.zeros((b, 0, labelspace.num_classes)),
                    "pred_points": torch.zeros((b, 0, labelspace.p_max, 2))}
    else:
        from ondrel_quilor.config import DEFAULTS
        from ondrel_quilor.models.centernet_model import QuilorCenterNet

        net = QuilorCenterNet(labelspace, dict(DEFAULTS["model"])).eval()
    spent = [0.0]

    def timed(x):
        t0 = time.perf_counter()
        out = net(x)
        spent[0] += time.perf_counter() - t0
        return out

    done = [0]
    source = ti.open_source(path)
    t0 = time.perf_counter()
    preds = ti.predict_tiled(source, timed, labelspace, CHIP, OVERLAP, {"score_thresh": 0.3, "max_det": 100},
                             torch.device("cpu"), batch_size=BATCH, progress=lambda d, n: done.__setitem__(0, d))
    total = time.perf_counter() - t0
    return {"windows": done[0], "seconds": total, "model_seconds": spent[0], "lines": len(preds),
            "peak_rss_mb": peak_rss_mb()}


def peak_rss_mb() -> float:
    """This process's peak resident set size (ru_maxrss would carry the parent's over exec)."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def measure(path: str, model: str) -> dict:
    env = dict(os.environ)
    out = subprocess.run([sys.executable, __file__, "--child", path, model], capture_output=True, text=True,
                         check=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    tmp = tempfile.mkdtemp(prefix="bench_tiled_")
    try:
        paths = {}
        for size in SIZES:
            paths[size] = os.path.join(tmp, f"raster_{size}.tif")
            t0 = time.perf_counter()
            write_raster(paths[size], size)
            mb = os.path.getsize(paths[size]) / 2**20
            print(f"write_{size}: {time.perf_counter() - t0:.1f} s ({mb:.0f} MB on disk)")
        runs = {}
        for size in SIZES:
            runs[size] = r = measure(paths[size], "empty")
            name = f"empty_{size}"
            print(f"{name}_windows: {r['windows']} windows")
            print(f"{name}_rate: {r['windows'] / r['seconds']:.1f} windows/s")
            print(f"{name}_outside_model: {100.0 * (1 - r['model_seconds'] / r['seconds']):.1f} %")
            print(f"{name}_peak_rss: {r['peak_rss_mb']:.1f} MB")
        growth = runs[SIZES[1]]["peak_rss_mb"] - runs[SIZES[0]]["peak_rss_mb"]
        print(f"peak_rss_growth_{SIZES[1]}_vs_{SIZES[0]}: {growth:.1f} MB (aim: <= 64 MB)")
        print(f"empty_rate_vs_aim: {runs[SIZES[1]]['windows'] / runs[SIZES[1]]['seconds'] / 50.0:.2f} x (aim: >= 1)")
        try:
            r = measure(paths[SIZES[0]], "centernet")
        except subprocess.CalledProcessError as err:
            last = (err.stderr or "").strip().splitlines()[-1:] or ["failed"]
            print(f"centernet_{SIZES[0]}: skipped ({last[0]})")
        else:
            name = f"centernet_{SIZES[0]}"
            print(f"{name}_rate: {r['windows'] / r['seconds']:.2f} windows/s")
            print(f"{name}_outside_model: {100.0 * (1 - r['model_seconds'] / r['seconds']):.1f} %")
            print(f"{name}_peak_rss: {r['peak_rss_mb']:.1f} MB")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        print(json.dumps(run_child(sys.argv[2], sys.argv[3])))
    else:
        main()
