"""The lock of a local root lives as long as the run's programs: a controller that is killed, suspended
or in another PID namespace never lets a second run beside its script."""

import os
import shutil
import signal
import subprocess
from pathlib import Path
from typing import List

import pytest

from varnik_standin.clitools import PELM
from varnik_standin.intervals import assert_apart, noted, script, wait_for

pytestmark = pytest.mark.usefixtures("pelm_module")


def start(root: Path, job: Path, *options: str, prefix: List[str] = ()) -> "subprocess.Popen[str]":  # type: ignore[assignment]
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    return subprocess.Popen(list(prefix) + PELM + ["run", "--root", str(root)] + list(options) + [str(job)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env)


@pytest.fixture
def notes(tmp_path: Path) -> Path:
    path = tmp_path / "notes"
    path.mkdir()
    return path


def job(tmp_path: Path, notes: Path, name: str, seconds: float) -> Path:
    path = tmp_path / (name + ".py")
    path.write_text(script(str(notes), name, seconds))
    return path


def test_a_killed_controller_keeps_the_root_locked_until_its_script_ends(root: Path, tmp_path: Path,
                                                                         notes: Path) -> None:
    first = start(root, job(tmp_path, notes, "a", 2))
    wait_for(str(notes / "a.start"))
    first.kill()  # kill -9: a CI runner's job cancelled
    first.wait()
    second = start(root, job(tmp_path, notes, "b", 0.1))
    out, err = second.communicate(timeout=60)
    assert second.returncode == 0, err
    wait_for(str(notes / "a.end"))
    assert assert_apart(str(notes)) == ["a", "b"]


def test_a_suspended_controller_keeps_the_root_locked_and_goes_on_afterwards(root: Path, tmp_path: Path,
                                                                             notes: Path) -> None:
    first = start(root, job(tmp_path, notes, "a", 1.5))
    wait_for(str(notes / "a.start"))
    os.kill(first.pid, signal.SIGSTOP)
    try:
        busy = start(root, job(tmp_path, notes, "b", 0.1), "--lock-timeout", "2.5")
        out, err = busy.communicate(timeout=60)
    finally:
        os.kill(first.pid, signal.SIGCONT)
    assert busy.returncode == 75 and "is busy" in err and "process %d " % first.pid in err
    out, err = first.communicate(timeout=60)
    assert first.returncode == 0, err
    assert assert_apart(str(notes)) == ["a"]


@pytest.mark.skipif(os.geteuid() != 0 or shutil.which("unshare") is None, reason="needs root and unshare(1)")
def test_a_controller_in_another_pid_namespace_keeps_the_root_locked(root: Path, tmp_path: Path,
                                                                     notes: Path) -> None:
    # Its pid means nothing here, and the host name is the same: neither is asked.
    first = start(root, job(tmp_path, notes, "a", 1.5), prefix=["unshare", "--pid", "--fork", "--mount-proc"])
    wait_for(str(notes / "a.start"))
    second = start(root, job(tmp_path, notes, "b", 0.1))
    assert second.wait(timeout=60) == 0 and first.wait(timeout=60) == 0
    assert assert_apart(str(notes)) == ["a", "b"]


def test_three_waiters_at_once_run_one_after_another(root: Path, tmp_path: Path, notes: Path) -> None:
    first = start(root, job(tmp_path, notes, "a", 3))  # runs on while they start
    wait_for(str(notes / "a.start"))
    first.kill()
    first.wait()  # reaped, as a CI runner reaps its job
    waiters = [start(root, job(tmp_path, notes, name, 0.3)) for name in ("b", "c", "d")]
    assert [waiter.wait(timeout=60) for waiter in waiters] == [0, 0, 0]
    wait_for(str(notes / "a.end"))
    order = assert_apart(str(notes))
    assert order[0] == "a" and sorted(order) == ["a", "b", "c", "d"]
    assert all(end < float("inf") for _, end, _ in noted(str(notes)))
