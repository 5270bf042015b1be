"""Uploads to a local root: every write checked, put in place by a rename, never written through what is there."""

import os
import re
import stat
import subprocess
import sys
import threading
from pathlib import Path
from typing import Any, Callable, Iterator, List

import pytest

from varnik.host.linux.linux import Linux
from varnik.targets.errors import TargetError
from varnik.targets.local import LocalTarget
from varnik_standin.clitools import pelm

SCRIPT = "/opt/custom_raspi_cmd.py"
#: A script of about 230 kB whose last line says it ran to its end.
BIG = ["x_%05d = %r" % (i, "p" * 30) for i in range(5000)] + ["raise SystemExit(3)"]
SMALL = ["import sys", "raise SystemExit(3)"]


def within(seconds: float, action: Callable[[], Any]) -> Any:
    """``action()``'s result, failing the test (not hanging it) if it takes longer than ``seconds``."""
    outcome = {}

    def call() -> None:
        try:
            outcome["result"] = action()
        except BaseException as exc:  # handed to the test's thread
            outcome["error"] = exc
    worker = threading.Thread(target=call, daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), "still waiting after %g s" % seconds
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("result")


def run_script(target: LocalTarget, lines: List[str]) -> Any:
    """What the Pelm host does for a script: delete, create, its lines, run."""
    with Linux(target) as host:
        host.delete_file(SCRIPT)
        host.create_file(SCRIPT)
        for line in lines:
            host.write_to_file(SCRIPT, line)
        return host.run({"command": ["python", SCRIPT], "checkrc": 0})


def _fifo(path: Path, _outside: Path) -> None:
    os.mkfifo(str(path))


def _hard_link(path: Path, outside: Path) -> None:
    os.link(str(outside), str(path))


@pytest.mark.parametrize("leave", [_fifo, _hard_link])
@pytest.mark.parametrize("upload", ["put_file", "create_file and lines"])
def test_an_upload_replaces_what_is_at_its_path(root: Path, outside: Path, tmp_path: Path, leave: Any,
                                                upload: str) -> None:
    (root / "opt").mkdir()
    victim = outside / "victim"
    leave(root / "opt" / "data.csv", victim)
    local = tmp_path / "data.csv"
    local.write_bytes(b"a,b\n1,2\n")
    target = LocalTarget(root=str(root))

    def do() -> None:
        if upload == "put_file":
            target.put_file(str(local), "/opt/data.csv")
        else:
            target.create_file("/opt/data.csv")
            target.write_to_file("/opt/data.csv", "a,b")
            target.write_to_file("/opt/data.csv", "1,2")
        target.close()
    within(10, do)
    placed = root / "opt" / "data.csv"
    assert stat.S_ISREG(placed.lstat().st_mode) and placed.read_bytes() == b"a,b\n1,2\n"
    assert victim.read_text() == "keep\n"
    assert sorted(os.listdir(str(root / "opt"))) == ["data.csv"]  # no temporary file left


@pytest.mark.parametrize("make, kind", [
    (lambda path: os.mkdir(path), "a directory"),
    (lambda path: os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3)), "a device"),
])
def test_an_upload_path_that_is_a_directory_or_a_device_is_an_error_naming_it(root: Path, tmp_path: Path,
                                                                              make: Any, kind: str) -> None:
    if kind == "a device" and os.geteuid() != 0:
        pytest.skip("making a device needs root")
    (root / "opt").mkdir()
    make(str(root / "opt" / "data.csv"))
    local = tmp_path / "data.csv"
    local.write_bytes(b"data\n")
    with pytest.raises(TargetError) as failed:
        LocalTarget(root=str(root)).put_file(str(local), "/opt/data.csv")
    assert failed.value.exit_status == 74
    assert "/opt/data.csv" in str(failed.value) and "it is %s" % kind in str(failed.value)


def test_lines_for_a_fifo_fail_at_once_naming_it(root: Path) -> None:
    (root / "opt").mkdir()
    os.mkfifo(str(root / "opt" / "log.txt"))
    target = LocalTarget(root=str(root))
    target.write_to_file("/opt/log.txt", "one line")  # added to what is there: no create_file before
    with pytest.raises(TargetError, match=r"/opt/log\.txt .*it is a FIFO"):
        within(10, target.close)


# -- a root on a file system that is nearly full -------------------------------------


@pytest.fixture
def small_root(tmp_path: Path) -> Iterator[Path]:
    """A root that is a tmpfs of 512 kB (mounted as root; skipped elsewhere)."""
    if os.geteuid() != 0 or not sys.platform.startswith("linux"):
        pytest.skip("mounting a tmpfs needs root on Linux")
    path = tmp_path / "small-root"
    path.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k,mode=0755", "pelm-test-root", str(path)],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if mounted.returncode != 0:
        pytest.skip("cannot mount a tmpfs: %s" % mounted.stdout.strip())
    try:
        (path / "opt").mkdir()
        yield path
    finally:
        subprocess.run(["umount", "-l", str(path)], check=True)


def fill(root: Path, leave: int) -> None:
    """Fill the file system of ``root`` until ``leave`` bytes are free."""
    space = os.statvfs(str(root))
    (root / "fill").write_bytes(b"\0" * (space.f_bavail * space.f_frsize - leave))
    assert os.statvfs(str(root)).f_bavail * space.f_frsize == leave


@pytest.mark.parametrize("lines, free", [
    (BIG, 60 * 1024),  # the script does not fit
    (SMALL, 4096),  # the lock's record takes the last page
], ids=["230 kB script, 60 kB free", "two lines, one page free"])
def test_a_script_that_does_not_fit_fails_before_it_runs(small_root: Path, lines: List[str], free: int) -> None:
    fill(small_root, free)
    target = LocalTarget(root=str(small_root), name="bench")
    with pytest.raises(TargetError) as failed:
        run_script(target, lines)
    message = str(failed.value)
    assert failed.value.exit_status == 74
    assert "cannot write %s on bench: No space left on device" % SCRIPT in message
    assert re.search(r"/opt on bench has [\d.]+ (bytes|kB) free", message), message
    # Nothing of the script is there but create_file's empty file, and no temporary file.
    assert sorted(os.listdir(str(small_root / "opt"))) == ["custom_raspi_cmd.py"]
    assert (small_root / "opt" / "custom_raspi_cmd.py").stat().st_size == 0
    (small_root / "fill").unlink()
    assert run_script(target, lines)["rc"] == 3  # with room, the same script runs to its end


def test_pelm_run_on_a_full_local_root_is_status_74(small_root: Path, script: Any, pelm_module: object) -> None:
    fill(small_root, 60 * 1024)
    done = pelm("run", "--target", "local:%s" % small_root, script("\n".join(BIG) + "\n"))
    assert (done.returncode, done.stdout) == (74, "")
    [line] = done.stderr.splitlines()
    assert line.startswith("pelm: error: ") and SCRIPT in line and "/opt on local" in line and " free" in line


def test_pelm_run_puts_a_file_in_place_of_a_fifo(root: Path, tmp_path: Path, script: Any, pelm_module: object) -> None:
    (root / "opt").mkdir()
    os.mkfifo(str(root / "opt" / "data.csv"))
    data = tmp_path / "data.csv"
    data.write_text("a,b\n")
    job = script("print(open('opt/data.csv').read(), end='')\n")  # runs in the root
    done = within(20, lambda: pelm("run", "--target", "local:%s" % root, "--timeout", "5",
                                   "--put", "%s:/opt/data.csv" % data, job))
    assert (done.returncode, done.stdout, done.stderr) == (0, "a,b\n", "")
