"""The shipped stubs agree with the built extension modules (mypy's stubtest)."""

import os
import subprocess
import sys
from pathlib import Path


ROOT = Path(__file__).resolve().parents[1]
MODULES = tuple((ROOT / "extension_modules.txt").read_text(encoding="utf-8").split())


def test_every_module_has_its_stub():
    assert (ROOT / "src" / "ondrel_quilor" / "py.typed").is_file()
    for name in MODULES:
        assert ROOT.joinpath("src", *name.split(".")).with_suffix(".pyi").is_file(), name


def test_stubs_match_the_built_modules():
    import ondrel_quilor

    where = str(Path(ondrel_quilor.__file__).resolve().parents[1])  # the package these tests import
    env = dict(os.environ, PYTHONPATH=where, MYPYPATH=where)
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", "pyproject.toml", *MODULES],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=1200)
    assert proc.returncode == 0, proc.stdout[-8000:] + proc.stderr[-2000:]
