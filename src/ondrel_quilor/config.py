"""Default run configuration sections."""

from __future__ import annotations

import copy

DEFAULTS = {
    "model": {
        "name": "quilor_centernet",
        "backbone": "tiny",
        "pretrained": False,
        "out_indices": [1, 2, 3, 4],
        "grad_checkpointing": False,
        "freeze_bn": False,
        "frozen_stages": -1,
        "d_model": 64,
        "num_instances": 100,
        "p_max": None,
        "heatmap_sigma": 2.0,
        "nhead": 8,
        "dim_feedforward": 1024,
        "dropout": 0.0,
        "num_levels": 3,
        "coarse_self_attn_layers": 1,
        "decoder_layers": 6,
        "cross_attn": "deformable",
        "deformable_points": 4,
        "iterative_refine": True,
        "aux_heatmap": True,
        "denoising": {"enabled": False, "num_groups": 5, "max_total": 500,
                      "label_noise": 0.2, "point_noise": 0.05},
    },
    "loss": {
        "focal_alpha": 2.0,
        "focal_beta": 4.0,
    },
    "eval": {
        "score_thresh": 0.3,
        "max_det": 100,
        "nms_chamfer_px": 4.0,
        "straighten_2pt": True,
    },
}


def defaults() -> dict:
    """A deep copy of ``DEFAULTS`` to derive a run configuration from."""
    return copy.deepcopy(DEFAULTS)
