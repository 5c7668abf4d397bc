"""Timing of the denoising queries and their attention mask on the CPU.

Run: PYTHONPATH=src /usr/bin/python3 bench/bench_denoising.py
"""

import statistics
import timeit

import torch

from ondrel_quilor.models.denoising import DNQueryGenerator, build_dn_attn_mask

B, G, P, D, K = 8, 60, 8, 256, 3
N_MATCH = 300
REPEATS = 50


def batch(real_per_image):
    gen = torch.Generator().manual_seed(0)
    mask = torch.zeros(B, G, dtype=torch.bool)
    mask[:, :real_per_image] = True
    return {
        "labels": torch.randint(1, K + 1, (B, G), generator=gen) * mask,
        "inst_mask": mask,
        "points": torch.rand(B, G, P, 2, generator=gen),
        "n_points": torch.randint(2, P + 1, (B, G), generator=gen),
    }


def median_ms(fn):
    timeit.repeat(fn, number=1, repeat=5)  # warm-up
    return statistics.median(timeit.repeat(fn, number=1, repeat=REPEATS)) * 1e3


def main():
    torch.manual_seed(0)
    model = DNQueryGenerator(K, P, D)
    pt_content, pt_pos = torch.randn(P, D), torch.randn(P, D)
    default_threads = torch.get_num_threads()
    for real in (G, 8):
        targets = batch(real)
        _, _, _, meta = model(targets, B, pt_content, pt_pos)
        groups, per, n_dn = meta["num_groups"], meta["dn_per_group"] * P, meta["num_instances"] * P
        tag = f"gt{real}"
        print(f"{tag}_layout: groups={groups} instances={meta['num_instances']} point_queries={n_dn}")
        for threads in sorted({1, default_threads}):
            torch.set_num_threads(threads)
            fwd = median_ms(lambda: model(targets, B, pt_content, pt_pos))
            mask = median_ms(lambda: build_dn_attn_mask(N_MATCH, n_dn, groups, per))
            print(f"{tag}_forward_threads{threads}: {fwd:.3f} ms")
            print(f"{tag}_build_dn_attn_mask_threads{threads}: {mask:.3f} ms (side {N_MATCH + n_dn})")
            print(f"{tag}_forward_threads{threads}_vs_5ms_goal: {fwd / 5.0:.2f}")
        torch.set_num_threads(default_threads)


if __name__ == "__main__":
    main()
