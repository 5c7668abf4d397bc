"""The stubs accept what the modules run: the README's examples and calls that
lean on the modules' conversions type-check with mypy."""

import builtins
import os
import subprocess
import symtable
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

# Declarations of the names the examples use without defining them.
PRELUDE = {
    "images": "images: torch.Tensor",
    "targets": "targets: dict[str, torch.Tensor]",
    "pt_content": "pt_content: torch.Tensor",
    "pt_pos": "pt_pos: torch.Tensor",
    "model": "from ondrel_quilor.models.centernet_model import QuilorCenterNet\nmodel: QuilorCenterNet",
    "ls": "from ondrel_quilor.labelspace import LabelSpace\nls: LabelSpace",
    "tmp": "from pathlib import Path\ntmp: Path",
    "torch": "",
}

# Calls that run (each is also executed, with `ls` and `tmp` given) and must type-check.
RUNS = {
    "annotation_points_and_cut_ends": """
        from ondrel_quilor.data.quilor_json import QuilorAnnotation
        a = QuilorAnnotation(1, 1, 1, [[0, 0], [100, 50.5]], cut_ends=[True, False, True])
        b = QuilorAnnotation(2, 1, 1, [0, 0, 1, 1.5])
        assert a.n_vertices == b.n_vertices == 2 and a.cut_ends == (True, False)
    """,
    "document_subclass": """
        from ondrel_quilor.data.quilor_json import QuilorDoc, QuilorImage

        class MyDoc(QuilorDoc):
            def first_name(self) -> str:
                return self.category_name(1.0)

        doc: MyDoc = MyDoc.new(({"id": "1", "name": "road"},), source="demo")
        image = doc.add_image(QuilorImage(1, "a.png", 4, 4))
        doc.save(tmp / "doc.json", indent="\\t")
        again: MyDoc = MyDoc.load(tmp / "doc.json")
        assert again.first_name() == "road" and image.file_name == "a.png"
        assert len(doc.subset(["1", 1.0])) == 1 and doc.validate(tmp, check_files=1) == ["image 1: file not found a.png"]
    """,
    "denoising": """
        import torch
        from ondrel_quilor.models.denoising import DNQueryGenerator, build_dn_attn_mask

        gen = DNQueryGenerator(3, "4", 8, label_noise="0.1", max_instances=4.0)
        targets = {"labels": torch.tensor([[1]]), "inst_mask": torch.tensor([[True]]),
                   "points": torch.rand(1, 1, 4, 2), "n_points": torch.tensor([[4]])}
        out = gen.forward(targets, None, torch.zeros(4, 8), torch.zeros(4, 8))
        assert out is not None and gen.num_groups_for("2") == 2
        assert build_dn_attn_mask(2, 0, 0, 0, device=torch.device("cpu")).shape == (2, 2)
    """,
    "model": """
        import torch
        from ondrel_quilor.config import defaults
        from ondrel_quilor.models.centernet_model import QuilorCenterNet

        model = QuilorCenterNet(ls, list(dict(defaults()["model"], d_model=16, num_instances=4).items()))
        maps = model.train()(torch.zeros(2, 3, 32, 32))
        decoded = model.decode(maps["center_logits"], maps["offsets"], maps["subpixel"], num_instances="2")
        assert decoded["pred_points"].shape[1] == 2 and model.num_params(trainable_only=1) > 0
        assert model.param_groups("1e-3", lr_backbone_mult=1, weight_decay="0")[0]["lr"] == 1e-3
    """,
    "losses": """
        import torch
        from ondrel_quilor.losses.centernet_losses import (CenterNetPolylineLoss, build_dense_targets,
                                                           centernet_focal_loss)

        loss_fn = CenterNetPolylineLoss(ls, [("center", 2.0)], focal_alpha="2", min_radius=1.5)
        dense = build_dense_targets(torch.rand(1, 8, 2), torch.ones(1, 8, dtype=torch.bool), torch.tensor([1]),
                                    torch.tensor([0]), "1", 3, 8.0, 8, min_radius="1")
        loss = centernet_focal_loss(torch.zeros(1, 3, 8, 8), dense["heatmap"], alpha=torch.tensor(2.0), num_pos="1")
        assert loss_fn.weights["loss_center"] == 2.0 and loss.dim() == 0
    """,
    "sources_and_writers": """
        import numpy as np
        from ondrel_quilor.data.quilor_json import QuilorDoc
        from ondrel_quilor.infer.tiled_inference import ArraySource, ImageSource, open_source, preds_to_lines
        from ondrel_quilor.infer.writers.json_shapes import write_json_shapes
        from ondrel_quilor.infer.writers.quilor import write_quilor
        from ondrel_quilor.utils.run_environment import git_sha

        assert ArraySource([[0, 255], [128, 64]]).full().shape == (2, 2, 3)
        assert ImageSource("4", 4.5).height == 4 and open_source(np.zeros((2, 2, 3), np.uint8)).width == 2
        lines = preds_to_lines(iter([{"points": np.zeros((2, 2)), "category_id": 1}]))
        doc = QuilorDoc.new([{"id": 1, "name": "road"}])
        write_quilor(doc, tmp / "doc.json", indent="  ")
        assert write_json_shapes(doc, tmp, version=5) == [] and len(lines) == 1
        git_sha(tmp)
    """,
}


def with_prelude(block):
    """The block after declarations of the names it reads but never binds."""
    table = symtable.symtable(block, "<example>", "exec")
    names = sorted(s.get_name() for s in table.get_symbols() if s.is_referenced()
                   and not (s.is_assigned() or s.is_imported()) and not hasattr(builtins, s.get_name()))
    unknown = [n for n in names if n not in PRELUDE]
    assert not unknown, f"no declaration for {unknown} in the prelude"
    return "".join(["import torch\n"] + [PRELUDE[n] + "\n" for n in names if PRELUDE[n]]) + block


@pytest.fixture(scope="module")
def mypy_errors(tmp_path_factory, readme_blocks):
    """mypy's error lines per example, from one run over the README's blocks and RUNS."""
    import ondrel_quilor

    sources = {f"readme_{i}": block for i, block in enumerate(readme_blocks)}
    sources.update((f"runs_{name}", textwrap.dedent(code)) for name, code in RUNS.items())
    folder = tmp_path_factory.mktemp("examples")
    for name, source in sources.items():
        (folder / f"{name}.py").write_text(with_prelude(source), encoding="utf-8")
    where = str(Path(ondrel_quilor.__file__).resolve().parents[1])  # the package these tests import
    proc = subprocess.run([sys.executable, "-m", "mypy", "--config-file", "pyproject.toml", "--no-error-summary",
                           *sorted(str(folder / f"{name}.py") for name in sources)],
                          cwd=ROOT, env=dict(os.environ, MYPYPATH=where), capture_output=True, text=True, timeout=1200)
    assert proc.returncode in (0, 1) and not proc.stderr, proc.stdout[-4000:] + proc.stderr[-4000:]
    lines = proc.stdout.splitlines()
    return {name: [line for line in lines if line.startswith(str(folder / f"{name}.py:"))] for name in sources}


def test_the_readme_examples_type_check(mypy_errors):
    readme = {name: errors for name, errors in mypy_errors.items() if name.startswith("readme_")}
    assert len(readme) >= 4
    assert {name: errors for name, errors in readme.items() if errors} == {}


@pytest.mark.parametrize("name", RUNS)
def test_what_runs_type_checks(name, mypy_errors, labelspace, tmp_path):
    exec(compile(textwrap.dedent(RUNS[name]), name, "exec"), {"ls": labelspace, "tmp": tmp_path})
    assert mypy_errors[f"runs_{name}"] == []
