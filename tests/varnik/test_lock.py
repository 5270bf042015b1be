"""A target's lock: one holder at a time across processes and threads, waiting, refreshing and taking over."""

import json
import logging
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
from varnik.targets.errors import TargetBusyError
from varnik.targets.local import LOCK_NAME, LocalTarget, _LockFile
from varnik.targets.lock import Holder, TargetLock

# Holds the lock of the local root argv[1] (refreshing every argv[2] s), says
# "held", and releases it when its standard input closes.
HOLDER = """\
import sys
from varnik.targets.local import _LockFile
from varnik.targets.lock import TargetLock
lock = TargetLock(_LockFile(sys.argv[1]), "the board", refresh_interval=float(sys.argv[2]))
with lock.hold(timeout=10):
    print("held", flush=True)
    sys.stdin.read()
"""


class OtherHolder:
    """A process of its own that holds the lock of ``root`` until :meth:`release`."""

    def __init__(self, root: Path, refresh_interval: float = 5.0) -> None:
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, str(root), str(refresh_interval)],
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


def lock_of(root: Path, **kwargs: float) -> TargetLock:
    return TargetLock(_LockFile(str(root)), "the board", **kwargs)


def record(root: Path) -> Optional[Holder]:
    path = root / LOCK_NAME
    return Holder.from_bytes(path.read_bytes()) if path.exists() else None


def dead_pid() -> int:
    proc = subprocess.Popen([sys.executable, "-c", "pass"])
    proc.wait()
    return proc.pid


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


# -- holders that are gone, holders that are not ---------------------------------------

def test_a_lock_whose_process_has_ended_is_taken_over_at_once_with_a_warning(
        root: Path, caplog: pytest.LogCaptureFixture) -> None:
    pid = dead_pid()
    plant(root, socket.gethostname(), pid)
    with caplog.at_level(logging.WARNING, logger="varnik.targets.lock"):
        with lock_of(root).hold(timeout=0):
            assert record(root).pid == os.getpid()  # type: ignore[union-attr]
    assert "took over the lock of the board" in caplog.text and "process %d " % pid in caplog.text
    assert "has ended" in caplog.text


@pytest.mark.parametrize("contents", [None, b"not a record", b"[1, 2]", b""])
def test_a_lock_elsewhere_that_stops_changing_is_taken_over_after_stale_after(
        root: Path, caplog: pytest.LogCaptureFixture, contents: Optional[bytes]) -> None:
    if contents is None:
        plant(root, "a-machine-elsewhere", 1)
    else:
        (root / LOCK_NAME).write_bytes(contents)
    started = time.monotonic()
    with caplog.at_level(logging.WARNING, logger="varnik.targets.lock"):
        with lock_of(root, stale_after=0.5).hold(timeout=10):
            took = time.monotonic() - started
    assert 0.5 <= took < 3
    assert "stopped refreshing it" in caplog.text


def test_a_holder_that_refreshes_is_never_taken_over(root: Path) -> None:
    holder = OtherHolder(root, refresh_interval=0.1)
    try:
        with pytest.raises(TargetBusyError):
            with lock_of(root, stale_after=0.5).hold(timeout=2):
                pass
        now = record(root)
        assert now is not None and now.pid == holder.proc.pid and now.beat >= 5
    finally:
        holder.release()


def test_tries_that_do_not_wait_take_over_a_lock_elsewhere_once_it_has_not_changed_for_stale_after(
        root: Path, caplog: pytest.LogCaptureFixture) -> None:
    # As a pool does: one lock, tried again and again with a timeout of 0.
    plant(root, "a-machine-elsewhere", 1)
    lock = lock_of(root, stale_after=0.6)
    started = time.monotonic()
    refused = 0
    with caplog.at_level(logging.WARNING, logger="varnik.targets.lock"):
        while True:
            try:
                with lock.hold(timeout=0):
                    assert record(root).pid == os.getpid()  # type: ignore[union-attr]
                    break
            except TargetBusyError:
                refused += 1
                assert time.monotonic() - started < 5, "never taken over"
                time.sleep(0.1)
    assert 0.6 <= time.monotonic() - started and refused >= 3
    assert "stopped refreshing it" in caplog.text and "a-machine-elsewhere" in caplog.text
    assert record(root) is None  # released at the end of the block


def test_tries_that_do_not_wait_never_take_over_a_holder_that_refreshes(root: Path) -> None:
    holder = OtherHolder(root, refresh_interval=0.1)
    try:
        lock = lock_of(root, stale_after=0.5)
        deadline = time.monotonic() + 2
        while time.monotonic() < deadline:
            with pytest.raises(TargetBusyError):
                with lock.hold(timeout=0):
                    pass
            time.sleep(0.05)
        now = record(root)
        assert now is not None and now.pid == holder.proc.pid
    finally:
        holder.release()


def test_after_a_taking_the_next_holder_elsewhere_gets_its_own_stale_after(root: Path) -> None:
    lock = lock_of(root, stale_after=0.5)
    plant(root, "a-machine-elsewhere", 1)
    with pytest.raises(TargetBusyError):
        with lock.hold(timeout=0):
            pass
    time.sleep(0.6)
    with lock.hold(timeout=0):
        pass
    # A new holder elsewhere, with a record of its own: not stale until 0.5 s after it is first seen.
    holder = Holder("another-machine", 2, "someone", time.time(), "e" * 32)
    (root / LOCK_NAME).write_bytes(holder.to_bytes())
    with pytest.raises(TargetBusyError):
        with lock.hold(timeout=0):
            pass
    time.sleep(0.6)
    with lock.hold(timeout=0):
        assert record(root).pid == os.getpid()  # type: ignore[union-attr]


def test_a_holder_whose_lock_was_taken_over_stops_refreshing_and_leaves_it(
        root: Path, caplog: pytest.LogCaptureFixture) -> None:
    lock = lock_of(root, refresh_interval=0.1)
    with caplog.at_level(logging.WARNING, logger="varnik.targets.lock"):
        with lock.hold(timeout=0):
            # Another waiter judged this holder stale: it moved the lock away and made its own.
            os.rename(str(root / LOCK_NAME), str(root / "aside"))
            os.unlink(str(root / "aside"))
            plant(root, "a-machine-elsewhere", 1)
            time.sleep(0.5)
    assert record(root) == Holder("a-machine-elsewhere", 1, "someone", record(root).since,  # type: ignore[union-attr]
                                  "f" * 32)
    assert "lost the lock of the board" in caplog.text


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
