"""The stubs accept what the modules run and reject what fails: the README's
examples and calls that lean on the modules' conversions type-check with a plain
mypy run, calls that fail at run time are rejected, and the package's own files
check clean."""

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
    "loss_fn": "from ondrel_quilor.losses.centernet_losses import CenterNetPolylineLoss\n"
               "loss_fn: CenterNetPolylineLoss",
    "gen": "from ondrel_quilor.models.denoising import DNQueryGenerator\ngen: DNQueryGenerator",
    "ls": "from ondrel_quilor.labelspace import LabelSpace\nls: LabelSpace",
    "tmp": "from pathlib import Path\ntmp: Path",
    "torch": "",
    "reveal_type": "",  # mypy's own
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
    "numpy_scalars_records_and_inference": """
        import numpy as np
        import torch
        from ondrel_quilor.data.quilor_json import QuilorAnnotation, QuilorDoc, QuilorImage
        from ondrel_quilor.infer.tiled_inference import ArraySource, predict_tiled, predict_whole
        from ondrel_quilor.infer.writers.json_shapes import write_json_shapes
        from ondrel_quilor.infer.writers.quilor import write_quilor

        two, eight, half = np.int64(2), np.int32(8), np.float32(0.5)
        doc = QuilorDoc.new([{"id": 1, "name": "road"}])
        doc.add_image(QuilorImage(1, "a.png", 8, 8))
        ann = doc.add_annotation(QuilorAnnotation(1, 1, 1, [[0, 0], [1, 1.25]], iscrowd=np.int64(0), score=half))
        doc.save(tmp / "doc.json", indent=two)
        write_quilor(doc, tmp / "copy.json", indent=eight)
        assert ann.to_dict(ndigits=np.int8(1))["points"] == [[0.0, 0.0], [1.0, 1.2]]
        assert ann.to_dict(None)["score"] == 0.5
        assert len(write_json_shapes(doc, tmp, ndigits=two)) == 1

        def model_fn(images: torch.Tensor) -> dict[str, torch.Tensor]:
            n = len(images)
            return {"pred_logits": torch.full((n, 1, 3), -20.0), "pred_points": torch.zeros(n, 1, 8, 2)}

        src = ArraySource(np.zeros((8, 12, 3), np.uint8))
        assert src.window(np.int64(-1), two, eight, two, pad_value=np.uint8(7))[0, 0, 0] == 7
        cfg, cpu = {"score_thresh": 0.5, "max_det": 5}, torch.device("cpu")
        assert predict_tiled(src, model_fn, ls, eight, two, cfg, cpu, batch_size=two, pad_value=np.float32(3)) == []
        assert predict_whole(src, model_fn, ls, (eight, eight), cfg, cpu, pad_value=np.int16(0)) == []
    """,
    "numpy_scalars_tensor_functions": """
        import numpy as np
        import torch
        from ondrel_quilor.losses.centernet_losses import build_dense_targets, centernet_focal_loss, gaussian_radius
        from ondrel_quilor.losses.vertex_losses import edge_direction_loss, masked_point_l1, segment_mask
        from ondrel_quilor.models.denoising import DNQueryGenerator, build_dn_attn_mask

        two, half = np.int64(2), np.float32(0.5)
        pts, valid = torch.rand(2, 4, 2), torch.ones(2, 4, dtype=torch.bool)
        assert segment_mask(pts, valid, eps=np.float64(1e-3)).shape == (2, 3)
        assert edge_direction_loss(pts, pts, valid, eps=half, reduction="none").shape == (2,)
        assert masked_point_l1(pts, pts, valid, reduction="sum").dim() == 0
        assert gaussian_radius(torch.ones(2), torch.ones(2), min_overlap=half).shape == (2,)
        dense = build_dense_targets(torch.rand(1, 8, 2), torch.ones(1, 8, dtype=torch.bool), torch.tensor([1]),
                                    torch.tensor([0]), 1, 3, 8, 8, min_overlap=half)
        assert centernet_focal_loss(torch.zeros(1, 3, 8, 8), dense["heatmap"], alpha=half, beta=two).dim() == 0
        assert DNQueryGenerator(np.int64(3), 4, np.int32(8)).label_embed.num_embeddings == 4
        assert build_dn_attn_mask(two, np.int64(4), two, two).shape == (6, 6)
    """,
}

# Calls that fail at run time and that mypy must reject: the case's last line
# raises the given exception and is the one line mypy reports, with the given code.
REJECTS = {
    "model_call_extra_argument": ("""
        import torch
        from ondrel_quilor.config import defaults
        from ondrel_quilor.models.centernet_model import QuilorCenterNet

        model = QuilorCenterNet(ls, dict(defaults()["model"], d_model=16, num_instances=4))
        model(torch.zeros(1, 3, 32, 32), None, 3)
    """, "call-arg", TypeError),
    "loss_call_missing_targets": ("""
        from ondrel_quilor.losses.centernet_losses import CenterNetPolylineLoss

        CenterNetPolylineLoss(ls)({})
    """, "call-arg", TypeError),
    "loss_call_targets_not_a_mapping": ("""
        import torch
        from ondrel_quilor.losses.centernet_losses import CenterNetPolylineLoss

        maps = {"center_logits": torch.zeros(1, 3, 8, 8), "offsets": torch.zeros(1, 16, 8, 8),
                "subpixel": torch.zeros(1, 2, 8, 8)}
        CenterNetPolylineLoss(ls)(maps, [torch.zeros(1)])
    """, "arg-type", TypeError),
    "dn_call_targets_not_a_mapping": ("""
        import torch
        from ondrel_quilor.models.denoising import DNQueryGenerator

        DNQueryGenerator(3, 4, 8)([torch.zeros(1)], None, torch.zeros(4, 8), torch.zeros(4, 8))
    """, "arg-type", TypeError),
    "reduction_of_the_point_l1": ("""
        import torch
        from ondrel_quilor.losses.vertex_losses import masked_point_l1

        points, valid = torch.zeros(1, 2, 2), torch.ones(1, 2, dtype=torch.bool)
        masked_point_l1(points, points, valid, reduction="mean")
    """, "arg-type", ValueError),
    "reduction_of_the_direction_loss": ("""
        import torch
        from ondrel_quilor.losses.vertex_losses import edge_direction_loss

        points, valid = torch.zeros(1, 2, 2), torch.ones(1, 2, dtype=torch.bool)
        edge_direction_loss(points, points, valid, reduction="Sum")
    """, "arg-type", ValueError),
    "reduction_of_the_padded_slots": ("""
        import torch
        from ondrel_quilor.losses.vertex_losses import pad_slot_loss

        points, valid = torch.zeros(1, 2, 2), torch.ones(1, 2, dtype=torch.bool)
        pad_slot_loss(points, points, valid, reduction="mean")
    """, "arg-type", ValueError),
    # A record keeps its ids as given, and the JSON writer refuses a NumPy integer.
    "numpy_integer_id_saved": ("""
        import numpy as np
        from ondrel_quilor.data.quilor_json import QuilorDoc, QuilorImage

        QuilorDoc([], [QuilorImage(np.int64(1), "a.png", 4, 4)]).save(tmp / "doc.json")
    """, "arg-type", TypeError),
}

# What mypy infers for calls of the modules' objects.
REVEALS = {
    "model_call": ("reveal_type(model(images))", "builtins.dict[builtins.str, torch._tensor.Tensor]"),
    "model_call_after_eval": ("reveal_type(model.eval()(images))", "builtins.dict[builtins.str, torch._tensor.Tensor]"),
    "loss_call": ("reveal_type(loss_fn(model(images), targets))", "builtins.dict[builtins.str, torch._tensor.Tensor]"),
    "dn_call": ("reveal_type(gen(targets, None, pt_content, pt_pos))",
                "Union[Tuple[torch._tensor.Tensor, torch._tensor.Tensor, torch._tensor.Tensor, "
                "builtins.dict[builtins.str, Any]], None]"),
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
def mypy_output(tmp_path_factory, readme_blocks):
    """mypy's lines per checked file, from one plain run (no project configuration) over
    the package, the README's blocks and the tables: example names, and "package" for
    the package's own files."""
    import ondrel_quilor

    sources = {f"readme_{i}": block for i, block in enumerate(readme_blocks)}
    sources.update((f"runs_{name}", textwrap.dedent(code)) for name, code in RUNS.items())
    sources.update((f"rejects_{name}", textwrap.dedent(code)) for name, (code, _, _) in REJECTS.items())
    sources.update((f"reveals_{name}", code + "\n") for name, (code, _) in REVEALS.items())
    folder = tmp_path_factory.mktemp("examples")
    for name, source in sources.items():
        (folder / f"{name}.py").write_text(with_prelude(source), encoding="utf-8")
    (folder / "mypy.ini").write_text("[mypy]\n", encoding="utf-8")  # a user's defaults, not the project's
    where = str(Path(ondrel_quilor.__file__).resolve().parents[1])  # the package these tests import
    cache = str(ROOT / "build" / "mypy-cache-plain")
    modules = [arg for name in sorted(sources) for arg in ("-m", name)]
    proc = subprocess.run([sys.executable, "-m", "mypy", "--config-file", "mypy.ini", "--no-error-summary",
                           "--cache-dir", cache, "-p", "ondrel_quilor", *modules],
                          cwd=folder, env=dict(os.environ, MYPYPATH=os.pathsep.join([where, str(folder)])),
                          capture_output=True, text=True, timeout=1200)
    assert proc.returncode in (0, 1) and not proc.stderr, proc.stdout[-4000:] + proc.stderr[-4000:]
    lines = {name: [] for name in [*sources, "package"]}
    for line in proc.stdout.splitlines():
        name = line.split(":", 1)[0].removesuffix(".py")
        lines[name if name in sources else "package"].append(line)
    return lines


def test_the_readme_examples_type_check(mypy_output):
    readme = {name: lines for name, lines in mypy_output.items() if name.startswith("readme_")}
    assert len(readme) >= 4
    assert {name: lines for name, lines in readme.items() if lines} == {}


@pytest.mark.parametrize("name", RUNS)
def test_what_runs_type_checks(name, mypy_output, labelspace, tmp_path):
    exec(compile(textwrap.dedent(RUNS[name]), name, "exec"), {"ls": labelspace, "tmp": tmp_path})
    assert mypy_output[f"runs_{name}"] == []


@pytest.mark.parametrize("name", REJECTS)
def test_what_fails_is_rejected(name, mypy_output, labelspace, tmp_path):
    code, error_code, exception = REJECTS[name]
    *setup, call = textwrap.dedent(code).strip().splitlines()
    namespace = {"ls": labelspace, "tmp": tmp_path}
    exec(compile("\n".join(setup), name, "exec"), namespace)
    with pytest.raises(exception):
        exec(compile(call, name, "exec"), namespace)
    last = len(with_prelude(textwrap.dedent(code)).rstrip().splitlines())
    lines = mypy_output[f"rejects_{name}"]
    assert lines and all(line.startswith(f"rejects_{name}.py:{last}: ") for line in lines), lines
    assert any(line.endswith(f"[{error_code}]") for line in lines), lines


@pytest.mark.parametrize("name", REVEALS)
def test_calls_of_the_modules_objects_are_typed(name, mypy_output):
    revealed = REVEALS[name][1]
    notes = [line.split(": note: ", 1)[1] for line in mypy_output[f"reveals_{name}"]]
    assert notes == [f'Revealed type is "{revealed}"']


def test_the_package_type_checks(mypy_output):
    """A user's mypy run over code that imports the package reports nothing in the package's files."""
    assert mypy_output["package"] == []
