"""pelm run's output from real OpenSSH boards: progress bars, uploads the script imports, lock waits, signals."""

import getpass
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, List, NamedTuple

import pytest

from varnik_standin.clitools import read_until
from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import alias, needs_sshd, trust

pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")

pytestmark = needs_sshd

#: A progress bar with a pause after its first step.
BAR = ("import sys, time\nout = sys.stdout.buffer\nout.write(b'10%\\r'); out.flush()\ntime.sleep(2)\n"
       "out.write(b'50%\\r\\x1b[2K'); out.flush()\nout.write(b'done\\n')\n")


class Boards(NamedTuple):
    home: str
    #: The options of ``pelm run`` for the test's transport.
    args: List[str]


@pytest.fixture
def boards(server: SSHServer, second_server: SSHServer, home: str, transport: Any) -> Boards:
    """Two boards, "board" and "board2", in ~/.ssh/config of ``home``, over each transport in turn."""
    trust(home, server, second_server)
    alias(home, "board", server)
    alias(home, "board2", second_server)
    return Boards(home, transport.args)


def start(boards: Boards, *args: str) -> "subprocess.Popen[bytes]":
    env = {k: v for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "PYTHONUNBUFFERED")}
    env["HOME"] = boards.home
    return subprocess.Popen([sys.executable, "-m", "varnik", "run"] + boards.args + list(args), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def test_a_boards_progress_bar_comes_byte_for_byte_as_it_is_drawn(boards: Boards, tmp_path: Path) -> None:
    job = tmp_path / "bar.py"
    job.write_text(BAR)
    proc = start(boards, "-t", "board", str(job))
    first = read_until(proc, lambda seen: b"\r" in seen, timeout=60)
    shown = time.monotonic()
    rest, err = proc.communicate(timeout=60)
    assert (proc.returncode, err) == (0, b"")
    assert time.monotonic() - shown >= 1.5  # the first step came while the bar paused, with no line feed yet
    assert (first, first + rest) == (b"10%\r", b"10%\r50%\r\x1b[2Kdone\n")


def test_two_boards_bars_come_as_lines_behind_their_names(boards: Boards, tmp_path: Path) -> None:
    job = tmp_path / "bar.py"
    job.write_text(BAR)
    proc = start(boards, "-t", "board", "-t", "board2", str(job))
    firsts = read_until(proc, lambda seen: seen.count(b"\n") == 2, timeout=60)
    shown = time.monotonic()
    rest, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    assert time.monotonic() - shown >= 1.5
    assert sorted(firsts.decode().splitlines()) == ["board2: 10%", "board: 10%"]
    lines = (firsts + rest).decode().splitlines()
    for name in ("board", "board2"):
        assert [line for line in lines if line.startswith(name + ": ")] == [
            name + ": 10%", name + ": 50%", name + ": \x1b[2Kdone"]
    assert err.decode().splitlines() == ["pelm: 2 of 2 targets succeeded"]


@pytest.mark.parametrize("remote, cwd, where", [
    (None, [], "{home}/helper.py"),
    (None, ["--cwd", "/opt"], "/opt/helper.py"),
    ("/opt/helper.py", [], "/opt/helper.py"),
], ids=["login directory", "working directory", "absolute"])
def test_a_module_put_on_a_board_can_be_imported(boards: Boards, server: SSHServer, tmp_path: Path, remote: Any,
                                                 cwd: Any, where: str) -> None:
    for left in (server.opt_path("helper.py"), os.path.join(server.home, "helper.py")):
        if os.path.exists(left):  # put there by another case: the script would import that one
            os.remove(left)
    helper = tmp_path / "helper.py"
    helper.write_text("WHO = 'the helper'\n")
    job = tmp_path / "job.py"
    job.write_text("import os, helper\nprint(helper.WHO, helper.__file__, os.path.expanduser('~'))\n")
    put = str(helper) + (":" + remote if remote else "")
    proc = start(boards, "-t", "board", "--put", put, *cwd, str(job))
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    words = out.decode().split()
    assert words[:2] == ["the", "helper"] and len(words) == 4, words
    path, login = words[2:]
    assert path == where.format(home=login)


def test_a_wait_for_a_boards_lock_is_said_once_naming_its_holder(boards: Boards, server: SSHServer,
                                                                connect: Any, tmp_path: Path) -> None:
    job = tmp_path / "job.py"
    job.write_text("print('ran')\n")
    holder = connect(server)  # over paramiko: a holder of another transport
    with holder.lock():
        proc = start(boards, "--lock-timeout", "60", "-t", "board", str(job))
        time.sleep(3)
        assert proc.poll() is None
    out, err = proc.communicate(timeout=60)
    assert (proc.returncode, out) == (0, b"ran\n"), err
    lines = err.decode().splitlines()
    assert len(lines) == 1, lines
    assert lines[0].startswith("pelm: waiting for board's lock, held by process %d of %s on %s since "
                               % (os.getpid(), getpass.getuser(), socket.gethostname())), lines


@pytest.fixture
def marks() -> Any:
    """A directory that the boards' user may write in, for the marks of the scripts."""
    path = tempfile.mkdtemp(prefix="pelm-marks-")
    os.chmod(path, 0o777)
    yield Path(path)
    shutil.rmtree(path, ignore_errors=True)


#: Seconds that a line printed on a board is given to reach pelm on a loaded machine.
LINE_CROSSES = 1.0


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP], ids=["TERM", "HUP"])
def test_a_signal_gives_the_boards_records_pelms_own_status(boards: Boards, server: SSHServer,
                                                           second_server: SSHServer, tmp_path: Path,
                                                           marks: Path, signum: int) -> None:
    job = tmp_path / "job.py"
    job.write_text("import os, time\nprint('up', flush=True)\n"
                   "open(os.path.join(os.environ['MARKS'], os.environ['SSH_CONNECTION'].split()[3]), 'w').close()\n"
                   "time.sleep(30)\n")
    proc = start(boards, "--json", "--env", "MARKS=%s" % marks, "-t", "board", "-t", "board2", str(job))
    deadline = time.monotonic() + 60
    while not all((marks / str(s.port)).exists() for s in (server, second_server)):
        assert time.monotonic() < deadline and proc.poll() is None, "the scripts did not start"
        time.sleep(0.05)
    # A mark says that its script printed the line, not that the line has crossed to pelm: on a loaded
    # machine it may still be on its way (in sshd, the socket, paramiko's reader), which is nothing that
    # pelm can know of when it is stopped.  The line is given time to cross.
    time.sleep(LINE_CROSSES)
    proc.send_signal(signum)
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 128 + signum, err
    entries = [json.loads(line) for line in out.decode().splitlines()]
    assert sorted((e["name"], e["exit_status"], e["rc"], e["stdout"]) for e in entries) == [
        ("board", 128 + signum, None, ["up"]), ("board2", 128 + signum, None, ["up"])]
    line, summary = err.decode().splitlines()
    assert line == "pelm: error: %s (%s)" % ({signal.SIGTERM: "terminated", signal.SIGHUP: "hung up"}[signum],
                                             signal.Signals(signum).name)
    head, stopped = summary.split("; stopped: ")
    assert head == "pelm: 0 of 2 targets succeeded" and sorted(stopped.split(", ")) == ["board", "board2"]
