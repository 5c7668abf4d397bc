"""Each extension module loads once per process, in the main interpreter.

A second load of its file under another name and an import in a
subinterpreter raise ImportError at once; the process then goes on and ends
normally. Every case runs in a child process under a timeout, so a hang or a
crash at exit fails the test.
"""
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

MODULES = (Path(__file__).resolve().parents[1] / "extension_modules.txt").read_text(encoding="utf-8").split()


def run_child(script):
    import ondrel_quilor

    where = os.path.dirname(os.path.dirname(os.path.abspath(ondrel_quilor.__file__)))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *MODULES],
                          env=dict(os.environ, PYTHONPATH=where), capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr[-4000:]
    return proc.stdout.splitlines()


def test_a_second_load_of_a_module_file_raises_import_error():
    out = run_child("""
        import importlib, importlib.util, sys
        for name in sys.argv[1:]:
            mod = importlib.import_module(name)
            short = name.rsplit(".", 1)[1]
            for alias in (short, "elsewhere." + short):
                found = importlib.util.spec_from_file_location(alias, mod.__file__)
                try:
                    found.loader.exec_module(importlib.util.module_from_spec(found))
                    print(alias, "loaded")
                except ImportError as e:
                    print(alias, e.name, e)
            print(name, importlib.reload(mod) is mod)
    """)
    expected = []
    for name in MODULES:
        short = name.rsplit(".", 1)[1]
        for alias in (short, "elsewhere." + short):
            expected.append(f"{alias} {alias} module {alias} does not support loading a second time: "
                            f"its file is loaded as {name}")
        expected.append(f"{name} True")
    assert out == expected


@pytest.mark.parametrize("imported_first", [False, True], ids=["fresh", "imported-first"])
def test_an_import_in_a_subinterpreter_raises_import_error(imported_first):
    out = run_child(f"""
        import importlib, sys
        import _xxsubinterpreters as interpreters
        for name in sys.argv[1:]:
            if {imported_first}:
                importlib.import_module(name)
            interp = interpreters.create()
            try:
                interpreters.run_string(interp, f"import {{name}}")
                print(name, "imported")
            except interpreters.RunFailedError as e:
                print(e)
            interpreters.destroy(interp)
            print(importlib.import_module(name).__name__)  # the main interpreter's import still works
    """)
    expected = []
    for name in MODULES:
        expected += [f"<class 'ImportError'>: module {name} does not support loading in subinterpreters", name]
    assert out == expected


def test_a_load_that_failed_can_be_tried_again():
    out = run_child("""
        import importlib, sys
        sys.modules["ondrel_quilor.geometry"] = None  # an import the module's body makes fails
        try:
            importlib.import_module("ondrel_quilor.data.quilor_json")
        except ImportError as e:
            print(e)
        del sys.modules["ondrel_quilor.geometry"]
        print(importlib.import_module("ondrel_quilor.data.quilor_json").QuilorDoc.__qualname__)
    """)
    assert out == ["initialization failed", "QuilorDoc"]
