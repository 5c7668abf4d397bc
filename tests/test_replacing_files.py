"""Both writers that replace files (QuilorDoc.save, write_json_shapes) beside what a shared folder, a backup tool
or another user leaves at the temporary name, and with the modes of the files they replace."""

import json
import os
import stat
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

import ondrel_quilor
from ondrel_quilor.data.quilor_json import QuilorAnnotation, QuilorDoc, QuilorImage
from ondrel_quilor.infer.writers.json_shapes import write_json_shapes

SRC = str(Path(ondrel_quilor.__file__).resolve().parents[1])
WRITERS = ["save", "write_json_shapes"]

# Writes folder/doc.json with the writer named `kind`.
WRITE = textwrap.dedent("""
    from ondrel_quilor.data.quilor_json import QuilorAnnotation, QuilorDoc, QuilorImage
    from ondrel_quilor.infer.writers.json_shapes import write_json_shapes

    def write(kind, folder):
        doc = QuilorDoc.new([{"id": 1, "name": "a"}], source="new")
        doc.add_image(QuilorImage(1, "doc.png", 4, 3))
        doc.add_annotation(QuilorAnnotation(1, 1, 1, [[0, 0], [1, 1]]))
        if kind == "save":
            doc.save(folder + "/doc.json")
        else:
            write_json_shapes(doc, folder)
""")
namespace = {}
exec(WRITE, namespace)
write = namespace["write"]


def written(target):
    """True when `target` holds what write() writes, with either writer."""
    data = json.loads(Path(target).read_text())
    return data.get("info", {}).get("source") == "new" or data.get("imageWidth") == 4


def run_child(code, *args, timeout=60):
    """Runs `code` after WRITE in a fresh interpreter; a child that hangs fails the test."""
    env = dict(os.environ, PYTHONPATH=SRC)
    try:
        return subprocess.run([sys.executable, "-c", WRITE + textwrap.dedent(code), *map(str, args)], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail("the writer hung")


@pytest.mark.parametrize("kind", WRITERS)
def test_a_fifo_at_the_temporary_name_is_replaced_without_hanging(tmp_path, kind):
    os.mkfifo(tmp_path / "doc.json.tmp")
    run = run_child("import sys; write(sys.argv[1], sys.argv[2])", kind, tmp_path, timeout=30)
    assert run.returncode == 0, run.stderr
    assert written(tmp_path / "doc.json") and os.listdir(tmp_path) == ["doc.json"]


@pytest.mark.parametrize("kind", WRITERS)
def test_a_directory_at_the_temporary_name_is_refused(tmp_path, kind):
    (tmp_path / "doc.json.tmp").mkdir()
    with pytest.raises(IsADirectoryError) as err:
        write(kind, str(tmp_path))
    assert err.value.filename == str(tmp_path / "doc.json.tmp") and not (tmp_path / "doc.json").exists()


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("second_name_of", ["outside", "target"])
def test_a_hard_link_at_the_temporary_name_is_not_written_through(tmp_path, kind, second_name_of):
    folder = tmp_path / "out"
    folder.mkdir()
    other = tmp_path / "outside.json" if second_name_of == "outside" else folder / "doc.json"
    other.write_text('{"old": 1}')
    os.link(other, tmp_path / "keep")  # the file's content, seen through a name the writers do not touch
    os.link(other, folder / "doc.json.tmp")
    write(kind, str(folder))
    assert (tmp_path / "keep").read_text() == '{"old": 1}'
    assert written(folder / "doc.json") and os.listdir(folder) == ["doc.json"]


@pytest.mark.parametrize("kind", WRITERS)
def test_a_stale_temporary_file_is_removed(tmp_path, kind):
    (tmp_path / "doc.json.tmp").write_text("x" * 10_000)
    write(kind, str(tmp_path))
    assert written(tmp_path / "doc.json") and os.listdir(tmp_path) == ["doc.json"]


STRANGER, SAVER = 65534, 65533


@pytest.fixture
def shared_folder():
    """A world-writable folder that unprivileged users can reach, holding another user's doc.json.tmp."""
    if os.geteuid() != 0:
        pytest.skip("needs root to play two users")
    top = Path(tempfile.mkdtemp(prefix="shared-", dir="/tmp"))
    os.chmod(top, 0o755)
    folder = top / "shared"
    folder.mkdir()
    tmp = folder / "doc.json.tmp"
    tmp.write_text("theirs")
    os.chown(tmp, STRANGER, STRANGER)
    os.chmod(tmp, 0o666)
    yield folder
    subprocess.run(["rm", "-rf", str(top)], check=True)


# (folder mode, user who saves, whether the stranger's file stays: only a sticky folder keeps it from the saver)
STRANGERS = [
    (0o1777, SAVER, True),
    (0o0777, SAVER, False),
    (0o1777, 0, False),
]


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("mode, uid, kept", STRANGERS)
def test_a_strangers_temporary_file_never_receives_the_document(shared_folder, kind, mode, uid, kept):
    os.chmod(shared_folder, mode)
    run = run_child("""
        import os, sys
        uid = int(sys.argv[3])
        if uid:
            os.setgid(uid)
            os.setuid(uid)
        write(sys.argv[1], sys.argv[2])
    """, kind, shared_folder, uid)
    assert run.returncode == 0, run.stderr
    tmp = shared_folder / "doc.json.tmp"
    assert written(shared_folder / "doc.json") and os.stat(shared_folder / "doc.json").st_uid == uid
    if kept:
        assert tmp.read_text() == "theirs" and sorted(os.listdir(shared_folder)) == ["doc.json", "doc.json.tmp"]
    else:
        assert os.listdir(shared_folder) == ["doc.json"]


@pytest.fixture(params=[0o022, 0o077], ids=["umask022", "umask077"])
def umask(request):
    old = os.umask(request.param)
    yield request.param
    os.umask(old)


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("existing", [0o600, 0o640, 0o604, 0o755, None])
@pytest.mark.parametrize("through_link", [False, True])
def test_the_replaced_file_keeps_its_mode(tmp_path, umask, kind, existing, through_link):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "doc.json"
    # open(target, "w") writes the file a link points to, and keeps that file's mode.
    real = tmp_path / "real.json" if through_link else target
    if existing is not None:
        real.write_text("{}")
        os.chmod(real, existing)
    if through_link:
        target.symlink_to(real)
    (folder / "doc.json.tmp").write_text("stale")
    os.chmod(folder / "doc.json.tmp", 0o644)
    write(kind, str(folder))
    expected = existing if existing is not None else 0o666 & ~umask
    assert stat.S_IMODE(os.lstat(target).st_mode) == expected and written(target)


def open_files_in(folder):
    """The modes of this process's open files in `folder`, named or not."""
    modes = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            where = os.readlink(f"/proc/self/fd/{fd}")
            if os.path.dirname(where) == str(folder):
                modes.append(stat.S_IMODE(os.fstat(int(fd)).st_mode))
        except OSError:
            pass
    return modes


def test_the_temporary_file_is_private_while_it_is_written(tmp_path, umask):
    seen = []

    class Doc(QuilorDoc):
        def to_dict(self):
            seen.append(open_files_in(tmp_path))
            return super().to_dict()

    for existing in (0o644, None):
        if existing:
            (tmp_path / "doc.json").write_text("{}")
            os.chmod(tmp_path / "doc.json", existing)
        Doc([], [], [], {}).save(tmp_path / "doc.json")
    assert seen == [[0o600], [0o600]]
