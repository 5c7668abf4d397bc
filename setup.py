"""Build script: the nine extension modules are built by the project's CMake.

``pip install --no-build-isolation .`` runs CMake (Ninja when present, ccache
when present) and copies each built module into the package being installed.
Set ``ONDREL_CMAKE_BUILD_DIR`` to reuse an existing CMake build directory.
"""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent

# The extension modules, one dotted name a line; CMake reads the same list.
MODULES = tuple((ROOT / "extension_modules.txt").read_text(encoding="utf-8").split())


class CMakeExtension(Extension):
    """An extension module that the project's CMake builds into ``src/``."""

    def __init__(self, name: str):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures and builds the CMake project once, then copies every module."""

    def run(self):
        self._cmake()
        super().run()

    def _cmake(self):
        build_dir = Path(os.environ.get("ONDREL_CMAKE_BUILD_DIR") or Path(self.build_temp) / "cmake")
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = ["cmake", "-S", str(ROOT), "-B", str(build_dir),
                     "-DCMAKE_BUILD_TYPE=Release", f"-DPython_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja") and not (build_dir / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = str(self.parallel or os.cpu_count() or 1)
        subprocess.run(["cmake", "--build", str(build_dir), "-j", jobs], check=True)

    def build_extension(self, ext):
        suffix = sysconfig.get_config_var("EXT_SUFFIX")
        parts = ext.name.split(".")
        built = ROOT.joinpath("src", *parts[:-1], parts[-1] + suffix)
        if not built.is_file():
            raise RuntimeError(f"CMake did not build {ext.name} (expected {built.relative_to(ROOT)})")
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(built, target)


setup(
    ext_modules=[CMakeExtension(name) for name in MODULES],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-pip"}},
)
