"""The lock of an SSH target: a directory on the board, made over SFTP, against a real OpenSSH server."""

import json
import logging
import os
import socket
import subprocess
import sys
import threading
import time

import paramiko
import pytest

from ssh_helpers import needs_sshd, trust
from varnik.host.linux.linux import Linux
from varnik.targets import lock as lock_module
from varnik.targets.errors import TargetBusyError
from varnik.targets.lock import Holder
from varnik.targets.ssh import LOCK_PATH

pytestmark = needs_sshd

SCRIPT = "/opt/custom_raspi_cmd.py"


def lock_dir(server):
    return server.opt_path(os.path.basename(LOCK_PATH))


def recorded(server):
    """The holder that the lock records (read again while a refresh is rewriting the record)."""
    for _ in range(100):
        with open(os.path.join(lock_dir(server), "holder"), "rb") as holder:
            found = Holder.from_bytes(holder.read())
        if found is not None:
            return found
        time.sleep(0.001)
    raise AssertionError("the lock holds no readable record")


def plant(server, holder):
    """A lock left on the board by ``holder``, as its process would have made it."""
    os.mkdir(lock_dir(server))
    with open(os.path.join(lock_dir(server), "holder"), "wb") as record:
        record.write(holder.to_bytes())
    for path in (lock_dir(server), os.path.join(lock_dir(server), "holder")):
        os.chown(path, server.uid, -1)


@pytest.fixture
def no_lock(server):
    """No lock on the shared server before or after the test."""
    def clear():
        path = lock_dir(server)
        for name in (os.listdir(path) if os.path.isdir(path) else []):
            os.unlink(os.path.join(path, name))
        if os.path.isdir(path):
            os.rmdir(path)
    clear()
    yield
    clear()


def test_a_second_holder_waits_then_fails_naming_the_first(server, connect, no_lock):
    first, second = connect(server), connect(server)
    with first.lock():
        holder = recorded(server)
        assert (holder.pid, holder.machine) == (os.getpid(), socket.gethostname())
        with pytest.raises(TargetBusyError) as busy:
            with second.lock(timeout=0):
                pytest.fail("two holders at once")
        assert busy.value.exit_status == 75
        assert "process %d" % os.getpid() in str(busy.value) and LOCK_PATH in str(busy.value)
        started = time.monotonic()
        with pytest.raises(TargetBusyError):
            with second.lock(timeout=0.5):
                pass
        assert 0.5 <= time.monotonic() - started < 2
        with first.lock():  # the same target again: nested, not a second holder
            pass
        assert os.path.isdir(lock_dir(server))
    assert not os.path.exists(lock_dir(server))
    with second.lock(timeout=0):
        assert recorded(server).token != holder.token


def test_a_waiter_gets_the_lock_once_it_is_released(server, connect, no_lock):
    first, second = connect(server), connect(server)
    taken = threading.Event()

    def hold_briefly():
        with first.lock():
            taken.set()
            time.sleep(0.5)
    holder = threading.Thread(target=hold_briefly)
    holder.start()
    try:
        assert taken.wait(10)
        started = time.monotonic()
        with second.lock(timeout=10):
            assert time.monotonic() - started >= 0.3
            assert recorded(server).pid == os.getpid()
    finally:
        holder.join()


def test_a_lock_released_between_the_mkdir_and_the_look_is_taken(server, connect, no_lock, monkeypatch):
    # The mkdir fails on the holder's lock; the holder releases it before the
    # waiter looks: the waiter makes it again, and fails on nothing else.
    real_mkdir = paramiko.SFTPClient.mkdir
    failures = [OSError("Failure")]

    def mkdir(sftp, path, mode=0o777):
        if failures:
            raise failures.pop()
        return real_mkdir(sftp, path, mode)
    monkeypatch.setattr(paramiko.SFTPClient, "mkdir", mkdir)
    with connect(server).lock(timeout=0):
        assert recorded(server).pid == os.getpid()


@pytest.mark.parametrize("gone", ["ended here", "stopped refreshing elsewhere"])
def test_a_lock_whose_holder_is_gone_is_taken_over_with_a_warning(server, connect, no_lock, monkeypatch, caplog,
                                                                    gone):
    if gone == "ended here":
        ended = subprocess.Popen([sys.executable, "-c", ""])
        ended.wait()
        stale = Holder(socket.gethostname(), ended.pid, "someone", time.time() - 5, "stale-token")
    else:
        monkeypatch.setattr(lock_module, "STALE_AFTER", 0.5)
        stale = Holder("another-machine", 1, "someone", time.time(), "stale-token", beat=7)
    plant(server, stale)
    caplog.set_level(logging.WARNING, logger="varnik.targets.lock")
    target = connect(server)
    started = time.monotonic()
    with target.lock(timeout=10):
        assert recorded(server).pid == os.getpid()
    assert time.monotonic() - started < 5
    assert "took over the lock" in caplog.text and "someone" in caplog.text
    assert not os.path.exists(lock_dir(server))
    leftovers = [name for name in os.listdir(server.opt_path("")) if name.startswith(".pelm.lock")]
    assert leftovers == []


def test_a_live_holder_that_keeps_refreshing_is_not_taken_over(server, connect, no_lock, monkeypatch):
    monkeypatch.setattr(lock_module, "REFRESH_INTERVAL", 0.05)
    monkeypatch.setattr(lock_module, "STALE_AFTER", 0.5)
    first, second = connect(server), connect(server)
    with first.lock():
        with pytest.raises(TargetBusyError):
            with second.lock(timeout=1.5):
                pass
        assert recorded(server).beat > 0


def test_refreshing_goes_on_beside_the_runs_file_operations(server, connect, no_lock, monkeypatch, tmp_path):
    # A refresh every few milliseconds, from the lock's thread, while this
    # thread writes, uploads and runs over the same connection.
    monkeypatch.setattr(lock_module, "REFRESH_INTERVAL", 0.002)
    target = connect(server)
    upload = tmp_path / "upload.bin"
    payload = os.urandom(256 * 1024)
    upload.write_bytes(payload)
    failures = []

    def work():
        try:
            with Linux(target) as host, target.lock():
                for round_ in range(15):
                    host.delete_file(SCRIPT)
                    host.create_file(SCRIPT)
                    for i in range(500):
                        host.write_to_file(SCRIPT, "x = %d  # %s" % (i, "padding" * 4))
                    host.write_to_file(SCRIPT, "print(x + %d)" % round_)
                    assert host.run({"command": ["python", SCRIPT]})["stdout"] == "%d\n" % (499 + round_)
                    target.put_file(str(upload), "/opt/upload.bin")
                assert recorded(server).beat > 10
        except BaseException as exc:
            failures.append(exc)

    worker = threading.Thread(target=work, daemon=True)
    worker.start()
    worker.join(60)
    assert not worker.is_alive(), "the run hung beside the lock's refresher"
    if failures:
        raise failures[0]
    with open(server.opt_path("upload.bin"), "rb") as uploaded:
        assert uploaded.read() == payload
    assert not os.path.exists(lock_dir(server))


CLIENT = r"""
import json, sys
from varnik.host.linux.linux import Linux
from varnik.targets.ssh import SSHTarget

url, key, known_hosts, marker, rounds = sys.argv[1:]
target = SSHTarget.from_text(url, identity=key, known_hosts=known_hosts, allow_agent=False, look_for_keys=False)
target.connect()
print("ready", flush=True)
sys.stdin.readline()
outputs = []
with Linux(target) as host:
    for i in range(int(rounds)):
        with target.lock(timeout=60):
            host.delete_file("/opt/custom_raspi_cmd.py")
            host.create_file("/opt/custom_raspi_cmd.py")
            host.write_to_file("/opt/custom_raspi_cmd.py", "print(%r)" % ("%s %d" % (marker, i)))
            outputs.append(host.run({"command": ["python", "/opt/custom_raspi_cmd.py"]})["stdout"])
print(json.dumps(outputs), flush=True)
"""


def test_ten_pairs_of_runs_from_two_processes_each_get_their_own_output(server, home, no_lock, tmp_path):
    known_hosts = trust(home, server)
    client = tmp_path / "client.py"
    client.write_text(CLIENT)
    rounds = 10
    clients = [subprocess.Popen([sys.executable, str(client), server.url, server.client_key, known_hosts, marker,
                                 str(rounds)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                universal_newlines=True, env=dict(os.environ, HOME=home))
               for marker in ("first", "second")]
    try:
        for process in clients:
            assert process.stdout.readline() == "ready\n"
        for process in clients:  # both start their rounds at once
            process.stdin.write("go\n")
            process.stdin.flush()
        results = [process.communicate(timeout=120)[0] for process in clients]
    finally:
        for process in clients:
            process.kill()
    for marker, out in zip(("first", "second"), results):
        assert json.loads(out) == ["%s %d\n" % (marker, i) for i in range(rounds)]
    assert not os.path.exists(lock_dir(server))
