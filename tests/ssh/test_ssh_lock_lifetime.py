"""A board's lock lives as long as the run does on the board: controllers killed, suspended or in another
PID namespace, a board that freezes, waiters in numbers, and junk at the record's place, on a real OpenSSH server.

Each test runs scripts that note on the board when they start and end, and
checks that no two of them ran beside each other.
"""

import contextlib
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from varnik.targets.errors import TargetBusyError, TargetError
from varnik.targets.lock import Holder
from varnik.targets.ssh import lock as board_lock
from varnik.targets.ssh.lock import RECORD_PATH
from varnik_standin.intervals import JUNK, assert_apart, noted, script, wait_for
from varnik_standin.openssh_server import SSHServer, _descendants, system_python
from varnik_standin.ssh_helpers import alias, needs_sshd, trust

pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")

pytestmark = needs_sshd

NOTES = "/opt/notes"
INTERVAL, COUNT = 1, 3


@pytest.fixture
def board(server, home):
    """The shared server as "board" (keep-alives every second, three may go unanswered), with no notes."""
    trust(home, server)
    alias(home, "board", server, "ServerAliveInterval %d" % INTERVAL, "ServerAliveCountMax %d" % COUNT)
    clear(server)
    yield server
    clear(server)


def clear(server):
    notes = server.opt_path("notes")
    shutil.rmtree(notes, ignore_errors=True)
    os.mkdir(notes)
    os.chown(notes, server.uid, -1)
    record = server.opt_path(os.path.basename(RECORD_PATH))
    if os.path.lexists(record):
        os.unlink(record)


def interruptible():
    """In the child: SIGINT as a terminal delivers it, also when the tests run from a background job (ignored)."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start(home, tmp_path, name, seconds, *options, prefix=()):
    job = tmp_path / (name + ".py")
    job.write_text(script(NOTES, name, seconds))
    env = {k: v for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "PYTHONUNBUFFERED")}
    env["HOME"] = home
    return subprocess.Popen(list(prefix) + [sys.executable, "-m", "varnik", "run", "--target", "board"]
                            + list(options) + [str(job)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, preexec_fn=interruptible)


def said_on_stderr(proc, what, timeout=30):
    """What ``proc`` writes on its standard error until ``what`` is in it, read from the pipe as it comes."""
    fd = proc.stderr.fileno()
    seen = b""
    deadline = time.monotonic() + timeout
    while what not in seen:
        left = deadline - time.monotonic()
        assert left > 0, "only %r came in %g s" % (seen, timeout)
        if select.select([fd], [], [], left)[0]:
            chunk = os.read(fd, 65536)
            assert chunk, "pelm ended its standard error after %r" % seen
            seen += chunk
    return seen.decode()


def notes_of(server):
    return server.opt_path("notes")


@pytest.mark.paramiko_transport
def test_a_killed_controller_keeps_the_board_locked_until_its_script_ends(board, home, tmp_path):
    first = start(home, tmp_path, "a", 2)
    wait_for(os.path.join(notes_of(board), "a.start"))
    first.kill()  # kill -9: a CI runner's job cancelled
    first.wait()
    second = start(home, tmp_path, "b", 0.1)
    out, err = second.communicate(timeout=60)
    assert second.returncode == 0, err
    assert assert_apart(notes_of(board)) == ["a", "b"]


@pytest.mark.paramiko_transport
def test_a_suspended_controller_keeps_the_board_and_goes_on_when_it_resumes(board, home, tmp_path):
    # Suspended for longer than the keep-alive limit (3 s): its silence is not the board's.
    first = start(home, tmp_path, "a", 2)
    wait_for(os.path.join(notes_of(board), "a.start"))
    os.kill(first.pid, signal.SIGSTOP)
    try:
        busy = start(home, tmp_path, "b", 0.1, "--lock-timeout", "5")
        out, err = busy.communicate(timeout=60)
    finally:
        os.kill(first.pid, signal.SIGCONT)
    assert busy.returncode == 75, err
    assert "is busy" in err and "process %d " % first.pid in err
    out, err = first.communicate(timeout=60)
    assert first.returncode == 0, err
    assert assert_apart(notes_of(board)) == ["a"]


@pytest.mark.paramiko_transport
@pytest.mark.skipif(shutil.which("unshare") is None, reason="needs unshare(1)")
def test_a_controller_in_another_pid_namespace_keeps_the_board(board, home, tmp_path):
    first = start(home, tmp_path, "a", 1.5, prefix=["unshare", "--pid", "--fork", "--mount-proc"])
    wait_for(os.path.join(notes_of(board), "a.start"))
    second = start(home, tmp_path, "b", 0.1)
    assert second.wait(timeout=60) == 0 and first.wait(timeout=60) == 0
    assert assert_apart(notes_of(board)) == ["a", "b"]


@pytest.mark.paramiko_transport
def test_three_waiters_at_once_run_one_after_another(board, home, tmp_path):
    first = start(home, tmp_path, "a", 3)  # runs on while they start
    wait_for(os.path.join(notes_of(board), "a.start"))
    first.kill()
    first.wait()  # reaped, as a CI runner reaps its job
    waiters = [start(home, tmp_path, name, 0.3) for name in ("b", "c", "d")]
    results = [waiter.communicate(timeout=60) for waiter in waiters]
    assert [waiter.returncode for waiter in waiters] == [0, 0, 0], results
    order = assert_apart(notes_of(board))
    assert order[0] == "a" and sorted(order) == ["a", "b", "c", "d"]
    assert all(end < float("inf") for _, end, _ in noted(notes_of(board)))


@contextlib.contextmanager
def frozen(server):
    """The server and everything it runs stopped (SIGSTOP) for the length of the block."""
    pids = [server.process.pid] + _descendants(server.process.pid)
    for pid in pids:
        os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)


@pytest.mark.paramiko_transport
@pytest.mark.parametrize("lock_timeout", [2, 30])
def test_a_waiter_on_a_board_that_freezes_ends_within_its_lock_timeout_and_the_keepalive_limit(
        own_server, home, tmp_path, lock_timeout):
    trust(home, own_server)
    alias(home, "board", own_server, "ServerAliveInterval %d" % INTERVAL, "ServerAliveCountMax %d" % COUNT)
    clear(own_server)
    first = start(home, tmp_path, "a", 30)
    try:
        wait_for(os.path.join(notes_of(own_server), "a.start"))
        waiter = start(home, tmp_path, "b", 0.1, "--lock-timeout", str(lock_timeout))
        # Frozen only once it waits for the lock: before, its login would be what the freeze stops.
        said = said_on_stderr(waiter, b"waiting for")
        with frozen(own_server):
            started = time.monotonic()
            out, err = waiter.communicate(timeout=60)
            took = time.monotonic() - started
    finally:
        first.kill()
        first.wait()
    assert waiter.returncode in (74, 75), said + err
    assert took < min(lock_timeout, INTERVAL * (COUNT + 1)) + 3
    assert noted(notes_of(own_server))[-1][2] == "a"


def hold_with_record(server, connect, data):
    """Hold the board's lock from this process, with ``data`` in place of its record."""
    target = connect(server)
    hold = target.lock()
    hold.__enter__()
    path = server.opt_path(os.path.basename(RECORD_PATH))
    os.unlink(path)
    if data is None:
        os.mkfifo(path)
    else:
        with open(path, "wb") as record:
            record.write(data)
    os.chown(path, server.uid, -1)
    return hold


@pytest.mark.paramiko_transport
@pytest.mark.parametrize("junk", ["a FIFO"] + sorted(JUNK))
def test_junk_at_the_records_place_is_a_busy_error_naming_an_unknown_holder(board, connect, home, tmp_path,
                                                                            junk):
    hold = hold_with_record(board, connect, None if junk == "a FIFO" else JUNK[junk])
    try:
        started = time.monotonic()
        busy = start(home, tmp_path, "b", 0.1, "--lock-timeout", "1")
        out, err = busy.communicate(timeout=60)
        took = time.monotonic() - started
    finally:
        hold.__exit__(None, None, None)
    assert busy.returncode == 75, err
    [line] = err.splitlines()
    assert "is held by an unknown holder" in line and took < 10
    assert noted(notes_of(board)) == []


@pytest.mark.paramiko_transport
def test_a_fifo_left_at_the_records_place_is_replaced_by_the_next_holder(board, home, tmp_path):
    path = board.opt_path(os.path.basename(RECORD_PATH))
    os.mkfifo(path)
    os.chown(path, board.uid, -1)
    done = start(home, tmp_path, "a", 0.1, "--lock-timeout", "1")
    out, err = done.communicate(timeout=30)
    assert done.returncode == 0, err
    assert not os.path.lexists(path)  # replaced by the record, removed at the release


@pytest.mark.paramiko_transport
def test_a_record_with_escape_sequences_is_shown_escaped(board, connect, home, tmp_path):
    holder = Holder("lab\x1b[2J\x1b]0;owned\x07pc", 5, "u\nser", 1.5, "\u202etoken")
    hold = hold_with_record(board, connect, holder.to_bytes())
    try:
        busy = start(home, tmp_path, "b", 0.1, "--lock-timeout", "0")
        out, err = busy.communicate(timeout=60)
    finally:
        hold.__exit__(None, None, None)
    assert busy.returncode == 75
    [line] = err.splitlines()
    assert "process 5 of u\\012ser on lab\\033[2J\\033]0;owned\\007pc since 1970-01-01 00:00:01 UTC" in line
    assert "(run \\342\\200\\256token)" in line and all(char.isprintable() for char in line)


@pytest.fixture
def bare_board():
    """A board whose login shell finds only "python" and what ``tools`` names (no python3, no flock)."""
    made = []

    def make(*tools):
        workdir = tempfile.mkdtemp(prefix="pelm-sshd-bare-")  # a place the board's user can read
        server = SSHServer(workdir)
        bindir = os.path.join(workdir, "bin")
        for tool in tools:
            found = system_python() if tool == "python3" else shutil.which(tool)  # one any user may run
            os.symlink(found, os.path.join(bindir, tool))
        server.path = bindir
        server._write_config()
        with open(os.path.join(server.home, ".bashrc"), "w") as bashrc:
            bashrc.write("export PATH=%s\n" % bindir)
        server.start()
        made.append(server)
        return server
    yield make
    for server in made:
        server.stop()
        shutil.rmtree(server.workdir, ignore_errors=True)


@pytest.mark.paramiko_transport
@pytest.mark.parametrize("tools", [("flock", "head", "od", "tr", "mv", "rm"), ("python3",)],
                         ids=["flock(1) alone", "python3 alone"])
def test_a_board_with_one_of_python3_and_flock_holds_its_lock_with_it(bare_board, home, tmp_path, tools):
    board = bare_board(*tools)
    trust(home, board)
    alias(home, "board", board)
    clear(board)
    # Long enough for the next pelm to start and log in while it still runs,
    # on a machine as loaded as CI's two cores (1.5 s was not, twice).
    first = start(home, tmp_path, "a", 5)
    wait_for(os.path.join(notes_of(board), "a.start"))
    first.kill()
    busy = start(home, tmp_path, "b", 0.1, "--lock-timeout", "0")
    out, err = busy.communicate(timeout=30)
    assert busy.returncode == 75 and "its script is still running" in err, err
    second = start(home, tmp_path, "c", 0.1)
    out, err = second.communicate(timeout=30)
    assert second.returncode == 0, err
    assert assert_apart(notes_of(board)) == ["a", "c"]
    lock = board.opt_path(".pelm-lock")
    os.unlink(lock)
    os.mkfifo(lock)  # what a script may put there: never a hang
    os.chown(lock, board.uid, -1)
    fifo = start(home, tmp_path, "d", 0.1, "--lock-timeout", "1")
    out, err = fifo.communicate(timeout=30)
    if tools == ("python3",):
        assert fifo.returncode == 0, err  # replaced, the file locked checked to be the one at the path
    else:
        assert fifo.returncode == 74 and "not a regular file: remove it (/opt/.pelm-lock)" in err, err


@pytest.mark.paramiko_transport
def test_a_board_without_python3_and_flock_is_a_clear_error(bare_board, home, tmp_path):
    board = bare_board()
    trust(home, board)
    alias(home, "board", board)
    clear(board)
    done = start(home, tmp_path, "a", 0.1)
    out, err = done.communicate(timeout=30)
    assert done.returncode == 74
    [line] = err.splitlines()
    assert "neither python3 nor flock(1)" in line
    assert noted(notes_of(board)) == []


@pytest.mark.paramiko_transport
def test_an_interrupt_ends_a_wait_for_the_board_at_once(board, connect, home, tmp_path):
    hold = connect(board).lock()
    hold.__enter__()
    try:
        waiter = start(home, tmp_path, "b", 0.1, "--lock-timeout", "60")
        time.sleep(2)  # waiting by now
        os.kill(waiter.pid, signal.SIGINT)
        started = time.monotonic()
        out, err = waiter.communicate(timeout=30)
        took = time.monotonic() - started
    finally:
        hold.__exit__(None, None, None)
    assert waiter.returncode == 130 and took < 3, err
    assert noted(notes_of(board)) == []


#: A startup file that prints what a holder says and reads standard input for a second, as fish and
#: bash (sourced for a command of sshd's) read it; dash reads none for a command.
STARTUP = ("echo pelm-lock held flock; echo pelm-lock busy -; echo pelm-lock ready; "
           "timeout 1 cat > ~/startup-read; echo pelm-lock error - - hijacked\n")
STARTUP_FILES = {"/usr/bin/fish": ".config/fish/config.fish", "/bin/bash": ".bashrc"}


@pytest.mark.parametrize("shell", ["/usr/bin/fish", "/bin/dash", "/bin/bash"])
def test_the_holder_starts_the_same_under_every_login_shell(shell, connect):
    # The login shell is given one fixed line, read the same by every shell, and the holder's start does not
    # depend on the channel's input: a startup file that prints lines like the holder's, or reads standard
    # input, neither stops nor steers it.
    if not os.path.exists(shell):
        pytest.skip("no %s here" % shell)
    workdir = tempfile.mkdtemp(prefix="pelm-sshd-shell-")
    server = SSHServer(workdir, shell=shell)
    startup = STARTUP_FILES.get(shell)
    if startup is not None:
        path = os.path.join(server.home, startup)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "a") as rc:  # after what the server's own .bashrc sets
            rc.write(STARTUP)
        for made in (os.path.dirname(path), path):
            os.chown(made, server.uid, -1)
    server.start()
    try:
        first, second = connect(server), connect(server)
        with first.lock(timeout=5):
            with open(server.opt_path(os.path.basename(RECORD_PATH)), "rb") as record:
                assert Holder.from_bytes(record.read()).pid == os.getpid()
            with pytest.raises(TargetBusyError) as busy:
                with second.lock(timeout=0.5):
                    pass
            assert "process %d " % os.getpid() in str(busy.value)
        with second.lock(timeout=0):
            pass
        if startup is not None:
            with open(os.path.join(server.home, "startup-read"), "rb") as read:  # the startup file ran
                assert read.read() == b""  # and found nothing to read: nothing comes before the holder speaks
    finally:
        server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def test_a_startup_file_that_waits_for_input_fails_the_lock_in_bounded_time_saying_why(connect, monkeypatch):
    # The holder sends nothing before it has started, so a startup file that waits for a line waits for good:
    # taking the lock gives up after the connect timeout (here shortened) and names the likely cause.
    if not os.path.exists("/usr/bin/fish"):
        pytest.skip("no fish here")
    monkeypatch.setattr(board_lock, "_BOOT_WAIT", 1.0)
    workdir = tempfile.mkdtemp(prefix="pelm-sshd-shell-")
    server = SSHServer(workdir, shell="/usr/bin/fish")
    config = os.path.join(server.home, ".config", "fish")
    os.makedirs(config)
    with open(os.path.join(config, "config.fish"), "w") as rc:
        rc.write("read -l answer\n")
    server.start()
    try:
        target = connect(server, connect_timeout=2)
        started = time.monotonic()
        with pytest.raises(TargetError) as failed:
            with target.lock(timeout=5):
                pytest.fail("a lock without a holder")
        assert time.monotonic() - started < 8
        assert failed.value.exit_status == 74
        assert "did not start within 2 s" in str(failed.value) and "startup file" in str(failed.value)
    finally:
        server.stop()
        shutil.rmtree(workdir, ignore_errors=True)
