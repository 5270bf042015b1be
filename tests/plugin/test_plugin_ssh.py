"""The plugin on boards over SSH: real OpenSSH servers on loopback, named by aliases of ~/.ssh/config."""

import contextlib
import os
import re
import signal
import tempfile
import threading
import time
from pathlib import Path
from typing import Dict, Iterator, List

import pytest

from plugin_helpers import INTERLEAVED, RECORD_HELPER, RUN_HELPER, runs_on
from varnik.targets.ssh import SSHTarget
from varnik.targets.ssh.lock import RECORD_PATH
from varnik_standin.openssh_server import SSHServer, _descendants
from varnik_standin.ssh_helpers import alias, needs_sshd, running_server, trust

pytest_plugins = ["pytester"]
pytestmark = needs_sshd


@pytest.fixture(scope="module")
def board1() -> Iterator[SSHServer]:
    yield from running_server("pelm-plugin-1-")


@pytest.fixture(scope="module")
def board2() -> Iterator[SSHServer]:
    yield from running_server("pelm-plugin-2-")


@pytest.fixture
def ssh_lab(lab: pytest.Pytester, board1: SSHServer, board2: SSHServer) -> pytest.Pytester:
    """An inner pytester whose home (pytester's HOME) knows the boards as board1 and board2."""
    home = str(lab.path)
    os.makedirs(os.path.join(home, ".ssh"), mode=0o700, exist_ok=True)
    trust(home, board1, board2)
    alias(home, "board1", board1)
    alias(home, "board2", board2)
    for board in (board1, board2):
        if os.path.exists(os.path.join(board.home, "runs.log")):
            os.remove(os.path.join(board.home, "runs.log"))
    return lab


def sessions(server: SSHServer) -> Dict[str, bool]:
    """The client ports of the server's logins so far, each with whether its connection has ended."""
    with open(server.log_path, errors="replace") as log:
        text = log.read()
    ports = re.findall(r"^Accepted publickey for \S+ from 127\.0\.0\.1 port (\d+)", text, re.MULTILINE)
    return {port: re.search(r"^(Connection closed by|Read error from remote host|Closing connection to|"
                            r"Connection reset by|Disconnected from) .*127\.0\.0\.1 port %s\b" % port,
                            text, re.MULTILINE) is not None
            for port in ports}


@pytest.mark.paramiko_transport
def test_each_test_runs_on_each_board_over_one_connection_for_the_session(
        ssh_lab: pytest.Pytester, board1: SSHServer, board2: SSHServer) -> None:
    ssh_lab.makeconftest(INTERLEAVED)
    ssh_lab.makepyfile(RUN_HELPER + '''

def log_home(host):
    [home] = run(host, "import os\\nprint(os.path.expanduser('~'))")
    with open("homes.log", "a") as log:
        log.write("%s %s\\n" % (host.name, home))


def test_home(pelm_host):
    log_home(pelm_host)


def test_home_again(pelm_host):
    log_home(pelm_host)
''')
    before = [sessions(board) for board in (board1, board2)]
    result = ssh_lab.runpytest("-v", "--pelm-target", "board1", "--pelm-target", "board2")
    result.assert_outcomes(passed=4)
    result.stdout.fnmatch_lines(["*::test_home[[]board1[]] PASSED*", "*::test_home[[]board2[]] PASSED*",
                                 "*::test_home_again[[]board1[]] PASSED*", "*::test_home_again[[]board2[]] PASSED*"])
    homes = (ssh_lab.path / "homes.log").read_text().splitlines()
    assert sorted(homes) == ["board1 %s" % board1.home] * 2 + ["board2 %s" % board2.home] * 2
    deadline = time.monotonic() + 10  # a server logs the end of a connection a moment later
    while True:
        new = [{port: ended for port, ended in sessions(board).items() if port not in old}
               for board, old in zip((board1, board2), before)]
        assert [len(logins) for logins in new] == [1, 1], new  # one connection per board
        if all(ended for logins in new for ended in logins.values()):
            break
        assert time.monotonic() < deadline, "a connection was still open after the session: %s" % new
        time.sleep(0.05)


@pytest.mark.paramiko_transport
@pytest.mark.parametrize("workers", [2, 3])
def test_workers_of_a_pool_share_the_boards_and_never_drive_one_at_once(
        ssh_lab: pytest.Pytester, board1: SSHServer, board2: SSHServer, workers: int) -> None:
    ssh_lab.makepyfile(RECORD_HELPER + "".join('''
def test_%d(pelm_host):
    record(pelm_host)
''' % n for n in range(6)))
    result = ssh_lab.runpytest_subprocess("-n", str(workers), "--pelm-pool",
                                          "--pelm-target", "board1", "--pelm-target", "board2")
    result.assert_outcomes(passed=6, warnings=1 if workers > 2 else 0)
    seen = []
    for board in (board1, board2):
        workers_seen = runs_on(Path(board.home) / "runs.log")
        blocks = [w for n, w in enumerate(workers_seen) if n == 0 or workers_seen[n - 1] != w]
        assert len(blocks) == len(set(blocks)), workers_seen
        seen += blocks
        assert not os.path.lexists(board.opt_path(os.path.basename(RECORD_PATH))), "a board's lock was left behind"
    assert sorted(seen) == ["gw%d" % n for n in range(workers)]


@pytest.fixture(scope="module")
def stock_board() -> Iterator[SSHServer]:
    yield from running_server("pelm-plugin-stock-", opt_owner="root")


@pytest.mark.paramiko_transport
def test_a_pool_leaves_out_a_board_it_cannot_lock_and_goes_on_with_the_others(
        ssh_lab: pytest.Pytester, board1: SSHServer, stock_board: SSHServer) -> None:
    trust(str(ssh_lab.path), stock_board)
    alias(str(ssh_lab.path), "stock", stock_board)
    ssh_lab.makepyfile(RECORD_HELPER + "\ndef test_one(pelm_host):\n    record(pelm_host)\n")
    holder = SSHTarget.from_text(board1.url, identity=board1.client_key,
                                 known_hosts=os.path.join(str(ssh_lab.path), ".ssh", "known_hosts"))
    held = threading.Event()

    def hold_a_while() -> None:  # the stock board is tried again and again meanwhile (slowly on a loaded machine)
        with holder.lock():
            held.set()
            time.sleep(3)
    thread = threading.Thread(target=hold_a_while)
    thread.start()
    try:
        assert held.wait(30)
        result = ssh_lab.runpytest("--pelm-pool", "--pelm-target", "stock", "--pelm-target", "board1")
    finally:
        thread.join()
        holder.close()
    result.assert_outcomes(passed=1, warnings=1)
    result.stdout.fnmatch_lines(["*PytestWarning: pelm: stock is left out of the pool: *Permission denied*"])
    assert len(runs_on(Path(board1.home) / "runs.log")) == 1


@pytest.mark.paramiko_transport
def test_a_pool_waits_past_a_board_held_with_a_junk_record_and_uses_another(
        ssh_lab: pytest.Pytester, board1: SSHServer, board2: SSHServer) -> None:
    ssh_lab.makepyfile(RECORD_HELPER + "\ndef test_one(pelm_host):\n    record(pelm_host)\n")
    holder = SSHTarget.from_text(board1.url, identity=board1.client_key,
                                 known_hosts=os.path.join(str(ssh_lab.path), ".ssh", "known_hosts"))
    try:
        with holder.lock():
            with open(board1.opt_path(os.path.basename(RECORD_PATH)), "wb") as record:
                record.write(b'{"machine": "m", "pid": 1e999, "since": NaN, "user": "\\u001b[2J"}')
            result = ssh_lab.runpytest("--pelm-pool", "--pelm-target", "board1", "--pelm-target", "board2")
    finally:
        holder.close()
    result.assert_outcomes(passed=1)
    assert len(runs_on(Path(board2.home) / "runs.log")) == 1
    assert not os.path.exists(Path(board1.home) / "runs.log")


# -- a board that stops answering during a session ----------------------------------------------

#: Inner tests of which the second stops (SIGSTOP) the server of the target "frozen" and everything it runs.
FREEZING = RECORD_HELPER + r'''
import signal
from varnik_standin.openssh_server import _descendants


def test_0(pelm_host):
    record(pelm_host, 0)


def test_1(pelm_host):
    if pelm_host.name == "frozen":
        pid = int(os.environ["FROZEN_SERVER"])
        for each in [pid] + _descendants(pid):
            os.kill(each, signal.SIGSTOP)
    record(pelm_host, 0)
''' + "".join('''

def test_%d(pelm_host):
    record(pelm_host, 0)
''' % n for n in range(2, 7))

#: Quick keep-alives and a short connect timeout: without giving the board up, each later test would wait it out.
QUICK = '''
import pytest


@pytest.fixture(scope="session")
def pelm_target_options():
    return {"keepalive_interval": 0.3, "keepalive_count_max": 2, "connect_timeout": 2}
'''


@pytest.fixture
def frozen_board(ssh_lab: pytest.Pytester, monkeypatch: pytest.MonkeyPatch) -> Iterator[SSHServer]:
    """A server known as "frozen" that the inner tests stop; it is woken and removed afterwards."""
    for server in running_server("pelm-plugin-frozen-"):
        trust(str(ssh_lab.path), server)
        alias(str(ssh_lab.path), "frozen", server)
        assert server.process is not None
        monkeypatch.setenv("FROZEN_SERVER", str(server.process.pid))
        try:
            yield server
        finally:
            for pid in [server.process.pid] + _descendants(server.process.pid):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGCONT)


@pytest.mark.paramiko_transport
def test_a_board_that_stops_answering_is_given_up_once_and_its_other_tests_fail_at_once(
        ssh_lab: pytest.Pytester, frozen_board: SSHServer, board1: SSHServer) -> None:
    ssh_lab.makeconftest(QUICK)
    ssh_lab.makepyfile(FREEZING)
    started = time.monotonic()
    result = ssh_lab.runpytest("--pelm-target", "frozen", "--pelm-target", "board1")
    took = time.monotonic() - started
    result.assert_outcomes(passed=8, failed=1, errors=5)
    out = result.stdout.str()
    # The first failure's own words: what the connection's loss was found to be.
    reasons = re.findall(r"^E +varnik\.targets\.errors\.\w+: (connection to \S+ was lost .*)$",
                         out.split("FAILURES")[1], re.MULTILINE)
    assert reasons, out
    given_up = "pelm: frozen: %s (given up at test_1[frozen]; not tried again in this session)" % reasons[-1]
    # Counted in the errors' reports: the short summary repeats them, cut or not as the terminal is wide
    # (whole under CI=true).
    assert out.split("short test summary info")[0].count(given_up) == 5, out
    for n in range(2, 7):
        result.stdout.fnmatch_lines(["ERROR *::test_%d[[]frozen[]]*" % n])
    assert len(runs_on(Path(frozen_board.home) / "runs.log")) == 1
    assert len(runs_on(Path(board1.home) / "runs.log")) == 7
    # The keep-alives find it gone in about 0.6 s; five connect timeouts more would be 10 s.
    assert took < 8, took


@pytest.mark.paramiko_transport
def test_a_board_of_a_pool_that_stops_answering_leaves_it_and_the_worker_goes_on_on_another(
        ssh_lab: pytest.Pytester, frozen_board: SSHServer, board1: SSHServer) -> None:
    ssh_lab.makeconftest(QUICK)
    ssh_lab.makepyfile(FREEZING)
    started = time.monotonic()
    result = ssh_lab.runpytest("--pelm-pool", "--pelm-target", "frozen", "--pelm-target", "board1")
    took = time.monotonic() - started
    result.assert_outcomes(passed=6, failed=1, warnings=1)
    result.stdout.fnmatch_lines(["*_ test_1 on frozen _*"])
    result.stdout.fnmatch_lines(["*PytestWarning: pelm: frozen is left out of the pool: connection to * was lost *"])
    assert len(runs_on(Path(frozen_board.home) / "runs.log")) == 1
    assert len(runs_on(Path(board1.home) / "runs.log")) == 5
    assert took < 8, took
    assert not os.path.lexists(board1.opt_path(os.path.basename(RECORD_PATH))), "board1's lock was left behind"


@pytest.mark.paramiko_transport
def test_a_script_that_overruns_its_timeout_fails_its_test_alone_and_the_board_is_kept(
        ssh_lab: pytest.Pytester, board1: SSHServer) -> None:
    ssh_lab.makeconftest(QUICK.replace('"connect_timeout": 2', '"connect_timeout": 2, "timeout": 0.5'))
    ssh_lab.makepyfile(RECORD_HELPER + '''

def test_0(pelm_host):
    run(pelm_host, "import time\\ntime.sleep(30)")


def test_1(pelm_host):
    record(pelm_host, 0)
''')
    result = ssh_lab.runpytest("--pelm-target", "board1")
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["E *TargetTimeoutError: * did not finish within 0.5 s"])
    assert len(runs_on(Path(board1.home) / "runs.log")) == 1


@pytest.mark.parametrize("chosen", ["openssh", "paramiko"])
def test_the_command_line_chooses_the_transport_of_the_boards(ssh_lab: pytest.Pytester, board1: SSHServer,
                                                              monkeypatch: pytest.MonkeyPatch, chosen: str) -> None:
    # OpenSSH's client finds ~ in the user database: the boards' config and known_hosts are named to it.
    monkeypatch.setenv("XDG_RUNTIME_DIR", tempfile.mkdtemp(prefix="pelm-xdg-"))
    home = str(ssh_lab.path)
    config = os.path.join(home, "ssh_config")
    with open(config, "w") as out:
        out.write("Host board1\n  HostName 127.0.0.1\n  Port %d\n  User %s\n  IdentityFile %s\n"
                  "  UserKnownHostsFile %s\n" % (board1.port, board1.user, board1.client_key,
                                                 os.path.join(home, ".ssh", "known_hosts")))
    ssh_lab.makeconftest('''
import pytest

@pytest.fixture(scope="session")
def pelm_target_options():
    return {"ssh_config": %r, "persist": 0}
''' % config)
    ssh_lab.makepyfile('''
def test_transport(pelm_host):
    assert type(pelm_host.target).transport == %r
    assert pelm_host.target.run(["echo", "there"])["stdout"] == "there\\n"
''' % chosen)
    result = ssh_lab.runpytest("--pelm-target", "board1", "--pelm-ssh-transport", chosen)
    result.assert_outcomes(passed=1)


@pytest.mark.paramiko_transport
@pytest.mark.parametrize("pool", [[], ["--pelm-pool"]], ids=["each", "pool"])
@pytest.mark.parametrize("raised", [
    'raise errors.UnreachableHostError("the test says the board is unreachable")',
    'raise errors.TargetTimeoutError("the test says the board timed out")',
    # A test's own failure, chained from a target's error that it caught.
    'try:\n        raise errors.RefusedConnectionError("refused, says the test")\n'
    '    except errors.TargetError:\n        pytest.fail("the bench gave up")',
], ids=["unreachable", "timeout", "chained"])
def test_a_test_that_raises_a_targets_error_itself_leaves_the_board_in_use(
        ssh_lab: pytest.Pytester, board1: SSHServer, raised: str, pool: List[str]) -> None:
    """The board still answers: its connection is kept, and its other tests run on it."""
    ssh_lab.makeconftest(QUICK)
    ssh_lab.makepyfile(RECORD_HELPER + '''
import pytest
from varnik.targets import errors


def test_0(pelm_host):
    record(pelm_host, 0)
    %s


def test_1(pelm_host):
    record(pelm_host, 0)


def test_2(pelm_host):
    record(pelm_host, 0)
''' % raised)
    before = sessions(board1)
    result = ssh_lab.runpytest("--pelm-target", "board1", *pool)
    result.assert_outcomes(passed=2, failed=1)
    assert "left out" not in result.stdout.str() and "given up" not in result.stdout.str()
    assert len(runs_on(Path(board1.home) / "runs.log")) == 3
    assert len([port for port in sessions(board1) if port not in before]) == 1  # one connection throughout
