"""The README's examples run as written, in order, in one namespace, given only
what the README says they take from the user."""

import numpy as np
import rasterio
import torch
from rasterio.transform import from_origin

B, G, P, H, W = 2, 3, 4, 64, 64  # P: the vertex slots of the README's label space
P_MAX, D_MODEL = 8, 256          # the README's DNQueryGenerator


def user_inputs():
    """What the README says its blocks take from the user, at small sizes."""
    labels = torch.tensor([[1, 1, 0], [1, 0, 0]])
    n_points = torch.tensor([[4, 2, 0], [3, 0, 0]])
    return {
        "images": torch.rand(B, 3, H, W),
        "targets": {"labels": labels, "points": torch.rand(B, G, P, 2), "valid": torch.arange(P) < n_points[..., None],
                    "inst_mask": labels > 0, "n_points": n_points},
        "pt_content": torch.randn(P_MAX, D_MODEL),
        "pt_pos": torch.randn(P_MAX, D_MODEL),
    }


def write_scene(path):
    """A small three-band uint8 GeoTIFF."""
    rgb = np.random.default_rng(0).integers(0, 256, (3, 200, 300), dtype=np.uint8)
    with rasterio.open(path, "w", driver="GTiff", width=300, height=200, count=3, dtype="uint8",
                       crs="EPSG:32633", transform=from_origin(500000.0, 4000000.0, 1.0, 1.0)) as ds:
        ds.write(rgb)


def test_the_readme_examples_run(readme_blocks, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    torch.manual_seed(0)
    write_scene(tmp_path / "scene.tif")
    namespace = {"__name__": "readme", **user_inputs()}
    assert len(readme_blocks) >= 4
    for i, block in enumerate(readme_blocks):
        exec(compile(block, f"README block {i}", "exec"), namespace)
    assert (tmp_path / "out" / "doc.json").is_file()


def test_the_readme_names_every_target_key(readme_text):
    assert [key for key in user_inputs()["targets"] if f"| `{key}` | (B, G" not in readme_text] == []
