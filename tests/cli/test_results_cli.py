"""pelm run --get, --retries and --check on local targets (and a port where nothing listens)."""

import json
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Dict, Iterator, List, Optional

import pytest

from varnik.cli.fleet import _may_retry
from varnik.cli.output import Outcome
from varnik.cli.results import destinations, directory_name

pytestmark = pytest.mark.usefixtures("pelm_module")

#: Writes a log tree in its working directory (the local root), then ends with the status of its first argument.
WRITES_LOGS = ("import os, sys\n"
               "os.makedirs('logs/sub', exist_ok=True)\n"
               "open('logs/run.log', 'w').write('ran in ' + os.path.basename(os.getcwd()) + '\\n')\n"
               "open('logs/sub/more.txt', 'w').write('x' * 5000)\n"
               "open('tries', 'a').write('.')\n"
               "sys.exit(int(sys.argv[1]) if len(sys.argv) > 1 else 0)\n")


def pelm(*args: str, cwd: Optional[Path] = None, env: Optional[Dict[str, str]] = None
         ) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([sys.executable, "-m", "varnik", "run"] + list(args), timeout=120, cwd=cwd and str(cwd),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          env=dict(os.environ, **(env or {})))


def one_of_each(pairs: List[Any]) -> Dict[str, Any]:
    """A JSON object's members, refused when a name comes twice."""
    names = [name for name, _ in pairs]
    assert len(names) == len(set(names)), names
    return dict(pairs)


def tree(top: Path) -> List[str]:
    return sorted(str(p.relative_to(top)) for p in top.rglob("*"))


@pytest.fixture
def refused_port() -> Iterator[int]:
    """A port of 127.0.0.1 that refuses connections for the test's length.

    It stays bound, not listening: let go, a test server started beside
    this test could take it, and the board would answer.
    """
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        yield int(sock.getsockname()[1])


@pytest.mark.parametrize("status", [0, 3])
def test_the_logs_come_back_whatever_the_status(script: Any, tmp_path: Path, status: int) -> None:
    out = tmp_path / "out"
    out.mkdir()
    job = script(WRITES_LOGS)
    done = pelm("--root", str(tmp_path / "board"), "--get", "logs", "-v", job, str(status), cwd=out)
    assert done.returncode == status, done.stderr
    assert tree(out) == ["logs", "logs/run.log", "logs/sub", "logs/sub/more.txt"]
    assert (out / "logs" / "run.log").read_text() == "ran in board\n"
    assert "local: got logs/run.log as ./logs/run.log (13 bytes)" in done.stderr


def test_several_targets_get_a_directory_each_named_after_them(script: Any, tmp_path: Path) -> None:
    first, second = "local:%s/one" % tmp_path, "local:%s/two" % tmp_path
    job = script(WRITES_LOGS)
    done = pelm("-t", first, "-t", second, "--json", "--get", "logs/run.log:%s" % (tmp_path / "out"), job)
    assert done.returncode == 0, done.stderr
    records = {record["name"]: record for record in map(json.loads, done.stdout.splitlines())}
    for text, root in ((first, "one"), (second, "two")):
        copy = tmp_path / "out" / directory_name(text) / "run.log"
        assert copy.read_text() == "ran in %s\n" % root
        assert records[text]["got"] == [{"remote": "logs/run.log", "local": str(copy), "kind": "file",
                                         "size": copy.stat().st_size, "error": None}]


def test_a_targets_file_of_one_target_gets_its_directory_as_with_several(script: Any, tmp_path: Path) -> None:
    # The shape follows how the targets were named, not how many there are: a script that
    # reads LOCAL/NAME/ works on a file of one board as on a file of thirty.
    text = "local:%s/one" % tmp_path
    listing = tmp_path / "targets"
    listing.write_text(text + "\n")
    done = pelm("--targets-file", str(listing), "--get", "logs/run.log:%s" % (tmp_path / "out"), script(WRITES_LOGS))
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "out" / directory_name(text) / "run.log").read_text() == "ran in one\n"
    assert tree(tmp_path / "out") == [directory_name(text), directory_name(text) + "/run.log"]

@pytest.mark.parametrize("status, expected", [(0, 66), (5, 5)])
def test_a_missing_file_is_said_and_the_other_gets_go_on(script: Any, tmp_path: Path, status: int,
                                                         expected: int) -> None:
    """After a script that succeeded the run ends with 66; a failed script keeps its own status."""
    job = script(WRITES_LOGS)
    done = pelm("--root", str(tmp_path / "board"), "--json", "--get", "no/such.log", "--get", "logs/run.log",
                job, str(status), cwd=tmp_path)
    assert done.returncode == expected, done.stderr
    assert (tmp_path / "run.log").read_text() == "ran in board\n"
    assert "pelm: warning: local: --get no/such.log: no/such.log does not exist on local" in done.stderr
    document = json.loads(done.stdout, object_pairs_hook=one_of_each)
    if status == 0:
        assert (document["rc"], document["exit_status"]) == (None, 66)
        assert document["error"].startswith("the script succeeded, but --get failed: no/such.log does not exist")
    else:
        assert (document["rc"], "error" in document) == (status, False)
    got = document["got"]
    assert [(item["remote"], item["kind"]) for item in got] == [("no/such.log", "missing"), ("logs/run.log", "file")]


@pytest.mark.parametrize("names, folders", [
    (["board1", "board2"], ["board1", "board2"]),
    (["pi@board:22", "pi@board_22"], ["pi@board_22", "pi@board_22~2"]),
    (["..", "local:/a/b"], ["__", "local__a_b"]),
    (["a/../../x", "ssh://h"], ["a_.._.._x", "ssh___h"]),
])
def test_target_names_become_safe_and_distinct_directory_names(names: List[str], folders: List[str]) -> None:
    places = destinations([("r", "dest")], names)
    assert [os.path.basename(place[0][1]) for place in places] == folders
    assert all(os.path.dirname(place[0][1]) == "dest" for place in places)


@pytest.mark.parametrize("outcome, sent, again", [
    (Outcome("b", 69, error="refused"), 0, True),
    (Outcome("b", 124, error="connect timed out"), 0, True),
    (Outcome("b", 74, error="lost"), 0, True),
    (Outcome("b", 74, error="lost while the script ran"), 1, False),  # it may have run: never twice
    (Outcome("b", 124, error="the script's timeout"), 1, False),
    (Outcome("b", 74), 0, False),                                      # the script's own status 74
    (Outcome("b", 77, error="credentials refused"), 0, False),
    (Outcome("b", 78, error="unknown host key"), 0, False),
    (Outcome("b", 130, error="interrupted", stopped=True), 0, False),
])
def test_only_failures_before_anything_was_sent_are_tried_again(outcome: Outcome, sent: int, again: bool) -> None:
    assert _may_retry(outcome, sent) is again


def test_a_refused_target_is_tried_again_with_a_pause_and_the_summary_counts_the_tries(
        script: Any, tmp_path: Path, refused_port: int) -> None:
    job = script(WRITES_LOGS)
    board = "ssh://127.0.0.1:%d" % refused_port
    started = time.monotonic()
    done = pelm("-t", board, "-t", "local:%s/fine" % tmp_path, "--retries", "2", "--json", job, "3")
    took = time.monotonic() - started
    assert done.returncode == 69, done.stderr
    assert 3.0 <= took < 30, took  # paused 1 s, then 2 s
    assert done.stderr.count("trying again in") == 2
    assert "tries: %s 3 (others 1)" % board in done.stderr.splitlines()[-1]
    records = {record["name"]: record for record in map(json.loads, done.stdout.splitlines())}
    assert (records[board]["tries"], records[board]["exit_status"]) == (3, 69)
    # The script that ran and failed was not run again.
    assert ((tmp_path / "fine" / "tries").read_text(), records["local:%s/fine" % tmp_path]["tries"]) == (".", 1)


def test_check_runs_nothing_and_says_a_line_per_target(script: Any, tmp_path: Path, refused_port: int) -> None:
    job = script(WRITES_LOGS)
    board = "ssh://127.0.0.1:%d" % refused_port
    fine = "local:%s/fine" % tmp_path
    done = pelm("--check", "-t", fine, "-t", board, job)
    assert done.returncode == 69, done.stderr
    lines = dict(line.split(": ", 1) for line in done.stdout.splitlines())
    assert lines[fine].startswith("ok: connected, lock taken and released, /opt writable (")
    assert lines[board].startswith("69 connection refused: ")
    assert not (tmp_path / "fine" / "tries").exists()
    assert not (tmp_path / "fine" / "opt" / "custom_raspi_cmd.py").exists()
    as_json = pelm("--check", "--json", "-t", fine, job)
    assert as_json.returncode == 0, as_json.stderr
    record = json.loads(as_json.stdout)
    assert (record["ok"], record["exit_status"], record["error"]) == (True, 0, None)
    assert [room["directory"] for room in record["directories"]] == ["/opt"]
    assert record["directories"][0]["needs"] == len(WRITES_LOGS.encode())


@pytest.mark.parametrize("prepare, status, words", [
    ("file at opt", 73, "cannot write in /opt on "),
    ("lock held", 75, "busy"),
])
def test_check_finds_what_would_stop_the_run(script: Any, tmp_path: Path, prepare: str, status: int,
                                             words: str) -> None:
    root = tmp_path / "board"
    root.mkdir()
    holder = None
    if prepare == "file at opt":
        (root / "opt").write_text("a file where the directory should be\n")
    else:
        holder = subprocess.Popen([sys.executable, "-c",
                                   "import sys, time\nfrom varnik.targets.local import LocalTarget\n"
                                   "with LocalTarget(root=sys.argv[1]).lock(0):\n"
                                   "    print('held', flush=True); time.sleep(60)\n", str(root)],
                                  stdout=subprocess.PIPE, universal_newlines=True)
        assert holder.stdout is not None and holder.stdout.readline() == "held\n"
    try:
        done = pelm("--check", "--lock-timeout", "0", "--root", str(root), script(WRITES_LOGS))
    finally:
        if holder is not None:
            holder.kill()
            holder.wait()
    assert done.returncode == status, (done.stdout, done.stderr)
    assert done.stdout.startswith("local: %d " % status) and words in done.stdout, done.stdout


@pytest.mark.parametrize("args, refusal", [
    (["--check", "--get", "x"], "--check runs nothing, so --get has nothing to copy back"),
    (["--get", ":x"], "no target path"),
    (["--get", "x:"], "no local path after ':'"),
    (["--retries", "-1"], "from 0 to 100"),
])
def test_options_that_cannot_be_used_are_refused(script: Any, args: List[str], refusal: str) -> None:
    done = pelm(*args, script("print('never')\n"))
    assert done.returncode == 2 and refusal in done.stderr and "never" not in done.stdout, done.stderr


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_a_signal_during_a_get_ends_the_copy_and_leaves_no_part_of_it(script: Any, tmp_path: Path, signum: int,
                                                                        status: int) -> None:
    board = tmp_path / "board"
    (board / "opt").mkdir(parents=True)
    with open(str(board / "opt" / "huge.bin"), "wb") as huge:
        huge.truncate(1 << 30)  # sparse there; a copy here writes every byte
    out = tmp_path / "out"
    out.mkdir()
    job = script("print('ran')\n")
    # SIGINT as a terminal gives it: a run started from a background job inherits it ignored, and keeps it so.
    run = subprocess.Popen([sys.executable, "-m", "varnik", "run", "--root", str(board), "--get", "/opt/huge.bin",
                            job], cwd=str(out), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 60
        while not os.listdir(str(out)) and run.poll() is None and time.monotonic() < deadline:
            time.sleep(0.01)
        run.send_signal(signum)
        sent = time.monotonic()
        stdout, stderr = run.communicate(timeout=60)
        took = time.monotonic() - sent
    finally:
        if run.poll() is None:
            run.kill()
            run.communicate()
    assert run.returncode == status, stderr
    assert took < 3, took
    assert os.listdir(str(out)) == []
