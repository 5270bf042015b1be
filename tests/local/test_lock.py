"""A target's lock: one holder at a time across processes and threads, waiting, records that are only information."""

import json
import os
import socket
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path
from typing import Iterator, Optional

import pytest

from varnik.targets import lock as lock_module
from varnik.targets.errors import TargetBusyError, TargetError
from varnik.targets.local import LOCK_NAME, LocalTarget, _LockFile
from varnik.targets.lock import Holder, TargetLock
from varnik_standin.intervals import JUNK

# Holds the lock of the local root argv[1], says "held", and releases it
# when its standard input closes.
HOLDER = """\
import sys
from varnik.targets.local import _LockFile
from varnik.targets.lock import TargetLock
lock = TargetLock(_LockFile(sys.argv[1]), "the board")
with lock.hold(timeout=10):
    print("held", flush=True)
    sys.stdin.read()
"""


class OtherHolder:
    """A process of its own that holds the lock of ``root`` until :meth:`release`."""

    def __init__(self, root: Path) -> None:
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, str(root)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        assert self.proc.stdout is not None and self.proc.stdout.readline() == "held\n"

    def release(self) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.close()
        assert self.proc.wait(timeout=10) == 0


@pytest.fixture
def other(root: Path) -> Iterator[OtherHolder]:
    holder = OtherHolder(root)
    yield holder
    if holder.proc.poll() is None:
        holder.release()


def lock_of(root: Path) -> TargetLock:
    return TargetLock(_LockFile(str(root)), "the board")


def record(root: Path) -> Optional[Holder]:
    path = root / LOCK_NAME
    return Holder.from_bytes(path.read_bytes()) if path.exists() else None


def plant(root: Path, machine: str, pid: int) -> None:
    """A lock record left behind by a holder that is not there any more."""
    holder = Holder(machine, pid, "someone", time.time() - 3600, "f" * 32)
    (root / LOCK_NAME).write_bytes(holder.to_bytes())


# -- waiting -------------------------------------------------------------------------

def test_a_lock_held_by_another_process_is_given_when_it_is_released(root: Path, other: OtherHolder) -> None:
    threading.Timer(0.5, other.release).start()
    started = time.monotonic()
    with lock_of(root).hold(timeout=10):
        assert time.monotonic() - started >= 0.4
        held = record(root)
        assert held is not None and held.pid == os.getpid()
    assert record(root) is None


@pytest.mark.parametrize("timeout", [0, 0.5])
def test_a_busy_lock_fails_after_the_timeout_naming_its_holder(root: Path, other: OtherHolder,
                                                               timeout: float) -> None:
    started = time.monotonic()
    with pytest.raises(TargetBusyError) as info:
        with lock_of(root).hold(timeout=timeout):
            pass
    took = time.monotonic() - started
    assert timeout <= took < timeout + 1
    message = str(info.value)
    assert info.value.exit_status == 75
    assert "the board is busy" in message and "process %d " % other.proc.pid in message
    assert socket.gethostname() in message and str(root / LOCK_NAME) in message
    assert record(root) is not None and record(root).pid == other.proc.pid  # type: ignore[union-attr]


def test_a_negative_timeout_is_refused(root: Path) -> None:
    with pytest.raises(ValueError):
        with lock_of(root).hold(timeout=-1):
            pass


# -- records: information only -------------------------------------------------------

@pytest.mark.parametrize("contents", [None, b"not a record", b"[1, 2]", b""])
def test_a_record_without_a_live_holder_holds_nothing(root: Path, contents: Optional[bytes]) -> None:
    # What an earlier run left (or a script wrote) at the lock's place is no lock: the kernel's lock is.
    if contents is None:
        plant(root, socket.gethostname(), os.getpid())  # even one that names this very process
    else:
        (root / LOCK_NAME).write_bytes(contents)
    started = time.monotonic()
    with lock_of(root).hold(timeout=0):
        assert record(root).pid == os.getpid()  # type: ignore[union-attr]
    assert time.monotonic() - started < 1


@pytest.mark.parametrize("junk", sorted(JUNK))
def test_a_junk_record_of_a_live_holder_makes_a_busy_error_naming_an_unknown_holder(root: Path, junk: str) -> None:
    target = LocalTarget(root=str(root))
    with target.lock():
        (root / LOCK_NAME).write_bytes(JUNK[junk])
        with pytest.raises(TargetBusyError) as busy:
            with lock_of(root).hold(timeout=0):
                pass
    assert "is held by an unknown holder" in str(busy.value) and busy.value.exit_status == 75


def test_a_record_with_escape_sequences_is_shown_escaped(root: Path) -> None:
    holder = Holder("lab\x1b[2J\x1b]0;owned\x07pc", 5, "u\nser\\x", 1.5, "\u202etoken")
    with LocalTarget(root=str(root)).lock():
        (root / LOCK_NAME).write_bytes(holder.to_bytes())
        with pytest.raises(TargetBusyError) as busy:
            with lock_of(root).hold(timeout=0):
                pass
    message = str(busy.value)
    assert "on lab\\033[2J\\033]0;owned\\007pc since 1970-01-01 00:00:01 UTC" in message
    assert "of u\\012ser\\x " in message and "(run \\342\\200\\256token)" in message
    assert all(char.isprintable() for char in message)


def test_a_fifo_at_the_locks_place_is_an_error_at_once(root: Path) -> None:
    os.mkfifo(str(root / LOCK_NAME))
    started = time.monotonic()
    with pytest.raises(TargetError) as error:
        with lock_of(root).hold(timeout=5):
            pass
    assert time.monotonic() - started < 2
    assert "is not a regular file" in str(error.value) and error.value.exit_status == 74


# -- the lock lives as long as the programs of the run ----------------------------------

def test_a_program_of_the_run_keeps_the_lock_after_the_holder_let_go(root: Path, tmp_path: Path) -> None:
    # A script that left a process behind: the board is not free while it runs.
    target = LocalTarget(root=str(root))
    flag = tmp_path / "left"
    with target.lock():
        child = "import time, pathlib; pathlib.Path(%r).touch(); time.sleep(1.5)" % str(flag)
        target.run(["python", "-c", "import subprocess, sys; subprocess.Popen([sys.executable, '-c', %r], "
                    "close_fds=False)" % child])
    deadline = time.monotonic() + 10
    while not flag.exists():
        assert time.monotonic() < deadline
        time.sleep(0.01)
    with pytest.raises(TargetBusyError):
        with lock_of(root).hold(timeout=0.2):
            pass
    started = time.monotonic()
    with lock_of(root).hold(timeout=10):
        assert time.monotonic() - started > 0.3


# -- within one process --------------------------------------------------------------

def test_holds_of_one_thread_nest_and_other_threads_wait(root: Path) -> None:
    lock = lock_of(root)
    errors = []

    def other_thread() -> None:
        try:
            with lock.hold(timeout=0.2):
                pass
        except TargetBusyError as exc:
            errors.append(str(exc))

    with lock.hold(timeout=0):
        with lock.hold(timeout=0):
            assert lock.held
        assert lock.held and record(root) is not None
        thread = threading.Thread(target=other_thread)
        thread.start()
        thread.join()
    assert not lock.held and record(root) is None
    assert len(errors) == 1 and "another thread of this process" in errors[0]
    got = threading.Event()
    thread = threading.Thread(target=lambda: lock.hold(timeout=0).__enter__() and None or got.set())
    thread.start()
    thread.join()
    assert got.is_set()


def test_targets_of_one_root_share_its_lock(root: Path) -> None:
    first, second = LocalTarget(root=str(root)), LocalTarget(root=str(root / "." / ""))
    with first.lock():
        with pytest.raises(TargetBusyError):
            with second.lock(timeout=0):
                pass
    with second.lock(timeout=0):
        assert json.loads((root / LOCK_NAME).read_text())["pid"] == os.getpid()


@pytest.mark.parametrize("data", [bytes(16), b"\xff" * 16, bytes(range(16)),
                                  bytes.fromhex("9c3e71d0a85f42b6e01d7c5a3f98b2e4")],
                         ids=["zeros", "ones", "counting", "mixed"])
def test_a_holder_token_is_the_version_4_uuid_of_its_random_bytes(monkeypatch, data):
    monkeypatch.setattr(lock_module.os, "urandom", lambda count: data[:count])
    token = Holder.of_this_process().token
    assert token == uuid.UUID(bytes=data, version=4).hex
    assert (uuid.UUID(token).version, uuid.UUID(token).variant) == (4, uuid.RFC_4122)
