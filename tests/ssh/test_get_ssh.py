"""What comes back from a real OpenSSH board: SSHTarget.get, and pelm run --get, --check and --retries over SSH."""

import json
import os
import threading
import time
from pathlib import Path
from typing import Any, Dict, Iterator, List

import pytest

from varnik.targets.errors import RunStoppedError, TargetError
from varnik.targets.ssh.board_files import _SFTPSource
from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import alias, needs_sshd, pelm, running_server, trust

pytestmark = needs_sshd

#: Makes /opt/logs on the board: two files, a subdirectory, a link to /etc, a FIFO, a file nobody may read.
MAKES_LOGS = ("import os\n"
              "os.makedirs('/opt/logs/deep', exist_ok=True)\n"
              "open('/opt/logs/run.log', 'w').write('the run\\n')\n"
              "open('/opt/logs/empty', 'w').close()\n"
              "open('/opt/logs/deep/big.bin', 'wb').write(bytes(range(256)) * 2000)\n"
              "os.path.lexists('/opt/logs/etc') or os.symlink('/etc', '/opt/logs/etc')\n"
              "os.path.lexists('/opt/logs/pipe') or os.mkfifo('/opt/logs/pipe')\n"
              "os.path.exists('/opt/logs/secret') and os.chmod('/opt/logs/secret', 0o600)\n"
              "open('/opt/logs/secret', 'w').write('no\\n'); os.chmod('/opt/logs/secret', 0)\n")


@pytest.fixture(scope="module")
def small_server() -> Iterator[SSHServer]:
    """A board whose /opt holds 64 KiB."""
    yield from running_server("pelm-sshd-small-", opt_size="64k")


@pytest.fixture(scope="module")
def stock_server() -> Iterator[SSHServer]:
    """A board whose /opt is root's, as on a stock image."""
    yield from running_server("pelm-sshd-stock-", opt_owner="root")


@pytest.fixture
def script(tmp_path: Path) -> Any:
    """Writes a script below the test's directory: ``script(text)`` gives its path."""
    def make(text: str, name: str = "job.py") -> str:
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return str(path)
    return make


def made_logs(target: Any) -> None:
    result = target.run(["python", "-c", MAKES_LOGS])
    assert result["rc"] == 0, result


def test_a_board_directory_comes_back_without_links_fifos_or_what_cannot_be_read(server, connect, tmp_path,
                                                                                transport):
    tmp_path = tmp_path / "into"
    tmp_path.mkdir()
    target = connect(server, **transport.options)
    made_logs(target)
    items = target.get("/opt/logs", str(tmp_path))
    found: Dict[str, str] = {os.path.relpath(item.local_path, str(tmp_path)): item.kind for item in items}
    assert found == {"logs": "directory", "logs/run.log": "file", "logs/empty": "file", "logs/deep": "directory",
                     "logs/deep/big.bin": "file", "logs/etc": "skipped", "logs/pipe": "skipped",
                     "logs/secret": "failed"}
    assert (tmp_path / "logs" / "deep" / "big.bin").read_bytes() == bytes(range(256)) * 2000
    assert (tmp_path / "logs" / "run.log").read_text() == "the run\n"
    assert sorted(os.listdir(str(tmp_path / "logs"))) == ["deep", "empty", "run.log"]
    assert (tmp_path / "logs" / "empty").read_bytes() == b""
    secret = [item for item in items if item.kind == "failed"][0]
    assert "cannot read /opt/logs/secret on " in (secret.reason or "") and "ermission denied" in secret.reason


@pytest.mark.parametrize("path, status, words", [
    ("/opt/no/such/file", 66, "does not exist on"),
    ("/opt/logs/pipe", 74, "is not a regular file or a directory"),
])
def test_what_cannot_come_back_from_a_board_says_why(server, connect, tmp_path, path, status, words, transport):
    tmp_path = tmp_path / "into"
    tmp_path.mkdir()
    target = connect(server, **transport.options)
    made_logs(target)
    with pytest.raises(TargetError) as failed:
        target.get(path, str(tmp_path))
    assert failed.value.exit_status == status and words in str(failed.value)
    assert os.listdir(str(tmp_path)) == []


def test_a_copy_after_the_board_restarted_its_server_connects_again(own_server, connect, tmp_path, transport):
    target = connect(own_server, **transport.options)
    made_logs(target)
    own_server.stop()
    own_server.start()  # a fresh /opt: the file is put there again as the board's administrator would
    own_server.as_root("sh", "-c", "echo after the restart > /opt/run.log")
    items = target.get("/opt/run.log", str(tmp_path / "run.log"))
    assert [item.kind for item in items] == ["file"]
    assert (tmp_path / "run.log").read_text() == "after the restart\n"


def test_pelm_gets_each_boards_logs_into_a_directory_of_its_own(server, second_server, home, tmp_path, script,
                                                                transport):
    trust(home, server, second_server)
    alias(home, "board-1", server)
    alias(home, "board-2", second_server)
    job = script(MAKES_LOGS + "import socket, sys\nopen('/opt/logs/run.log', 'a').write(sys.argv[1] + '\\n')\n"
                 "sys.exit(4)\n")
    boards = ["board-1", "board-2"]
    done = pelm("run", "-t", boards[0], "-t", boards[1], "--json", *transport.args,
                "--get", "/opt/logs/run.log:%s" % (tmp_path / "out"), "--get", "/opt/none", job, "marked",
                home=home)
    assert done.returncode == 4, done.stderr  # the scripts' own status: the missing file does not replace it
    records = {record["name"]: record for record in map(json.loads, done.stdout.splitlines())}
    for board in boards:
        folder = tmp_path / "out" / board
        assert (folder / "run.log").read_text() == "the run\nmarked\n"
        assert [item["kind"] for item in records[board]["got"]] == ["file", "missing"]
    assert done.stderr.count("--get /opt/none: /opt/none does not exist on") == 2


@pytest.mark.parametrize("which, put, status, words", [
    ("server", "", 0, "ok: connected, lock taken and released, /opt writable ("),
    ("small_server", "/opt/big.bin", 73, "/opt on %s has "),
    ("server", "/etc/big.bin", 73, "cannot write in /etc on %s: Permission denied; the login user pelmtest "
                                   "needs write access to /etc"),
    ("stock_server", "", 74, "cannot create /opt/.pelm-lock on %s: Permission denied"),
])
def test_check_over_ssh_finds_what_the_run_would_meet(request, home, tmp_path, script, which, put, status, words,
                                                      transport):
    board: SSHServer = request.getfixturevalue(which)
    trust(home, board)
    extra: List[str] = []
    if put:
        (tmp_path / "big.bin").write_bytes(b"x" * 100000)
        extra = ["--put", "%s:%s" % (tmp_path / "big.bin", put)]
    done = pelm("run", "--check", "-t", board.url, "-i", board.client_key, *transport.args, *extra,
                script("open('/opt/ran', 'w')\n"), home=home)
    assert done.returncode == status, (done.stdout, done.stderr)
    text = words % board.url if "%s" in words else words
    assert done.stdout.startswith("%s: " % board.url) and text in done.stdout, done.stdout
    assert not os.path.exists(board.opt_path("ran")) and not os.path.exists(board.opt_path("big.bin"))
    assert not os.path.exists("/proc/%d/root/etc/big.bin" % board.process.pid)
    assert [name for name in os.listdir(board.opt_path("")) if "pelm-check" in name] == []


def test_a_board_that_comes_up_late_is_run_on_its_next_try(own_server, home, script, transport):
    trust(home, own_server)
    own_server.stop()
    later = threading.Timer(1.5, own_server.start)
    later.start()
    started = time.monotonic()
    try:
        done = pelm("run", "-t", own_server.url, "-i", own_server.client_key, *transport.args, "--retries", "3",
                    "--json",
                    script("print('up')\n"), home=home)
    finally:
        later.join()
    assert done.returncode == 0, done.stderr
    record = json.loads(done.stdout)
    assert record["stdout"] == ["up"] and record["tries"] in (2, 3), record
    assert "trying again in 1 s (try 2 of 4)" in done.stderr
    assert time.monotonic() - started < 30


#: Marks that it ran, then ends the server's process of its connection: the connection drops mid-run.
DROPS_ITS_CONNECTION = ("import os, signal, time\n"
                        "open('/opt/runs', 'a').write('ran\\n')\n"
                        "pid = os.getppid()\n"
                        "while pid > 1 and not open('/proc/%d/cmdline' % pid).read().startswith('sshd'):\n"
                        "    pid = int(open('/proc/%d/stat' % pid).read().rsplit(')', 1)[1].split()[1])\n"
                        "os.kill(pid, signal.SIGKILL)\n"
                        "time.sleep(30)\n")


def test_a_run_whose_connection_drops_after_it_started_is_not_run_again(own_server, home, script, transport):
    trust(home, own_server)
    done = pelm("run", "-t", own_server.url, "-i", own_server.client_key, *transport.args, "--retries", "3",
                "--json", script(DROPS_ITS_CONNECTION), home=home)
    record = json.loads(done.stdout)
    assert done.returncode != 0 and record["tries"] == 1, (done.stdout, done.stderr)
    assert "trying again" not in done.stderr
    assert Path(own_server.opt_path("runs")).read_text() == "ran\n"


@pytest.mark.filterwarnings("error::pytest.PytestUnhandledThreadExceptionWarning")
def test_a_copy_from_a_board_ends_when_the_target_is_stopped(server, connect, tmp_path, transport):
    target = connect(server, **transport.options)
    result = target.run(["python", "-c", "open('/opt/huge.bin', 'wb').truncate(1 << 30)"])
    assert result["rc"] == 0, result
    into = tmp_path / "into"
    into.mkdir()
    failed: List[BaseException] = []

    def copy() -> None:
        try:
            target.get("/opt/huge.bin", str(into))
        except Exception as exc:  # what the thread ended with is what the test looks at
            failed.append(exc)
    thread = threading.Thread(target=copy)
    thread.start()
    while not os.listdir(str(into)) and thread.is_alive():
        thread.join(0.01)
    stopped = time.monotonic()
    target.stop()
    thread.join(30)
    took = time.monotonic() - stopped
    assert not thread.is_alive()
    assert len(failed) == 1 and isinstance(failed[0], RunStoppedError), failed
    # Over OpenSSH's client the copy's SFTP file takes longer to end (about 1.5 s on an idle loopback board,
    # against 0.1 s over paramiko): still far sooner than the 1 GiB would take.
    assert took < (2 if transport.name == "paramiko" else 8), took
    assert os.listdir(str(into)) == []


@pytest.fixture
def slowed_writes(monkeypatch: pytest.MonkeyPatch) -> List[float]:
    """Every chunk of an SFTP copy waits ``slowed_writes[0]`` seconds before it is written: a disk here slower than
    the link."""
    pause = [0.02]
    checked = _SFTPSource.stopped

    def slow(source: _SFTPSource) -> bool:
        time.sleep(pause[0])
        return checked(source)
    monkeypatch.setattr(_SFTPSource, "stopped", slow)
    return pause


def peak_rss(reset: bool = False) -> int:
    """This process's peak resident size in bytes since the last reset (Linux); ``reset`` starts it again."""
    if reset:
        try:
            with open("/proc/self/clear_refs", "w") as refs:
                refs.write("5")
        except OSError as exc:
            pytest.skip("the peak resident size cannot be reset here: %s" % exc)
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmHWM:"))


def test_a_large_file_from_a_board_is_copied_in_bounded_memory(server, connect, tmp_path, slowed_writes):
    target = connect(server)
    size = 256 << 20
    result = target.run(["python", "-c", "f = open('/opt/sparse.bin', 'wb'); f.truncate(%d); f.seek(%d); "
                         "f.write(b'end')" % (size - 3, size - 3)])
    assert result["rc"] == 0, result
    peak_rss(reset=True)
    held = peak_rss()
    items = target.get("/opt/sparse.bin", str(tmp_path / "sparse.bin"))
    grew = peak_rss() - held
    assert [(item.kind, item.size) for item in items] == [("file", size)]
    with open(str(tmp_path / "sparse.bin"), "rb") as copied:
        assert os.fstat(copied.fileno()).st_size == size
        copied.seek(size - 4)
        assert copied.read() == b"\0end"
    assert grew < 40 << 20, "%d MiB more held while copying" % (grew >> 20)


@pytest.mark.parametrize("change, kept", [
    ("shrinks", 20 << 20),  # what it held up to its new end
    ("grows", 32 << 20),  # what the size said when it was opened
])
def test_a_board_file_that_changes_while_it_is_copied(server, connect, tmp_path, monkeypatch, change, kept):
    target = connect(server)
    data = os.urandom(1 << 20) * 32
    with open(server.opt_path("changing.bin"), "wb") as board_file:
        board_file.write(data)
    checked = _SFTPSource.stopped
    calls = [0]

    def changed_after_the_first_chunk(source: _SFTPSource) -> bool:
        calls[0] += 1
        if calls[0] == 2:  # the first chunk was read: the copy is under way
            with open(server.opt_path("changing.bin"), "r+b") as board_file:
                if change == "shrinks":
                    board_file.truncate(20 << 20)
                else:
                    board_file.seek(0, os.SEEK_END)
                    board_file.write(b"more" * 1000)
        return checked(source)
    monkeypatch.setattr(_SFTPSource, "stopped", changed_after_the_first_chunk)
    items = target.get("/opt/changing.bin", str(tmp_path / "copy.bin"))
    assert [(item.kind, item.size) for item in items] == [("file", kept)]
    assert (tmp_path / "copy.bin").read_bytes() == data[:kept]
