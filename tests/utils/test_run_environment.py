import platform
import shutil
import stat
import subprocess
import sys
import types
from pathlib import Path

import pytest

import ondrel_quilor
from ondrel_quilor.utils import run_environment as renv

BASE_KEYS = ["ondrel_quilor", "python", "platform", "git", "torch"]
TORCH_KEYS = ["cuda", "cudnn"]
GPU_KEYS = ["gpu", "capability", "vram_gb"]
PROBE_KEYS = ["timm", "numpy", "cv2", "shapely", "rasterio"]


def _git(*args, cwd):
    out = subprocess.run(["git", *args], cwd=cwd, capture_output=True, text=True, check=True)
    return out.stdout.strip()


@pytest.fixture
def repo(tmp_path):
    root = tmp_path / "repo"
    (root / "a" / "b").mkdir(parents=True)
    _git("init", "-q", cwd=root)
    (root / "f.txt").write_text("x")
    _git("add", "f.txt", cwd=root)
    _git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "c", cwd=root)
    return root, _git("rev-parse", "--short", "HEAD", cwd=root)


@pytest.fixture
def fake_git(tmp_path, monkeypatch):
    """Put a shell script named git alone on the search path."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()

    def install(body):
        script = bin_dir / "git"
        script.write_text("#!/bin/sh\n" + body + "\n")
        script.chmod(script.stat().st_mode | stat.S_IXUSR)

    monkeypatch.setenv("PATH", str(bin_dir))
    return install


def test_module_surface():
    assert renv.__doc__ == "Environment snapshot stored in checkpoints and printed by ``check-env --json``."
    assert not hasattr(renv, "__all__")
    assert renv.__version__ == ondrel_quilor.__version__
    assert renv.subprocess is subprocess and renv.sys is sys and renv.platform is platform
    assert renv.Path is Path and renv.Any is __import__("typing").Any


@pytest.mark.parametrize("sub", [".", "a", "a/b"])
@pytest.mark.parametrize("as_path", [False, True])
def test_git_sha_in_work_tree(repo, sub, as_path):
    root, sha = repo
    target = root / sub
    got = renv.git_sha(target if as_path else str(target))
    assert got == sha and "\n" not in got
    assert renv.git_sha(root=str(target)) == sha


@pytest.mark.parametrize("falsy", [None, "", False, 0])
def test_git_sha_default_root_is_three_levels_above_module_file(repo, monkeypatch, falsy):
    root, sha = repo
    monkeypatch.setattr(renv, "__file__", str(root / "a" / "b" / "mod.so"))
    assert renv.git_sha(falsy) == sha
    assert renv.git_sha() == sha


def test_git_sha_default_root_of_this_checkout():
    root = Path(renv.__file__).resolve().parents[2]
    out = subprocess.run(["git", "-C", str(root), "rev-parse", "--short", "HEAD"], capture_output=True, text=True)
    assert renv.git_sha() == (out.stdout.strip() or None)


def test_git_sha_empty_path_object_means_current_directory(repo, monkeypatch):
    root, sha = repo
    monkeypatch.chdir(root / "a")
    assert renv.git_sha(Path("")) == sha


def test_git_sha_outside_work_tree_is_quiet_none(tmp_path, monkeypatch, capfd):
    monkeypatch.setenv("GIT_CEILING_DIRECTORIES", str(tmp_path))
    outside = tmp_path / "plain"
    outside.mkdir()
    assert renv.git_sha(outside) is None
    assert renv.git_sha(tmp_path / "missing") is None
    assert capfd.readouterr() == ("", "")


@pytest.mark.parametrize(
    "body, expected",
    [
        ("echo '  abc1234  '; echo oops >&2; exit 3", "abc1234"),
        ("echo oops >&2; exit 128", None),
        ("printf '\\n\\t\\n'", None),
        (f"exec {shutil.which('sleep')} 60", None),
    ],
    ids=["fails-with-output", "fails-silently", "blank-output", "hangs"],
)
def test_git_sha_with_fake_git(fake_git, capfd, body, expected):
    fake_git(body)
    assert renv.git_sha("/") == expected
    assert capfd.readouterr() == ("", "")


def test_git_sha_without_git_on_path(tmp_path, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    assert renv.git_sha("/") is None


@pytest.mark.parametrize("root", [1, b"/tmp", object()])
def test_git_sha_refused_root_gives_none(root):
    assert renv.git_sha(root) is None


class _Recorder:
    def __init__(self, result=None, error=None):
        self.calls, self.result, self.error = [], result, error

    def run(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.error is not None:
            raise self.error
        return self.result


def test_git_sha_child_options_read_from_module_namespace(monkeypatch):
    rec = _Recorder(result=types.SimpleNamespace(stdout=" f00d\n"))
    monkeypatch.setattr(renv, "subprocess", rec)
    assert renv.git_sha("some/dir") == "f00d"
    assert rec.calls == [
        ((["git", "-C", "some/dir", "rev-parse", "--short", "HEAD"],),
         {"capture_output": True, "text": True, "timeout": 5})
    ]


@pytest.mark.parametrize(
    "error",
    [subprocess.TimeoutExpired("git", 5), FileNotFoundError("git"), UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad"),
     ValueError("x")],
)
def test_git_sha_swallows_exceptions(monkeypatch, error):
    monkeypatch.setattr(renv, "subprocess", _Recorder(error=error))
    assert renv.git_sha("d") is None


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(2)])
def test_git_sha_lets_base_exceptions_through(monkeypatch, error):
    monkeypatch.setattr(renv, "subprocess", _Recorder(error=error))
    with pytest.raises(type(error)):
        renv.git_sha("d")


def test_git_sha_path_class_read_from_module_namespace(monkeypatch):
    def refuse(*_):
        raise TypeError("no")

    monkeypatch.setattr(renv, "Path", refuse)
    assert renv.git_sha("d") is None


def test_collect_env_without_gpu(monkeypatch):
    calls = []
    monkeypatch.setattr(renv, "git_sha", lambda *a, **k: calls.append((a, k)) or "abc")
    monkeypatch.setattr(renv, "__version__", "9.9.9")
    import torch

    monkeypatch.setattr(torch.cuda, "is_available", lambda: False)
    env = renv.collect_env()
    assert list(env) == BASE_KEYS + TORCH_KEYS + PROBE_KEYS
    assert calls == [((), {})]
    assert env["ondrel_quilor"] == "9.9.9"
    assert env["python"] == sys.version.split()[0]
    assert env["platform"] == platform.platform()
    assert env["git"] == "abc"
    assert env["torch"] is torch.__version__
    assert env["cuda"] == torch.version.cuda and env["cudnn"] == torch.backends.cudnn.version()
    import numpy

    assert env["numpy"] is numpy.__version__
    other = renv.collect_env()
    assert other == env and other is not env


@pytest.fixture
def fake_gpu(monkeypatch):
    import torch

    def install(total_memory=2**33, name_error=None, capability=(8, 6)):
        def name(index):
            assert index == 0
            if name_error is not None:
                raise name_error
            return "Fake GPU"

        monkeypatch.setattr(torch.cuda, "is_available", lambda: 1)
        monkeypatch.setattr(torch.cuda, "get_device_name", name)
        monkeypatch.setattr(torch.cuda, "get_device_capability", lambda i: capability)
        monkeypatch.setattr(torch.cuda, "get_device_properties",
                            lambda i: types.SimpleNamespace(total_memory=total_memory))

    return install


@pytest.mark.parametrize("total, gb", [(2**33, 8.0), (2**27, 0.12), (3 * 2**27, 0.38), (0, 0.0)])
def test_collect_env_with_gpu(fake_gpu, total, gb):
    fake_gpu(total_memory=total)
    env = renv.collect_env()
    assert list(env) == BASE_KEYS + TORCH_KEYS + GPU_KEYS + PROBE_KEYS
    assert env["gpu"] == "Fake GPU" and env["capability"] == "8.6"
    assert type(env["vram_gb"]) is float and env["vram_gb"] == gb


def test_capability_elements_go_through_str(fake_gpu):
    fake_gpu(capability=[9, 0, "x"])
    assert renv.collect_env()["capability"] == "9.0.x"


@pytest.mark.parametrize("error, text", [(RuntimeError("boom"), "unavailable: boom"), (RuntimeError(), "unavailable: ")])
def test_collect_env_failure_partway_keeps_earlier_keys(fake_gpu, error, text):
    import torch

    fake_gpu(name_error=error)
    env = renv.collect_env()
    assert list(env) == BASE_KEYS + TORCH_KEYS + PROBE_KEYS
    assert env["torch"] == text
    assert env["cuda"] == torch.version.cuda


@pytest.mark.parametrize(
    "target, kept",
    [
        ("backends.cudnn.version", ["cuda"]),
        ("cuda.is_available", TORCH_KEYS),
        ("cuda.get_device_capability", TORCH_KEYS + ["gpu"]),
        ("cuda.get_device_properties", TORCH_KEYS + ["gpu", "capability"]),
    ],
)
def test_collect_env_stops_at_the_failing_step(fake_gpu, monkeypatch, target, kept):
    import torch

    fake_gpu()

    def fail(*_):
        raise OSError("step failed")

    owner, name = target.rsplit(".", 1)
    monkeypatch.setattr(__import__("operator").attrgetter(owner)(torch), name, fail)
    env = renv.collect_env()
    assert list(env) == BASE_KEYS + kept + PROBE_KEYS
    assert env["torch"] == "unavailable: step failed"
    assert env.get("gpu", "Fake GPU") == "Fake GPU" and env.get("capability", "8.6") == "8.6"


def test_import_needs_the_package_version():
    code = ("import ondrel_quilor; del ondrel_quilor.__version__\n"
            "try:\n    import ondrel_quilor.utils.run_environment\n"
            "except ImportError as e:\n    e = e.__cause__ or e\n"
            "    print(type(e).__name__, e.name, e.path == ondrel_quilor.__file__, e.args[0].split(' (')[0])\n")
    src = str(Path(ondrel_quilor.__file__).resolve().parents[1])
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=src)
    assert out.stdout.strip() == "ImportError ondrel_quilor True cannot import name '__version__' from 'ondrel_quilor'"


def test_collect_env_without_tensor_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch", None)
    with pytest.raises(ImportError) as info:
        __import__("torch")
    env = renv.collect_env()
    assert list(env) == BASE_KEYS + PROBE_KEYS
    assert env["torch"] == f"unavailable: {info.value}"
    assert env["numpy"] is not None


class _BrokenVersion:
    @property
    def __version__(self):
        raise ValueError("broken")


@pytest.mark.parametrize(
    "module, expected",
    [
        (types.SimpleNamespace(__version__="1.2.3"), "1.2.3"),
        (types.SimpleNamespace(__version__=(1, 2)), (1, 2)),
        (types.ModuleType("timm"), "?"),
        (None, None),
        (_BrokenVersion(), None),
    ],
    ids=["version", "unconverted", "no-attribute", "missing", "attribute-raises"],
)
def test_probe_values(monkeypatch, module, expected):
    monkeypatch.setitem(sys.modules, "timm", module)
    monkeypatch.setitem(sys.modules, "cv2", None)
    env = renv.collect_env()
    assert env["timm"] == expected
    assert env["cv2"] is None and env["shapely"] is not None


@pytest.mark.parametrize(
    "name, value, error",
    [
        ("platform", types.SimpleNamespace(platform=lambda: 1 / 0), ZeroDivisionError),
        ("sys", types.SimpleNamespace(version=""), IndexError),
        ("git_sha", None, TypeError),
    ],
)
def test_collect_env_first_entries_unguarded(monkeypatch, name, value, error):
    monkeypatch.setattr(renv, name, value)
    with pytest.raises(error):
        renv.collect_env()
    if name == "sys":
        monkeypatch.setattr(renv, name, types.SimpleNamespace(version="4.0.1 (custom)\n[GCC]"))
        assert renv.collect_env()["python"] == "4.0.1"


@pytest.mark.parametrize("call", [lambda: renv.collect_env(1), lambda: renv.git_sha("a", "b"),
                                  lambda: renv.git_sha(path="a")])
def test_wrong_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("fn, text", [(renv.git_sha, "(root: 'str | Path | None' = None) -> 'str | None'"),
                                      (renv.collect_env, "() -> 'dict[str, Any]'")])
def test_signatures(fn, text):
    import inspect

    assert str(inspect.signature(fn)) == text
