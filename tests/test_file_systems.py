"""Both writers on the file systems users keep data on (FAT and exFAT images, tmpfs, FUSE bind mounts, one that
reports another owner), in a folder two users share, beside junk re-made at the temporary name, and under kills."""

import json
import os
import random
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import pytest

from tests.test_replacing_files import SRC, WRITE, WRITERS, run_child, write, written

STRANGER = 65534
# The mount tools run as a user runs them, without what a checked build preloads into the interpreter.
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def run(*cmd, check=True):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, timeout=60, env=TOOL_ENV)


def need(*tools):
    if os.geteuid() != 0:
        pytest.skip("needs root to mount file systems")
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        pytest.skip("needs /dev/fuse")
    for tool in tools:
        if shutil.which(tool) is None:
            pytest.skip(f"needs {tool} (make test installs it)")


def unmount(point):
    if run("umount", str(point), check=False).returncode != 0:
        run("umount", "-l", str(point), check=False)


@pytest.fixture(scope="module")
def mounts():
    """Mounts made on request, each undone when the module's tests are done."""
    top = Path(tempfile.mkdtemp(prefix="mounts-", dir="/tmp"))
    made, undo = {}, []

    def mount(kind):
        if kind in made:
            return made[kind]
        point = top / kind
        point.mkdir()
        if kind in ("fat", "exfat"):
            need(*(("mkfs.vfat", "fusefat") if kind == "fat" else ("mkfs.exfat", "mount.exfat-fuse", "losetup")))
            image = top / f"{kind}.img"
            with open(image, "wb") as f:
                f.truncate(64 << 20)
            run("mkfs.vfat" if kind == "fat" else "mkfs.exfat", str(image))
            if kind == "fat":
                run("fusefat", "-o", "rw+", str(image), str(point))
            else:
                # As root the exFAT driver takes a block device only.
                loop = run("losetup", "-f", "--show", str(image), check=False)
                if loop.returncode != 0:
                    pytest.skip(f"needs a loop device: {loop.stderr.strip()}")
                undo.append(lambda: run("losetup", "-d", loop.stdout.strip(), check=False))
                run("mount.exfat-fuse", loop.stdout.strip(), str(point))
        elif kind == "tmpfs":
            if os.geteuid() != 0:
                pytest.skip("needs root to mount file systems")
            run("mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", str(point))
        else:
            need("bindfs")
            under = top / f"{kind}-under"
            under.mkdir()
            owner = [f"--force-user={STRANGER}", f"--force-group={STRANGER}"] if kind == "bindfs-other-owner" else []
            run("bindfs", *owner, str(under), str(point))
        undo.append(lambda: unmount(point))
        made[kind] = point
        return point

    yield mount
    for step in reversed(undo):
        step()
    shutil.rmtree(top, ignore_errors=True)


def folder_on(mounts, kind, name):
    folder = mounts(kind) / name
    folder.mkdir()
    return folder


@pytest.mark.parametrize("kind", WRITERS)
@pytest.mark.parametrize("fs", ["fat", "exfat", "tmpfs"])
def test_writing_onto_other_file_systems(mounts, fs, kind):
    folder = folder_on(mounts, fs, kind)
    for _ in range(2):  # into an empty folder, then over the file written
        done = run_child("import sys; write(sys.argv[1], sys.argv[2])", kind, folder)
        assert done.returncode == 0, done.stderr
        assert written(folder / "doc.json") and os.listdir(folder) == ["doc.json"]
    if kind == "save":  # a failed save leaves its temporary file, the target untouched
        failed = run_child("""
            import sys
            from ondrel_quilor.data.quilor_json import QuilorDoc
            try:
                QuilorDoc([], [], [], {"bad": {1}}).save(sys.argv[1] + "/doc.json")
            except TypeError:
                print("refused")
        """, folder)
        assert failed.stdout == "refused\n", failed.stderr
        assert written(folder / "doc.json") and (folder / "doc.json.tmp").read_text() == ""
        assert sorted(os.listdir(folder)) == ["doc.json", "doc.json.tmp"]


@pytest.mark.parametrize("kind", WRITERS)
def test_a_file_system_that_reports_another_owner(mounts, kind):
    folder = folder_on(mounts, "bindfs-other-owner", kind)
    (folder / "doc.json").write_text("{}")
    (folder / "doc.json.tmp").write_text("stale")
    done = run_child("import sys; write(sys.argv[1], sys.argv[2])", kind, folder, timeout=30)
    assert done.returncode == 0, done.stderr
    assert written(folder / "doc.json") and os.listdir(folder) == ["doc.json"]


# Each role runs for `seconds` in its own process, then prints what it counted.
ROLES = WRITE + textwrap.dedent("""
    import json, os, stat, sys, time
    role, folder, seconds, uid = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
    if uid:
        os.setgid(uid)
        os.setuid(uid)
    target, tmp = folder + "/doc.json", folder + "/doc.json.tmp"
    deadline = time.monotonic() + seconds
    done = bad = gone = 0
    while time.monotonic() < deadline:
        try:
            if role == "save":
                write("save", folder)
            elif role == "read":
                # Looked at first and opened without blocking: a pipe or a link swapped in counts as bad.
                if stat.S_ISREG(os.lstat(target).st_mode):
                    fd = os.open(target, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
                    with os.fdopen(fd, "rb") as f:
                        data = json.loads(f.read())
                    ok = data["info"]["source"] == "new" and len(data["annotations"]) == 1
                else:
                    ok = False
                bad += not ok
            else:
                try:
                    os.unlink(tmp)
                except FileNotFoundError:
                    pass
                {"fifo": lambda: os.mkfifo(tmp), "symlink": lambda: os.symlink("elsewhere", tmp),
                 "hardlink": lambda: os.link(folder + "/../outside", tmp)}[role]()
            done += 1
        except FileNotFoundError as err:
            if role == "read":
                gone += 1  # a name renamed over meanwhile, as a path-based FUSE layer may answer
                continue
            bad += 1
            print(role, repr(err), file=sys.stderr)
        except Exception as err:
            if role != "save" and role != "read":
                continue  # the junk raced a writer's removal
            bad += 1
            print(role, repr(err), file=sys.stderr)
    print(role, done, bad, gone)
""")

# (where, roles with their users, extra junk maker)
CROWDS = {
    "bindfs": ("bindfs", [("save", 0)] * 4, None),
    "two users": ("shared", [("save", 0), ("save", STRANGER)] * 2, None),
    "fifo at .tmp": ("local", [("save", 0)] * 4, "fifo"),
    "symlink at .tmp": ("local", [("save", 0)] * 4, "symlink"),
    "hard link at .tmp": ("local", [("save", 0)] * 4, "hardlink"),
}


@pytest.fixture
def shared_top():
    """A folder below /tmp that an unprivileged user can reach."""
    top = Path(tempfile.mkdtemp(prefix="crowd-", dir="/tmp"))
    os.chmod(top, 0o755)
    yield top
    shutil.rmtree(top, ignore_errors=True)


@pytest.mark.parametrize("case", list(CROWDS))
def test_concurrent_savers_never_show_a_bad_file(mounts, shared_top, case, seconds=2.0):
    where, roles, junk = CROWDS[case]
    if where == "shared" and os.geteuid() != 0:
        pytest.skip("needs root to play two users")
    folder = folder_on(mounts, "bindfs", "crowd") if where == "bindfs" else shared_top / "out"
    folder.mkdir(exist_ok=True)
    os.chmod(folder, 0o777)
    (folder.parent / "outside").write_text("keep")
    write("save", str(folder))
    os.chmod(folder / "doc.json", 0o644)
    roles = roles + [("read", 0)] + ([(junk, 0)] if junk else [])
    env = dict(os.environ, PYTHONPATH=SRC)
    procs = [subprocess.Popen([sys.executable, "-c", ROLES, role, str(folder), str(seconds), str(uid)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for role, uid in roles]
    results = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=seconds + 120)
        except subprocess.TimeoutExpired:
            for q in procs:
                q.kill()
            pytest.fail("a saver or reader hung")
        assert p.returncode == 0, err
        results.append(out.split())
    # Reads of a bind mount may find the name gone for a moment, with any writer (os.replace too): the FUSE
    # layer resolves names by path. A local folder never.
    assert all(bad == "0" and (gone == "0" or where == "bindfs") for role, _, bad, gone in results
               if role in ("save", "read")), results
    assert min(int(done) for role, done, _, _ in results if role == "read") > 0
    assert written(folder / "doc.json") and stat.S_IMODE(os.stat(folder / "doc.json").st_mode) == 0o644
    assert (folder.parent / "outside").read_text() == "keep"


@pytest.mark.parametrize("kind", WRITERS)
def test_a_link_to_a_folder_at_the_target_gives_a_new_files_mode(tmp_path, kind):
    folder = tmp_path / "out"
    folder.mkdir()
    (tmp_path / "open").mkdir(mode=0o777)
    os.chmod(tmp_path / "open", 0o777)
    (folder / "doc.json").symlink_to(tmp_path / "open")
    old = os.umask(0o022)
    try:
        write(kind, str(folder))
    finally:
        os.umask(old)
    st = os.lstat(folder / "doc.json")
    assert stat.S_ISREG(st.st_mode) and stat.S_IMODE(st.st_mode) == 0o644 and written(folder / "doc.json")


KILLED = textwrap.dedent("""
    import sys
    from ondrel_quilor.data.quilor_json import QuilorAnnotation, QuilorDoc, QuilorImage
    doc = QuilorDoc.new([{"id": 1, "name": "a"}], source="big")
    doc.add_image(QuilorImage(1, "a.png", 8, 8))
    for i in range(40_000):
        doc.add_annotation(QuilorAnnotation(i, 1, 1, [[i, 0.5]] * 16))
    print("ready", flush=True)
    while True:
        doc.save(sys.argv[1])
""")


def test_savers_killed_while_writing_leave_next_to_nothing(tmp_path):
    target = tmp_path / "doc.json"
    env = dict(os.environ, PYTHONPATH=SRC)
    rng = random.Random(0)
    for _ in range(20):
        child = subprocess.Popen([sys.executable, "-c", KILLED, str(target)], env=env, stdout=subprocess.PIPE,
                                 text=True)
        assert child.stdout.readline() == "ready\n"
        time.sleep(rng.uniform(0.0, 0.4))
        child.send_signal(signal.SIGKILL)
        child.communicate(timeout=60)
        if target.exists():
            assert json.loads(target.read_text())["info"]["source"] == "big"
    left = [name for name in os.listdir(tmp_path) if name != "doc.json"]
    assert len(left) <= 1 and all(name.startswith(".doc.json.tmp.") for name in left), left
