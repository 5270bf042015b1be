"""pelm_host without a pool: each test runs on each target, over one host per target for the session."""

import fnmatch
import socket
import threading
from pathlib import Path
from typing import Callable, Iterator, List, Optional, Tuple

import pytest

from plugin_helpers import INTERLEAVED, RECORD_HELPER, RUN_HELPER, runs_on

pytest_plugins = ["pytester"]

WHERE = RUN_HELPER + r'''
import os


def log_host(host):
    with open("hosts.log", "a") as log:
        log.write("%s %d\n" % (host.name, id(host)))


def root_of(host):
    return run(host, "import os\nprint(os.getcwd())")
'''



def test_without_targets_a_test_runs_once_on_the_local_target(lab: pytest.Pytester) -> None:
    lab.makepyfile(WHERE + '''
def test_where(pelm_host):
    assert root_of(pelm_host) == [os.path.realpath(os.environ["PELM_ROOT"])]
''')
    result = lab.runpytest("-v")
    result.stdout.fnmatch_lines(["*::test_where[[]local[]] PASSED*"])
    result.assert_outcomes(passed=1)


def test_each_test_runs_on_each_target_over_one_host_that_is_closed_at_the_end(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    board1, board2 = boards(2)
    lab.makeconftest(INTERLEAVED)
    lab.makefile(".txt", lab="# the bench\nlocal:%s  # the second board\n" % board2)
    lab.makepyfile(test_a=WHERE + '''
def test_first(pelm_host):
    log_host(pelm_host)
    assert root_of(pelm_host) == [pelm_host.name[len("local:"):]]


def test_second(pelm_host):
    log_host(pelm_host)
    assert root_of(pelm_host) == [pelm_host.name[len("local:"):]]
''', test_z=WHERE + '''
def test_last(pelm_host):
    log_host(pelm_host)
    pelm_host.write_to_file("late.txt", "kept back until the host is closed")
    assert not os.path.exists(os.path.join(pelm_host.name[len("local:"):], "late.txt"))
''')
    result = lab.runpytest("-v", "--setup-show", "--pelm-target", "local:%s" % board1,
                           "--pelm-targets-file", "lab.txt")
    result.assert_outcomes(passed=6)
    assert result.stdout.str().count("SETUP    S pelm_host") == 6  # pytest asked three times per target
    for board in (board1, board2):
        for test in ("test_a.py::test_first", "test_a.py::test_second", "test_z.py::test_last"):
            result.stdout.fnmatch_lines(["*%s[[]local:%s[]] *PASSED" % (test, board)])
    hosts = [line.split() for line in (lab.path / "hosts.log").read_text().splitlines()]
    assert sorted(name for name, _ in hosts) == ["local:%s" % board1] * 3 + ["local:%s" % board2] * 3
    assert len({host for _, host in hosts}) == 2  # one host object per target, all session long
    for board in (board1, board2):
        assert (board / "late.txt").read_text() == "kept back until the host is closed\n"


@pytest.mark.parametrize("how", [[], ["--pelm-pool"]], ids=["each", "pool"])
def test_one_root_named_twice_fails_each_setup_as_pelm_run_refuses_it(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]], how: List[str]) -> None:
    [board] = boards(1)
    lab.makefile(".txt", lab="local:%s\nlocal:%s/\n" % (board, board))
    lab.makepyfile(WHERE + '''
def test_where(pelm_host):
    log_host(pelm_host)
''')
    result = lab.runpytest("--pelm-targets-file", "lab.txt", *how)
    result.assert_outcomes(errors=1 if how else 2)
    result.stdout.fnmatch_lines(["*pelm: targets local:%s and local:%s/ are one target, the local root %s "
                                 "(both runs would write the same script file)*" % (board, board, board)])
    assert not (lab.path / "hosts.log").exists()


@pytest.fixture
def dead_ssh_server() -> Iterator[Tuple[int, List[socket.socket]]]:
    """A port where connections are taken and dropped at once; yields it and the connections taken."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.05)
    taken: List[socket.socket] = []
    done = threading.Event()

    def serve() -> None:
        while not done.is_set():
            try:
                conn, _ = listener.accept()
            except socket.timeout:
                continue
            taken.append(conn)
            conn.close()

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield listener.getsockname()[1], taken
    done.set()
    thread.join(5)
    listener.close()


@pytest.mark.paramiko_transport
def test_a_target_that_fails_fails_each_of_its_tests_and_is_tried_once(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]],
        dead_ssh_server: Tuple[int, List[socket.socket]]) -> None:
    [board] = boards(1)
    lab.makeconftest(INTERLEAVED)
    port, taken = dead_ssh_server
    dead = "ssh://pi@127.0.0.1:%d" % port
    lab.makepyfile(WHERE + '''
def test_one(pelm_host):
    assert root_of(pelm_host)


def test_two(pelm_host):
    assert root_of(pelm_host)
''')
    result = lab.runpytest("-v", "--pelm-target", dead, "--pelm-target", "local:", "--pelm-target",
                           "local:%s" % board)
    result.assert_outcomes(passed=2, errors=4)
    assert len(taken) == 1
    out = result.stdout.str()
    # The SSH target's own message at each of its tests, without a traceback; after the first,
    # without trying again.  An error of another kind keeps its traceback.
    first = out.split("ERROR at setup of test_one[%s]" % dead)[1].split("ERROR at setup of")[0]
    assert "pelm: %s: " % dead in first and "127.0.0.1:%d" % port in first.split(": ", 2)[2]
    assert not [line for line in first.splitlines() if line.startswith(">")], first
    assert "During handling" not in first
    # Counted in the errors' reports: the short summary repeats them, cut or not as the terminal is wide.
    reports = out.split("short test summary info")[0]
    assert reports.count("pelm: %s: " % dead) == 2
    assert reports.count("(found at its first test; not tried again in this session)") == 2
    result.stdout.fnmatch_lines(["E * ValueError: target 'local:' names no root directory after 'local:'"])


def test_options_of_the_conftest_reach_every_target(lab: pytest.Pytester) -> None:
    lab.makeconftest('''
import pytest


@pytest.fixture(scope="session")
def pelm_target_options():
    return {"timeout": 0.5}
''')
    lab.makepyfile(WHERE + '''
import time
import pytest
from varnik.targets.errors import TargetTimeoutError


def test_a_long_script_is_stopped(pelm_host):
    started = time.monotonic()
    with pytest.raises(TargetTimeoutError):
        run(pelm_host, "import time\\ntime.sleep(30)")
    assert time.monotonic() - started < 10
''')
    lab.runpytest().assert_outcomes(passed=1)


def test_a_host_asked_for_by_name_says_how_to_ask_for_it(lab: pytest.Pytester) -> None:
    lab.makepyfile('''
def test_dynamic(request):
    request.getfixturevalue("pelm_host")
''')
    result = lab.runpytest()
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*pelm_host was requested by getfixturevalue(); take it as an argument*"])


@pytest.mark.parametrize("dist, names", [
    ([], ("board1", "board2")),
    (["--dist", "no"], ("board1", "board2")),
    (["--dist", "loadgroup"], ("board1", "board2")),
    # xdist reads a group from the end of a test's id, after its last "@" and its last "]":
    # a target of either (an IPv6 address, a user) must still be one group of its own.
    ([], ("fe80::[1]", "fe80::[2]")),
    ([], ("x/pi@board", "y/pi@board")),
], ids=["dist-left-out", "dist-no", "dist-loadgroup", "brackets", "at-signs"])
def test_with_xdist_the_tests_of_one_target_stay_on_one_worker(
        lab: pytest.Pytester, dist: List[str], names: Tuple[str, str]) -> None:
    roots = [lab.path / "boards" / name for name in names]
    for root in roots:
        root.mkdir(parents=True)
    lab.makepyfile(RECORD_HELPER + "".join('''
def test_%d(pelm_host):
    record(pelm_host, 0.05)
''' % n for n in range(6)))
    args = [arg for root in roots for arg in ("--pelm-target", "local:%s" % root)]
    result = lab.runpytest_subprocess("-n", "2", *(dist + args))
    result.assert_outcomes(passed=12)
    assert "TargetBusyError" not in result.stdout.str()
    workers = []
    for root in roots:
        runs = runs_on(root / "runs.log")
        assert len(runs) == 6 and len(set(runs)) == 1, (root, runs)
        workers += runs[:1]
    assert sorted(workers) == ["gw0", "gw1"]  # one target per worker: they run side by side


@pytest.mark.parametrize("dist", ["load", "loadscope", "each"])
def test_another_dist_given_is_kept_and_the_start_says_what_to_pass(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]], dist: str) -> None:
    [root] = boards(1)
    lab.makepyfile(RECORD_HELPER + "\ndef test_one(pelm_host):\n    record(pelm_host, 0.05)\n")
    result = lab.runpytest_subprocess("-n", "2", "--dist", dist, "--pelm-target", "local:%s" % root)
    result.assert_outcomes(passed=2 if dist == "each" else 1, warnings=1)
    result.stdout.fnmatch_lines(["*PytestWarning: pelm: --dist %s sends the tests of one target to several "
                                 "workers, which then take turns at its lock; leave --dist out (the plugin then "
                                 "keeps each target's tests on one worker) or pass --dist loadgroup" % dist])


#: A conftest that gives the SSH library's logger a level of its own.
OWN_LEVEL = "import logging\n\nlogging.getLogger('paramiko').setLevel(logging.INFO)\n"


@pytest.mark.paramiko_transport  # the records of paramiko itself
@pytest.mark.parametrize("asked, conftest", [
    ([], None),
    (["--log-level", "ERROR"], None),
    (["-o", "log_level=ERROR"], None),
    # Live logs and a log file at a level are asked for as well, and show the records.
    (["--log-cli-level", "ERROR"], None),
    (["--log-file", "run.log", "--log-file-level", "ERROR"], None),
    ([], OWN_LEVEL),
], ids=["level-left-out", "level-given", "level-ini", "live-level", "file-level", "own-level"])
def test_the_ssh_librarys_records_stay_out_of_the_captured_logs_unless_a_level_is_given(
        lab: pytest.Pytester, dead_ssh_server: Tuple[int, List[socket.socket]], asked: List[str],
        conftest: Optional[str]) -> None:
    port, _ = dead_ssh_server
    if conftest is not None:
        lab.makeconftest(conftest)
    lab.makepyfile(WHERE + '''
import logging


def test_one(pelm_host):
    pass


def test_own_records_are_kept():
    logging.getLogger("lab.bench").error("the bench's own record")
    assert False
''')
    result = lab.runpytest("--pelm-target", "ssh://pi@127.0.0.1:%d" % port, *asked)
    result.assert_outcomes(errors=1, failed=1)
    out = result.stdout.str()
    result.stdout.fnmatch_lines(["ERROR * lab.bench:* the bench's own record"])  # pytest still captures logs
    banner = "ERROR * paramiko.transport:* Exception (client): Error reading SSH protocol banner*"
    if not asked and conftest is None:
        assert "paramiko" not in out and "Captured log setup" not in out, out
    elif "--log-file" in asked:
        logged = (lab.path / "run.log").read_text().splitlines()
        assert any(fnmatch.fnmatch(line, banner) for line in logged), logged
    else:
        result.stdout.fnmatch_lines([banner])
