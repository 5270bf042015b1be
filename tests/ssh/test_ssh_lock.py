"""The lock of an SSH target: a kernel lock held by a process on the board, against a real OpenSSH server."""

import fcntl
import json
import logging
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest

from varnik.host.linux.linux import Linux
from varnik.targets.errors import TargetBusyError
from varnik.targets.lock import Holder, WaitWatcher, watching_waits
from varnik.targets.ssh import LOCK_PATH
from varnik.targets.ssh import lock as board_lock
from varnik.targets.ssh.lock import _SH_HOLDER, HOLDER_PROGRAM, RECORD_PATH, SCRIPT_LOCK_PATH
from varnik_standin.openssh_server import system_python
from varnik_standin.ssh_helpers import board_holders, needs_sshd, trust

pytestmark = needs_sshd

SCRIPT = "/opt/custom_raspi_cmd.py"


def record_path(server):
    return server.opt_path(os.path.basename(RECORD_PATH))


def recorded(server):
    """The holder that the record beside the lock names."""
    with open(record_path(server), "rb") as holder:
        found = Holder.from_bytes(holder.read())
    assert found is not None, "the lock holds no readable record"
    return found


@pytest.fixture
def no_lock(server):
    """No record or old lock directory on the shared server before or after the test."""
    def clear():
        for name in (os.path.basename(RECORD_PATH), ".pelm.lock"):
            path = server.opt_path(name)
            if os.path.isdir(path):
                shutil.rmtree(path)
            elif os.path.lexists(path):
                os.unlink(path)
    clear()
    yield
    clear()


def test_a_second_holder_waits_then_fails_naming_the_first(server, connect, no_lock, transport):
    first, second = connect(server, **transport.options), connect(server, **transport.options)
    with first.lock():
        holder = recorded(server)
        assert (holder.pid, holder.machine) == (os.getpid(), socket.gethostname())
        with pytest.raises(TargetBusyError) as busy:
            with second.lock(timeout=0):
                pytest.fail("two holders at once")
        assert busy.value.exit_status == 75
        assert "process %d " % os.getpid() in str(busy.value) and LOCK_PATH in str(busy.value)
        started = time.monotonic()
        with pytest.raises(TargetBusyError):
            with second.lock(timeout=0.5):
                pass
        assert 0.5 <= time.monotonic() - started < 2
        with first.lock():  # the same target again: nested, not a second holder
            pass
        assert recorded(server).token == holder.token
    # The holder removes its record as it ends; the release waits for that only while the board
    # answers and up to a limit, so the record may go a moment after it (seen once, on a loaded machine).
    gone_by = time.monotonic() + 5
    while os.path.exists(record_path(server)) and time.monotonic() < gone_by:
        time.sleep(0.05)
    assert not os.path.exists(record_path(server))
    with second.lock(timeout=0):
        assert recorded(server).token != holder.token


class StopsItsSession(WaitWatcher):
    """As a wait begins, stops the sshd of the waiting holder's session for ``pause`` seconds: a slow board."""

    def __init__(self, server, pause):
        self.server, self.pause = server, pause
        self.before = set(board_holders(server))
        self.stopped = []
        self.timers = []

    def began(self, target_name, record):
        for pid, session in board_holders(self.server).items():
            if pid not in self.before:
                os.kill(session, signal.SIGSTOP)
                self.stopped.append(session)
                timer = threading.Timer(self.pause, self.resume)
                timer.start()
                self.timers.append(timer)

    def resume(self):
        for session in self.stopped:
            os.kill(session, signal.SIGCONT)


def test_a_waiter_that_gives_up_has_ended_its_holder_before_it_goes_on(server, connect, no_lock, transport,
                                                                         tmp_path, monkeypatch):
    # The second has a connection of its own (over OpenSSH, a master of its own) for its session to stop,
    # for longer than a waiter that gives up waits for its holder to end, here.
    monkeypatch.setattr(board_lock, "_GIVE_UP_WAIT", 10.0)
    own = dict(transport.options)
    if "ssh_config" in own:
        own["ssh_config"] = str(tmp_path / "own_config")
        shutil.copy(transport.options["ssh_config"], own["ssh_config"])
    first, second, third = (connect(server, **options) for options in (transport.options, own, transport.options))
    third.connect()
    with first.lock():
        watcher = StopsItsSession(server, pause=3)
        try:
            with watching_waits(watcher), pytest.raises(TargetBusyError) as busy:
                with second.lock(timeout=0.5):
                    pytest.fail("two holders at once")
            assert watcher.stopped, "the second did not wait"
            assert "process %d " % os.getpid() in str(busy.value)
            # Its holder has ended, though the board was slow to see the run go: ...
            assert sorted(board_holders(server)) == sorted(watcher.before)
        finally:
            for timer in watcher.timers:
                timer.cancel()
            watcher.resume()
    # ... so it does not take the lock, for no one, once the first lets go of it.
    with third.lock(timeout=0):
        assert len(board_holders(server)) == 1


#: How each kind of holder is started by hand on the board (in its namespace, as the test user): its
#: command and the program it is given.
HOLDER_KINDS = {
    "python3": ([system_python(), "-S", "-E", "-c", "import sys;exec(sys.stdin.readline())"],
                lambda mark: "exec(%r)\n" % HOLDER_PROGRAM.replace("@MARK@", mark)),
    "sh": (["/bin/sh", "-s"], lambda mark: _SH_HOLDER.replace("@MARK@", mark)),
}


@pytest.mark.parametrize("kind", sorted(HOLDER_KINDS))
def test_a_holder_whose_controller_stopped_reading_leaves_no_record(server, no_lock, kind):
    # The holder waits; its controller goes (nothing reads its output any more, its input stays open,
    # as when sshd has closed one pipe and not yet the other); the lock comes free.
    command, program = HOLDER_KINDS[kind]
    mark = "pelm-lock-test"
    with open(server.opt_path(os.path.basename(LOCK_PATH)), "a") as taken:
        os.fchown(taken.fileno(), server.uid, -1)  # the board user's file, as a holder makes it
        fcntl.flock(taken, fcntl.LOCK_EX)
        holder = subprocess.Popen(
            ["nsenter", "-t", str(server.process.pid), "-m", "setpriv", "--reuid", str(server.uid),
             "--regid", "65534", "--clear-groups", "--"] + command,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
        try:
            holder.stdin.write(program(mark))
            holder.stdin.flush()
            record = Holder.of_this_process().to_bytes().decode()
            if kind == "python3":
                holder.stdin.write(json.dumps({"record": record, "wait": True}) + "\n")
            else:
                assert holder.stdout.readline().split() == [mark, "ready-sh"]
                holder.stdin.write("1\n" + record)
            holder.stdin.flush()
            assert holder.stdout.readline().split()[:2] == [mark, "busy"]
            holder.stdout.close()
            fcntl.flock(taken, fcntl.LOCK_UN)
            holder.wait(10)
        finally:
            holder.kill()
            holder.wait()
            holder.stdin.close()
    assert not os.path.exists(record_path(server))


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


@pytest.mark.parametrize("left", ["a record", "junk", "an old lock directory"])
def test_what_a_holder_left_behind_holds_nothing(server, connect, no_lock, caplog, left):
    # Only the kernel's lock counts: a record (even one naming a live process) is information.
    if left == "an old lock directory":
        os.mkdir(server.opt_path(".pelm.lock"))
        with open(server.opt_path(".pelm.lock/holder"), "wb") as old:
            old.write(Holder(socket.gethostname(), os.getpid(), "someone", time.time(), "f" * 32).to_bytes())
    else:
        data = (Holder(socket.gethostname(), os.getpid(), "someone", time.time(), "f" * 32).to_bytes()
                if left == "a record" else b"\x1b[2J junk")
        with open(record_path(server), "wb") as record:
            record.write(data)
    caplog.set_level(logging.WARNING, logger="varnik.targets")
    started = time.monotonic()
    with connect(server).lock(timeout=0):
        assert recorded(server).pid == os.getpid()
    assert time.monotonic() - started < 5
    if left == "an old lock directory":
        assert "/opt/.pelm.lock on" in caplog.text and "older pelm" in caplog.text
        assert os.path.isdir(server.opt_path(".pelm.lock"))  # junk, but not ours to remove
    else:
        assert caplog.text == ""


@pytest.mark.parametrize("left", ["a FIFO at the lock", "a FIFO at the script lock", "a link at the lock"])
def test_what_a_script_put_at_a_lock_files_place_is_replaced_never_followed(server, connect, no_lock, left):
    victim = server.opt_path("victim")
    with open(victim, "w") as out:
        out.write("keep\n")
    path = server.opt_path(os.path.basename(SCRIPT_LOCK_PATH if "script" in left else LOCK_PATH))
    if os.path.lexists(path):
        os.unlink(path)
    if left.startswith("a FIFO"):
        os.mkfifo(path)
    else:
        os.symlink("/opt/victim", path)
    os.lchown(path, server.uid, -1)
    try:
        target = connect(server)
        with target.lock(timeout=5):
            assert target.run(["python", "-c", "print('ran')"])["stdout"] == "ran\n"
        assert os.path.isfile(path) and not os.path.islink(path)
        with open(victim) as kept:
            assert kept.read() == "keep\n"
    finally:
        os.unlink(victim)


def test_the_hold_goes_on_beside_the_runs_file_operations(server, connect, no_lock, tmp_path):
    # The holder's channel stays open while this thread writes, uploads and
    # runs over the same connection, each run under the script lock.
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
                    assert recorded(server).pid == os.getpid()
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
    assert not os.path.exists(record_path(server))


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
    assert not os.path.exists(record_path(server))


LEAVE_A_CHILD = ("import subprocess, sys; subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(2)'], "
                 "close_fds=False, start_new_session=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)")


def test_a_process_that_a_script_left_running_keeps_the_board(server, connect, no_lock):
    first, second = connect(server), connect(server)
    with first.lock():
        assert first.run(["python", "-c", LEAVE_A_CHILD])["rc"] == 0
        with pytest.raises(TargetBusyError) as refused:  # its own next script does not start beside it
            first.run(["python", "-c", "print('beside')"])
        assert "/opt/.pelm-lock.script is held by another process" in str(refused.value)
    with pytest.raises(TargetBusyError) as busy:  # nor does the next run's
        with second.lock(timeout=0.5):
            pass
    assert "its script is still running" in str(busy.value)
    with second.lock(timeout=30):
        assert second.run(["python", "-c", "print('after')"])["stdout"] == "after\n"
