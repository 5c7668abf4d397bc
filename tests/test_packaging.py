"""``pip install --no-build-isolation .`` into a fresh venv gives a working package.

The build inputs are copied to a temporary tree first, so the install builds
from scratch (CMake, with ccache when present) and the checkout stays untouched.
"""

import os
import shutil
import json
import subprocess
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

MODULES = tuple((ROOT / "extension_modules.txt").read_text(encoding="utf-8").split())

BUILD_INPUTS = ("CMakeLists.txt", "MANIFEST.in", "extension_modules.txt", "README.md", "pyproject.toml", "setup.py", "csrc", "src")
SKIP = shutil.ignore_patterns("build*", "*.so", "__pycache__", "*.egg-info", "*.pyc")

pytestmark = pytest.mark.skipif(shutil.which("cmake") is None, reason="cmake is needed to build")


def _run(cmd, cwd, env, timeout=1200):
    proc = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, f"{cmd[:4]} failed:\n{proc.stdout[-4000:]}\n{proc.stderr[-4000:]}"
    return proc.stdout


def test_a_missing_module_folder_fails_the_configure(tmp_path):
    tree = tmp_path / "tree"
    shutil.copytree(ROOT / "csrc", tree / "csrc", ignore=SKIP)
    for name in ("CMakeLists.txt", "extension_modules.txt"):
        shutil.copy2(ROOT / name, tree / name)
    shutil.rmtree(tree / "csrc" / "models" / "denoising")
    proc = subprocess.run(["cmake", "-S", str(tree), "-B", str(tmp_path / "build")],
                          capture_output=True, text=True, timeout=600)
    assert proc.returncode != 0
    message = " ".join(proc.stderr.split())  # CMake wraps its messages
    assert "extension module ondrel_quilor.models.denoising: no csrc/models/denoising/CMakeLists.txt" in message


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """(venv python, environment, a directory outside every source tree)."""
    base = tmp_path_factory.mktemp("packaging")
    tree = base / "tree"
    tree.mkdir()
    for name in BUILD_INPUTS:
        src = ROOT / name
        if src.is_dir():
            shutil.copytree(src, tree / name, ignore=SKIP)
        else:
            shutil.copy2(src, tree / name)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV")}
    env.update(PIP_NO_INPUT="1", PIP_DISABLE_PIP_VERSION_CHECK="1", CCACHE_BASEDIR=str(tree))
    venv = base / "venv"
    _run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", str(venv)], base, env)
    python = venv / "bin" / "python"
    _run([str(python), "-m", "pip", "install", "--no-build-isolation", "."], tree, env)
    outside = base / "elsewhere"
    outside.mkdir()
    return python, env, outside


def test_every_module_imports_from_the_venv(installed):
    python, env, outside = installed
    script = textwrap.dedent("""
        import importlib, json, sys
        names = json.loads(sys.argv[1])
        print(json.dumps({n: importlib.import_module(n).__file__ for n in names}))
    """)
    out = _run([str(python), "-c", script, json.dumps(list(MODULES))], outside, env)
    files = json.loads(out.strip().splitlines()[-1])
    venv = python.parent.parent.resolve()
    assert sorted(files) == sorted(MODULES)
    for name, path in files.items():
        path = Path(path).resolve()
        assert venv in path.parents, f"{name} was imported from {path}, not from the venv"
        assert path.suffix == ".so"
        assert path.stem.split(".")[0] == name.rsplit(".", 1)[1]


def test_stubs_and_typed_marker_are_installed(installed):
    python, env, outside = installed
    script = "import ondrel_quilor, pathlib; print(pathlib.Path(ondrel_quilor.__file__).parent)"
    package = Path(_run([str(python), "-c", script], outside, env).strip().splitlines()[-1])
    assert python.parent.parent.resolve() in package.resolve().parents
    assert (package / "py.typed").is_file()
    for name in MODULES:
        assert package.joinpath(*name.split(".")[1:]).with_suffix(".pyi").is_file(), name


def test_installed_package_works_end_to_end(installed):
    """A document, a model forward pass and a writer, all from the installed package."""
    python, env, outside = installed
    script = textwrap.dedent("""
        import torch
        from ondrel_quilor import __version__
        from ondrel_quilor.config import defaults
        from ondrel_quilor.data.quilor_json import QuilorDoc, QuilorImage, QuilorAnnotation
        from ondrel_quilor.infer.writers.quilor import write_quilor
        from ondrel_quilor.labelspace import LabelSpace
        from ondrel_quilor.losses.centernet_losses import CenterNetPolylineLoss
        from ondrel_quilor.models.centernet_model import QuilorCenterNet

        doc = QuilorDoc.new([{"id": 1, "name": "line", "n_points": 2}])
        doc.add_image(QuilorImage(1, "a.png", 64, 64))
        doc.add_annotation(QuilorAnnotation(1, 1, 1, [[1.0, 2.0], [30.0, 40.0]]))
        path = write_quilor(doc, "out/doc.json")
        assert QuilorDoc.load(path).validate() == []
        ls = LabelSpace(("line",), (2,))
        model = QuilorCenterNet(ls, defaults()["model"])
        maps = model(torch.rand(1, 3, 64, 64))
        targets = {"labels": torch.tensor([[1]]), "points": torch.tensor([[[[0.1, 0.2], [0.5, 0.6]]]]),
                   "valid": torch.ones(1, 1, 2, dtype=torch.bool)}
        loss = CenterNetPolylineLoss(ls)(maps, targets)
        loss["loss_total"].backward()
        print(__version__, list(loss))
    """)
    out = _run([str(python), "-c", script], outside, env)
    assert out.split()[0] == "0.1.0"
    assert (outside / "out" / "doc.json").is_file()
