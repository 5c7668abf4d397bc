"""Decoder and forward-pass timings of QuilorCenterNet.

Run: PYTHONPATH=src /usr/bin/python3 bench/bench_model.py
Prints `name: value unit` lines; the ratio compares `decode` with the bare
sigmoid + 3x3 max-pool + top-k on the same maps, measured side by side.
"""

from __future__ import annotations

import copy
import statistics
import time

import torch
import torch.nn.functional as F

from ondrel_quilor.config import DEFAULTS
from ondrel_quilor.labelspace import LabelSpace
from ondrel_quilor.models.centernet_model import QuilorCenterNet

B, K, HC, WC, P, N = 8, 4, 128, 128, 8, 100
REPEATS = 30


def median_ms(fn, repeats=REPEATS, warmup=3):
    for _ in range(warmup):
        fn()
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append((time.perf_counter() - t0) * 1e3)
    return statistics.median(times)


def interleaved(fns, rounds=5):
    """Median of per-round medians, alternating the candidates to share the machine's noise."""
    results = {name: [] for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            results[name].append(median_ms(fn, repeats=REPEATS // rounds + 1, warmup=1))
    return {name: statistics.median(v) for name, v in results.items()}


def main():
    torch.manual_seed(0)
    labelspace = LabelSpace(names=tuple(f"c{i}" for i in range(K)), n_points=(2, 4, 6, P))
    cfg = copy.deepcopy(DEFAULTS["model"])
    cfg["num_instances"] = N
    model = QuilorCenterNet(labelspace, cfg).eval()

    logits = torch.randn(B, K, HC, WC) - 3.0
    offsets = torch.randn(B, 2 * P, HC, WC) * 0.05
    subpixel = torch.rand(B, 2, HC, WC)

    def bare():
        with torch.no_grad():
            heat = logits.sigmoid()
            pooled = F.max_pool2d(heat, 3, stride=1, padding=1)
            heat = heat * (pooled == heat).float()
            return heat.reshape(B, -1).topk(N, dim=1)

    def decode():
        return model.decode(logits, offsets, subpixel)

    times = interleaved({"bare": bare, "decode": decode})
    print(f"decode_ms: {times['decode']:.3f} ms")
    print(f"bare_sigmoid_maxpool_topk_ms: {times['bare']:.3f} ms")
    print(f"decode_over_bare_ratio: {times['decode'] / times['bare']:.3f} x (aim <= 1.5)")

    x = torch.rand(8, 3, 256, 256)
    with torch.no_grad():
        fwd_eval = median_ms(lambda: model(x), repeats=10, warmup=2)
    model.train()
    fwd_train = median_ms(lambda: model(x), repeats=10, warmup=2)

    def step():
        out = model(x)
        sum(v.float().mean() for v in out.values()).backward()

    train_step = median_ms(step, repeats=5, warmup=1)
    print(f"forward_eval_b8_256px_ms: {fwd_eval:.1f} ms")
    print(f"forward_train_b8_256px_ms: {fwd_train:.1f} ms")
    print(f"forward_backward_b8_256px_ms: {train_step:.1f} ms")
    print(f"params_tiny_model: {model.num_params()} count")
    print(f"threads: {torch.get_num_threads()} count")


if __name__ == "__main__":
    main()
