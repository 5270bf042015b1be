"""Target.get and Linux.get_file on the local target: what comes back, where it goes, what is never followed."""

import os
import stat
import threading
from pathlib import Path
from typing import Dict, List, Optional, Tuple

import pytest

from varnik.host.linux.linux import Linux
from varnik.targets import fetch
from varnik.targets.errors import PathEscapeError, RunStoppedError, TargetBusyError, TargetError
from varnik.targets.local import LocalTarget


@pytest.fixture
def board(tmp_path: Path) -> Path:
    """A local target's root holding /var/log/job: two files, a subdirectory, a link out, a FIFO."""
    root = tmp_path / "root"
    logs = root / "var" / "log" / "job"
    (logs / "deep").mkdir(parents=True)
    (logs / "run.log").write_text("line 1\nline 2\n")
    (logs / "deep" / "core.txt").write_bytes(b"\0" * 70000)
    (logs / "out").symlink_to(tmp_path / "secret")
    (tmp_path / "secret").write_text("outside the root\n")
    os.mkfifo(str(logs / "pipe"))
    return root


def kinds(items: List[fetch.Fetched], base: Path) -> Dict[str, Tuple[str, int]]:
    return {os.path.relpath(item.local_path, str(base)): (item.kind, item.size) for item in items}


def test_a_directory_comes_back_with_its_files_and_without_what_is_not_a_file(board: Path, tmp_path: Path) -> None:
    into = tmp_path / "into"
    into.mkdir()
    with LocalTarget(root=str(board)) as target:
        items = target.get("/var/log/job", str(into))
    assert kinds(items, into) == {
        "job": ("directory", 0), "job/run.log": ("file", 14), "job/deep": ("directory", 0),
        "job/deep/core.txt": ("file", 70000), "job/out": ("skipped", 0), "job/pipe": ("skipped", 0)}
    assert (into / "job" / "run.log").read_text() == "line 1\nline 2\n"
    assert (into / "job" / "deep" / "core.txt").stat().st_size == 70000
    assert not os.path.lexists(str(into / "job" / "out")) and not os.path.lexists(str(into / "job" / "pipe"))


@pytest.mark.parametrize("local, expected", [
    ("into", "into/run.log"),             # an existing directory: under the file's own name
    ("copy.txt", "copy.txt"),             # a new name
    ("new/dir/copy.txt", "new/dir/copy.txt"),  # with its missing directories
])
def test_a_file_goes_where_cp_would_put_it(board: Path, tmp_path: Path, local: str, expected: str) -> None:
    (tmp_path / "into").mkdir()
    with LocalTarget(root=str(board)) as target:
        items = target.get("var/log/job/run.log", str(tmp_path / local))
    assert [(item.kind, item.local_path) for item in items] == [("file", str(tmp_path / expected))]
    assert (tmp_path / expected).read_text() == "line 1\nline 2\n"


@pytest.mark.parametrize("path, error, status", [
    ("/var/log/missing.log", TargetError, 66),
    ("/var/log/job/out", PathEscapeError, 73),    # named, and followed: but it leads out of the root
    ("/../../etc/passwd", PathEscapeError, 73),
    ("/var/log/job/pipe", TargetError, 74),
])
def test_what_cannot_come_back_says_why(board: Path, tmp_path: Path, path: str, error: type, status: int) -> None:
    with LocalTarget(root=str(board)) as target:
        with pytest.raises(error) as raised:
            target.get(path, str(tmp_path))
    assert raised.value.exit_status == status
    assert sorted(os.listdir(str(tmp_path))) == ["root", "secret"]


@pytest.mark.parametrize("planted", ["symlink", "fifo"])
def test_a_link_or_fifo_planted_at_the_destination_is_replaced_not_written_through(
        board: Path, tmp_path: Path, planted: str) -> None:
    into = tmp_path / "into"
    into.mkdir()
    victim = tmp_path / "victim"
    victim.write_text("untouched\n")
    if planted == "symlink":
        (into / "run.log").symlink_to(victim)
    else:
        os.mkfifo(str(into / "run.log"))
    with LocalTarget(root=str(board)) as target:
        target.get("/var/log/job/run.log", str(into))
    assert stat.S_ISREG(os.lstat(str(into / "run.log")).st_mode)
    assert (into / "run.log").read_text() == "line 1\nline 2\n"
    assert victim.read_text() == "untouched\n"


def test_a_link_planted_for_a_directory_of_the_copy_is_not_followed(board: Path, tmp_path: Path) -> None:
    into = tmp_path / "into"
    (into / "job").mkdir(parents=True)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (into / "job" / "deep").symlink_to(elsewhere)
    with LocalTarget(root=str(board)) as target:
        items = target.get("/var/log/job", str(into))
    failed = [item for item in items if item.kind == "failed"]
    assert [os.path.basename(item.local_path) for item in failed] == ["deep"]
    assert "not a directory" in (failed[0].reason or "")
    assert os.listdir(str(elsewhere)) == []
    assert (into / "job" / "run.log").exists()  # the rest came back


class ListedSource(fetch.TreeSource):
    """A target whose directory listing is whatever the test says: a hostile server's answer."""

    machine = "hostile"

    def __init__(self, names: List[str]) -> None:
        self.names = names
        self.read: List[str] = []

    def mode(self, path: str, follow: bool) -> Optional[int]:
        return stat.S_IFDIR | 0o755

    def entries(self, path: str) -> List[Tuple[str, int]]:
        return [(name, stat.S_IFREG | 0o644) for name in self.names] if path == "top" else []

    def copy_file(self, path: str, dir_fd: int, leaf: str, local_path: str) -> int:
        self.read.append(path)
        return fetch.replace_from(dir_fd, leaf, [b"x"], 1, local_path)


@pytest.mark.parametrize("name", ["..", ".", "", "../../escaped", "/tmp/escaped", "a/b", "nul\0name"])
def test_a_listed_name_that_is_not_one_component_is_refused(tmp_path: Path, name: str) -> None:
    into = tmp_path / "a" / "b"
    into.mkdir(parents=True)
    source = ListedSource([name, "fine"])
    items = fetch.fetch(source, "top", str(into))
    assert source.read == ["top/fine"]
    assert sorted(item.kind for item in items) == ["directory", "file", "skipped"]
    assert [repr(name) in (item.reason or "") for item in items if item.kind == "skipped"] == [True]
    found = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))
    assert found == ["a", "a/b", "a/b/top", "a/b/top/fine"]


def test_the_host_holds_the_lock_while_it_copies(board: Path, tmp_path: Path) -> None:
    with Linux("local:%s" % board, lock_timeout=0) as holder, Linux("local:%s" % board, lock_timeout=0) as host:
        with holder.lock():
            with pytest.raises(TargetBusyError):
                host.get_file("/var/log/job/run.log", str(tmp_path / "a.log"))
        assert not (tmp_path / "a.log").exists()
        items = host.get_file("/var/log/job/run.log", str(tmp_path / "a.log"))
        assert [item.kind for item in items] == ["file"]
        taken = threading.Event()

        def take() -> None:
            with holder.lock():
                taken.set()
        thread = threading.Thread(target=take)
        thread.start()
        thread.join(5)
        assert taken.is_set()  # the copy let the lock go


def test_lines_written_but_not_yet_sent_come_back(tmp_path: Path) -> None:
    with Linux("local:%s" % (tmp_path / "root")) as host:
        host.create_file("/opt/notes.txt")
        host.write_to_file("/opt/notes.txt", "kept back until the next operation")
        host.get_file("/opt/notes.txt", str(tmp_path / "notes.txt"))
    assert (tmp_path / "notes.txt").read_text() == "kept back until the next operation\n"


def temporaries(directory: Path) -> List[str]:
    return [name for name in os.listdir(str(directory)) if name.startswith(".")]


def test_a_copy_in_progress_ends_when_the_target_is_stopped(tmp_path: Path) -> None:
    """A file of 1 GiB (sparse on the target, not here) is cut off by stop(), its part-written file removed."""
    root = tmp_path / "root"
    (root / "opt").mkdir(parents=True)
    with open(str(root / "opt" / "huge.bin"), "wb") as huge:
        huge.truncate(1 << 30)
    into = tmp_path / "into"
    into.mkdir()
    failed: List[BaseException] = []
    with LocalTarget(root=str(root)) as target:
        def copy() -> None:
            try:
                target.get("/opt/huge.bin", str(into))
            except Exception as exc:  # what the thread ended with is what the test looks at
                failed.append(exc)
        thread = threading.Thread(target=copy)
        thread.start()
        while not temporaries(into) and thread.is_alive():
            thread.join(0.01)
        target.stop()
        thread.join(3)
        stopped_in_time = not thread.is_alive()
        thread.join()
    assert stopped_in_time, "the copy went on after stop()"
    assert len(failed) == 1 and isinstance(failed[0], RunStoppedError), failed
    assert os.listdir(str(into)) == []
