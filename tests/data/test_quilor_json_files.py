"""save under concurrent savers, killed and forked savers, links at the names it writes, a folder that changes
or cannot be listed, and failed saves."""

import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
from pathlib import Path

import pytest

import ondrel_quilor
from ondrel_quilor.data.quilor_json import QuilorAnnotation, QuilorDoc, QuilorImage

SRC = str(Path(ondrel_quilor.__file__).resolve().parents[1])

# A child that builds a document tagged `tag` with `n` annotations, says "ready", waits for a line on
# stdin, then saves it `rounds` times to `path`.
SAVER = textwrap.dedent("""
    import sys
    from ondrel_quilor.data.quilor_json import QuilorAnnotation, QuilorDoc, QuilorImage
    path, tag, n, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    doc = QuilorDoc.new([{"id": 1, "name": tag}], source=tag)
    doc.add_image(QuilorImage(1, tag + ".png", 8, 8))
    for i in range(n):
        doc.add_annotation(QuilorAnnotation(i, 1, 1, [[i, 0.5]] * 16))
    print("ready", flush=True)
    sys.stdin.readline()
    for _ in range(rounds):
        doc.save(path)
    print("saved", flush=True)
""")


def start_saver(path, tag, n, rounds):
    env = dict(os.environ, PYTHONPATH=SRC)
    child = subprocess.Popen([sys.executable, "-c", SAVER, str(path), tag, str(n), str(rounds)], env=env,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "ready\n"
    return child


def tag_of(path):
    """The tag of the complete document at `path`; fails on anything else."""
    doc = QuilorDoc.load(path)
    assert len(doc.annotations) in (10_000, 15_000)
    return doc.info["source"]


def test_savers_of_one_target_never_corrupt_it(tmp_path):
    target = tmp_path / "doc.json"
    for _ in range(4):
        savers = [start_saver(target, tag, n, 3) for tag, n in (("a", 10_000), ("b", 15_000))]
        for child in savers:
            child.stdin.write("\n")
            child.stdin.flush()
        for child in savers:
            out, _ = child.communicate(timeout=120)
            assert (child.returncode, out) == (0, "saved\n")
        assert tag_of(target) in ("a", "b")
        assert sorted(os.listdir(tmp_path)) == ["doc.json"]


def test_savers_in_threads_raise_nothing(tmp_path):
    target = tmp_path / "doc.json"
    docs = []
    for tag in "abcd":
        doc = QuilorDoc.new([{"id": 1, "name": tag}], source=tag)
        doc.add_image(QuilorImage(1, "x.png", 8, 8))
        for i in range(5_000):
            doc.add_annotation(QuilorAnnotation(i, 1, 1, [[i, 0.5]] * 16))
        docs.append(doc)
    errors = []

    def saves(doc):
        try:
            for _ in range(5):
                doc.save(target)
        except Exception as err:  # reported below
            errors.append(err)

    threads = [threading.Thread(target=saves, args=(doc,)) for doc in docs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert QuilorDoc.load(target).info["source"] in ("a", "b", "c", "d") and os.listdir(tmp_path) == ["doc.json"]


@pytest.mark.parametrize("delay", [0.0, 0.05, 0.2])
def test_a_saver_killed_midway_leaves_the_old_or_the_new_file(tmp_path, delay):
    target = tmp_path / "doc.json"
    old = QuilorDoc.new([{"id": 1, "name": "old"}], source="old")
    old.save(target)
    child = start_saver(target, "b", 30_000, 50)
    child.stdin.write("\n")
    child.stdin.flush()
    tmp = tmp_path / "doc.json.tmp"
    if delay:
        try:
            child.wait(delay)
        except subprocess.TimeoutExpired:
            pass
    child.send_signal(signal.SIGKILL)
    child.communicate()
    assert QuilorDoc.load(target).info["source"] in ("old", "b")
    old.save(target)
    assert QuilorDoc.load(target).info["source"] == "old" and not tmp.exists()


@pytest.mark.parametrize("link_to", ["file", "missing", "dir"])
def test_a_link_at_the_temporary_name_is_replaced_not_followed(tmp_path, link_to):
    outside = tmp_path / "outside"
    outside.mkdir()
    victim = outside / "victim"
    if link_to == "file":
        victim.write_text("keep")
    elif link_to == "dir":
        victim.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    (out / "doc.json.tmp").symlink_to(victim)
    doc = QuilorDoc.new([{"id": 1, "name": "a"}])
    doc.save(out / "doc.json")
    assert not (out / "doc.json").is_symlink() and QuilorDoc.load(out / "doc.json") == doc
    assert os.listdir(out) == ["doc.json"]
    assert {"file": lambda: victim.read_text() == "keep", "missing": lambda: not os.path.lexists(victim),
            "dir": lambda: os.listdir(victim) == []}[link_to]()


def test_a_link_at_the_target_is_replaced_by_the_file(tmp_path):
    victim = tmp_path / "victim.json"
    victim.write_text("keep")
    (tmp_path / "doc.json").symlink_to(victim)
    QuilorDoc.new([]).save(tmp_path / "doc.json")
    assert not (tmp_path / "doc.json").is_symlink() and victim.read_text() == "keep"


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace")
def test_the_directory_is_synced_after_the_rename(tmp_path):
    target = tmp_path / "sub" / "doc.json"
    code = "import sys; from ondrel_quilor.data.quilor_json import QuilorDoc; QuilorDoc.new([]).save(sys.argv[1])"
    log = tmp_path / "trace"
    run = subprocess.run(["strace", "-f", "-o", str(log), "-e", "trace=openat,rename,renameat,renameat2,fsync",
                          sys.executable, "-c", code, str(target)], env=dict(os.environ, PYTHONPATH=SRC),
                         capture_output=True, text=True)
    if run.returncode != 0 and "ptrace" in run.stderr:
        pytest.skip("strace cannot trace here")
    assert run.returncode == 0, run.stderr
    lines = log.read_text().splitlines()
    renamed = [i for i, line in enumerate(lines) if re.search(r"rename.*doc\.json\.tmp.*doc\.json\"", line)]
    assert len(renamed) == 1
    dir_fds = {m.group(1) for line in lines
               if (m := re.search(r'openat\(AT_FDCWD, "%s", [^)]*O_DIRECTORY[^)]*\) = (\d+)' % re.escape(
                   str(target.parent)), line))}
    synced = [i for i, line in enumerate(lines) for fd in dir_fds if re.search(r"fsync\(%s\) += 0" % fd, line)]
    assert synced and min(synced) > renamed[0]


def reachable_depth():
    """How deep plain Python recursion gets from here."""
    def down(n):
        try:
            return down(n + 1)
        except RecursionError:
            return n

    return down(0)


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def circular():
    d = {"a": [1]}
    d["a"].append({"back": d})
    return d


# Each failure left one level of the guard raised per open container: a few hundred of the first two, or
# one of the last, broke every later call.
@pytest.mark.parametrize(
    "bad, kind, failures",
    [
        ({"a": [[{"b": {1, 2}}]]}, TypeError, 1000),
        (circular(), ValueError, 1000),
        (nested(100_000), RecursionError, 20),
    ],
)
@pytest.mark.parametrize("indent", [None, 2])
def test_failed_saves_leave_the_recursion_depth_as_it_was(tmp_path, bad, kind, failures, indent):
    doc = QuilorDoc.new([{"id": 1, "name": "a"}])
    doc.add_image(QuilorImage(1, "a.png", 1, 1))
    doc.add_annotation(QuilorAnnotation(1, 1, 1, [[0, 0], [1, 1]]))
    doc.info["bad"] = bad
    before = reachable_depth()
    for _ in range(failures):
        with pytest.raises(kind):
            doc.save(tmp_path / "x.json", indent)
    assert reachable_depth() == before
    del doc.info["bad"]
    doc.save(tmp_path / "x.json", indent)
    assert QuilorDoc.load(tmp_path / "x.json").to_dict() == doc.to_dict()


class SlowDoc(QuilorDoc):
    """A document whose to_dict, called while save holds its temporary file, waits for `go`."""

    def to_dict(self):
        self.entered.set()
        self.go.wait(60)
        return super().to_dict()


def save_in_child(path):
    QuilorDoc.new([{"id": 1, "name": "child"}], source="child").save(path)


def fork_and_save(path):
    pid = os.fork()
    if pid == 0:
        try:
            save_in_child(path)
        finally:
            os._exit(0 if QuilorDoc.load(path).info["source"] == "child" else 1)

    class Child:
        def join(self, timeout):
            for _ in range(int(timeout * 20)):
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    self.exitcode = os.waitstatus_to_exitcode(status)
                    return
                threading.Event().wait(0.05)
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            self.exitcode = None

    return Child()


def mp_fork_and_save(path):
    import multiprocessing
    child = multiprocessing.get_context("fork").Process(target=save_in_child, args=(path,))
    child.start()

    class Child:
        def join(self, timeout):
            child.join(timeout)
            if child.exitcode is None:
                child.kill()
                child.join()
            self.exitcode = child.exitcode

    return Child()


@pytest.mark.parametrize("start_child", [fork_and_save, mp_fork_and_save], ids=["os.fork", "multiprocessing"])
def test_a_child_forked_during_a_save_saves_too(tmp_path, start_child):
    target = tmp_path / "doc.json"
    doc = SlowDoc.new([{"id": 1, "name": "parent"}], source="parent")
    doc.entered, doc.go = threading.Event(), threading.Event()
    saver = threading.Thread(target=doc.save, args=(target,))
    saver.start()
    assert doc.entered.wait(60)
    child = start_child(target)
    threading.Event().wait(0.5)  # the child's save runs beside the one in progress
    doc.go.set()
    saver.join()
    child.join(timeout=30)
    assert child.exitcode == 0
    doc.entered, doc.go = threading.Event(), threading.Event()
    doc.go.set()
    saver = threading.Thread(target=doc.save, args=(target,), daemon=True)
    saver.start()
    saver.join(30)
    assert not saver.is_alive() and QuilorDoc.load(target).info["source"] == "parent"


def test_a_change_of_working_folder_during_a_save_does_not_move_it(tmp_path, monkeypatch):
    here, there = tmp_path / "here", tmp_path / "there"
    here.mkdir()
    there.mkdir()
    (there / "doc.json.tmp").write_text("stale")

    class Doc(QuilorDoc):
        def to_dict(self):
            os.chdir(there)
            return super().to_dict()

    monkeypatch.chdir(here)
    Doc.new([], source="new").save("doc.json")
    assert QuilorDoc.load(here / "doc.json").info["source"] == "new" and os.listdir(here) == ["doc.json"]
    assert os.listdir(there) == ["doc.json.tmp"] and (there / "doc.json.tmp").read_text() == "stale"


SAVE = "import sys; from ondrel_quilor.data.quilor_json import QuilorDoc; QuilorDoc.new([], source='new').save(sys.argv[1])"


def test_a_folder_that_cannot_be_listed_is_saved_into_without_sync(tmp_path):
    if os.geteuid() == 0:  # root reads any folder: save as an unprivileged user
        top = Path(tempfile.mkdtemp(prefix="unlisted-", dir="/tmp"))
        os.chmod(top, 0o755)
        folder = top / "out"
        folder.mkdir()
        os.chown(folder, 65534, 65534)
        code = "import os; os.setgid(65534); os.setuid(65534); " + SAVE
    else:
        top = None
        folder = tmp_path / "out"
        folder.mkdir()
        code = SAVE
    try:
        os.chmod(folder, 0o333)
        run = subprocess.run([sys.executable, "-c", code, str(folder / "doc.json")],
                             env=dict(os.environ, PYTHONPATH=SRC), capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        os.chmod(folder, 0o755)
        assert QuilorDoc.load(folder / "doc.json").info["source"] == "new" and os.listdir(folder) == ["doc.json"]
    finally:
        os.chmod(folder, 0o755)
        if top is not None:
            shutil.rmtree(top)


def test_a_locked_folder_does_not_stop_a_save(tmp_path):
    import fcntl
    (tmp_path / "doc.json.tmp").symlink_to(tmp_path / "elsewhere")
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        run = subprocess.run([sys.executable, "-c", SAVE, str(tmp_path / "doc.json")],
                             env=dict(os.environ, PYTHONPATH=SRC), capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("save waited on the folder's lock")
    finally:
        os.close(fd)
    assert run.returncode == 0, run.stderr
    assert os.listdir(tmp_path) == ["doc.json"]
