"""pelm run on many targets: targets files, how many run at once, the summary line, JSON Lines as targets end."""

import json
import os
import signal
import subprocess
import threading
import time
from pathlib import Path
from typing import Any, Dict, List

import pytest

from varnik import cli
from varnik.cli import fleet
from varnik_standin.clitools import PELM, pelm

pytestmark = pytest.mark.usefixtures("pelm_module")

#: Prints the root it runs in (its working directory), the last part of which names the target here.
SHOWS_ROOT = "import os\nprint('in', os.path.basename(os.getcwd()))\n"


def roots_ran(out: str) -> List[str]:
    """The roots named by the lines of SHOWS_ROOT in ``out`` (each behind its target's name)."""
    return sorted(line.rsplit(" in ", 1)[1] for line in out.splitlines())


# -- targets files -----------------------------------------------------------------------

@pytest.mark.parametrize("contents, stdin, extra, expected", [
    ("local:{t}/a\nlocal:{t}/b\n", False, [], ["a", "b"]),
    ("# the bench\n\n   \nlocal:{t}/a   # first\n\tlocal:{t}/b\t\n#local:{t}/c\n", False, [], ["a", "b"]),
    ("local:{t}/a\r\nlocal:{t}/b\r\n", False, [], ["a", "b"]),
    ("local:{t}/a\nlocal:{t}/b", True, [], ["a", "b"]),
    ("# only a comment\nlocal:{t}/b\n", True, ["-t", "local:{t}/a"], ["a", "b"]),
    ("local:{t}/a#not-a-comment\n", False, ["-t", "local:{t}/b"], ["a#not-a-comment", "b"]),
], ids=["plain", "comments and blanks", "CRLF", "standard input", "stdin and --target", "# inside a word"])
def test_a_targets_file_adds_its_targets(script: Any, tmp_path: Path, contents: str, stdin: bool,
                                         extra: List[str], expected: List[str]) -> None:
    lab = tmp_path / "lab.txt"
    lab.write_text(contents.format(t=tmp_path), encoding="utf-8")
    args = ["--targets-file", "-" if stdin else str(lab)] + [a.format(t=tmp_path) for a in extra]
    done = pelm("run", *args, script(SHOWS_ROOT), stdin=lab.read_bytes() if stdin else None)
    assert done.returncode == 0, done.stderr
    assert roots_ran(done.stdout) == expected
    assert done.stderr == "pelm: %d of %d targets succeeded\n" % (len(expected), len(expected))


def test_several_targets_files_add_up_in_order(script: Any, tmp_path: Path) -> None:
    first, second = tmp_path / "one.txt", tmp_path / "two.txt"
    first.write_text("local:%s/a\n" % tmp_path)
    second.write_text("local:%s/b\nlocal:%s/c\n" % (tmp_path, tmp_path))
    done = pelm("run", "--group", "--targets-file", str(first), "--targets-file", str(second),
                script(SHOWS_ROOT))
    assert done.returncode == 0, done.stderr
    assert [line for line in done.stdout.splitlines() if line.startswith("==>")] == [
        "==> local:%s/%s <==" % (tmp_path, name) for name in "abc"]


@pytest.mark.parametrize("contents, args, status, message", [
    ("local:{t}/a\nlocal:{t}/a\n", [], 2, "lab.txt:2: target 'local:{t}/a' is already named on line 1"),
    ("local:{t}/a\n", ["-t", "local:{t}/a"], 2,
     "target local:{t}/a given twice, by --target and by {t}/lab.txt:1"),
    ("local:{t}/a\n", ["-t", "local:{t}/x/../a"], 2, "are one target, the local root {t}/a"),
    ("# nothing but this\n\n", [], 2, "no target to run on: {t}/lab.txt names none"),
    (None, [], 66, "cannot read targets file {t}/missing.txt: No such file or directory"),
    (b"local:\xff\n", [], 65, "targets file {t}/lab.txt is not UTF-8 text (byte 0xff at offset 6)"),
], ids=["twice in the file", "in the file and by --target", "one root by two names", "no target",
        "missing", "not UTF-8"])
def test_targets_files_that_cannot_be_used(script: Any, tmp_path: Path, contents: Any, args: List[str],
                                           status: int, message: str) -> None:
    lab = tmp_path / ("lab.txt" if contents is not None else "missing.txt")
    if isinstance(contents, bytes):
        lab.write_bytes(contents)
    elif contents is not None:
        lab.write_text(contents.format(t=tmp_path))
    job = script("open('ran', 'w').close()\n")
    done = pelm("run", "--targets-file", str(lab), *[a.format(t=tmp_path) for a in args], job)
    assert done.returncode == status
    assert message.format(t=tmp_path) in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    assert list(tmp_path.glob("*/ran")) == []


@pytest.mark.parametrize("args, message", [
    (["--parallel", "-1"], "cannot be negative"),
    (["--parallel", "two"], "not a whole number"),
    (["--parallel", "1.5"], "not a whole number"),
    (["--targets-file", "-", "--targets-file", "-"], "standard input can be read once"),
])
def test_options_of_fleets_that_cannot_be_used_are_refused_with_2(script: Any, args: List[str],
                                                                   message: str) -> None:
    done = pelm("run", *args, script("print(1)\n"), stdin=b"local\n")
    assert done.returncode == 2 and message in done.stderr, done.stderr


def test_the_script_and_the_targets_cannot_both_come_from_standard_input() -> None:
    done = pelm("run", "--targets-file", "-", "-", stdin=b"print(1)\n")
    assert done.returncode == 2 and "cannot both be read from standard input" in done.stderr


# -- how many at once --------------------------------------------------------------------

# Counts the scripts running at once in the file $COUNTER ("now most", under an
# exclusive lock); with $ALL set, waits until that many ran at once.
COUNTS = """\
import fcntl, os, sys, time
def change(step):
    with open(os.environ["COUNTER"], "r+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        now, top = map(int, f.read().split())
        now += step
        f.seek(0)
        f.truncate()
        f.write("%d %d" % (now, max(now, top)))
        return top if step == 0 else now
change(1)
if os.environ.get("ALL"):
    deadline = time.monotonic() + 30
    while change(0) < int(os.environ["ALL"]):
        if time.monotonic() > deadline:
            sys.exit("not all at once")
        time.sleep(0.02)
else:
    time.sleep(0.4)
change(-1)
"""


@pytest.mark.parametrize("targets, parallel, most", [(6, "1", 1), (6, "2", 2), (5, None, 5), (12, "0", 12)],
                         ids=["one at a time", "two at a time", "fewer than the default", "all at once"])
def test_parallel_bounds_how_many_scripts_run_at_once(script: Any, tmp_path: Path, targets: int,
                                                      parallel: Any, most: int) -> None:
    counter = tmp_path / "counter"
    counter.write_text("0 0")
    args = [a for i in range(targets) for a in ("-t", "local:%s/r%d" % (tmp_path, i))]
    if parallel is not None:
        args += ["--parallel", parallel]
    args += ["--env", "COUNTER=%s" % counter]
    if parallel == "0":  # each script waits for all the others: only all at once can end
        args += ["--env", "ALL=%d" % targets]
    done = pelm("run", *args, script(COUNTS))
    assert done.returncode == 0, done.stderr
    assert counter.read_text() == "0 %d" % most
    assert done.stderr == "pelm: %d of %d targets succeeded\n" % (targets, targets)


def test_hosts_are_made_at_their_turn_and_closed_at_their_end(
        script: Any, tmp_path: Path, monkeypatch: pytest.MonkeyPatch, capsys: pytest.CaptureFixture[str]) -> None:
    pelm_class = cli._load_host_class()
    alive: List[int] = []
    counts: Dict[str, int] = {"made": 0, "most": 0}
    guard = threading.Lock()

    class Counted(pelm_class):  # type: ignore[misc, valid-type]
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            with guard:
                alive.append(id(self))
                counts["made"] += 1
                counts["most"] = max(counts["most"], len(alive))

        def close(self) -> None:
            super().close()
            with guard:
                if id(self) in alive:
                    alive.remove(id(self))

    monkeypatch.setattr(fleet, "_load_host_class", lambda: Counted)
    args = [a for i in range(10) for a in ("-t", "local:%s/r%d" % (tmp_path, i))]
    status = cli.main(["run", "--parallel", "3", *args, script("import time\ntime.sleep(0.2)\nprint('done')\n")])
    out, err = capsys.readouterr()
    assert status == 0, err
    assert counts == {"made": 10, "most": 3} and alive == []
    assert len(out.splitlines()) == 10


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix", reason="SIGINT")
def test_an_interrupt_stops_the_runs_and_starts_no_more(script: Any, tmp_path: Path) -> None:
    roots = [tmp_path / ("r%d" % i) for i in range(6)]
    job = script("import time\nopen('started', 'w').close()\ntime.sleep(30)\n")
    # A process started in the background of a non-interactive shell inherits
    # SIGINT ignored: give pelm the default disposition, as a terminal would.
    proc = subprocess.Popen(PELM + ["run", "--parallel", "2"] + [a for r in roots for a in ("-t", "local:%s" % r)]
                            + [job], stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        deadline = time.monotonic() + 30
        while len([r for r in roots if (r / "started").exists()]) < 2:
            assert time.monotonic() < deadline and proc.poll() is None, "the first two runs did not start"
            time.sleep(0.02)
        time.sleep(0.3)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=15)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 130
    assert len([r for r in roots if (r / "started").exists()]) == 2
    line, summary = err.splitlines()
    assert line == "pelm: error: interrupted (SIGINT)"  # the summary names the stopped targets
    assert summary.startswith("pelm: 0 of 6 targets succeeded; stopped: local:")
    assert summary.endswith("; not started: 4")
    assert len(summary.split("; stopped: ")[1].split(";")[0].split(", ")) == 2


# -- the summary -----------------------------------------------------------------------------

MIXED = """\
import os, sys, time
name = os.path.basename(os.getcwd())
if name == "slow":
    time.sleep(30)
sys.exit(3 if name == "three" else 0)
"""


def test_the_summary_counts_the_successes_and_says_how_each_other_target_failed(script: Any,
                                                                                tmp_path: Path) -> None:
    (tmp_path / "plain-file").write_text("")
    names = ["local:%s/%s" % (tmp_path, n) for n in ("ok1", "three", "plain-file", "slow", "ok2")]
    lab = tmp_path / "lab.txt"
    lab.write_text("\n".join(names[1:]) + "\n")
    done = pelm("run", "--timeout", "2", "-t", names[0], "--targets-file", str(lab), script(MIXED))
    assert done.returncode == 124
    *lines, summary = done.stderr.splitlines()
    assert summary == ("pelm: 2 of 5 targets succeeded; failed: %s: 3 script failed, %s: 74 input/output error, "
                       "%s: 124 timeout" % (names[1], names[2], names[3]))
    # Before it, each failure's own line, as the targets ended.
    assert len(lines) == 3 and "pelm: %s: exit status 3" % names[1] in lines
    assert [line for line in lines if line.startswith("pelm: error: %s: " % names[2])]
    assert [line for line in lines if line.startswith("pelm: error: %s: " % names[3])
            and "did not finish within 2 s" in line]


def test_one_target_has_no_summary(script: Any, root: Path) -> None:
    done = pelm("run", "--root", str(root), script("raise SystemExit(3)\n"))
    assert done.returncode == 3 and done.stderr == ""


# -- JSON Lines ------------------------------------------------------------------------------

WAITS_FOR_GO = """\
import os, sys, time
print("from", os.path.basename(os.getcwd()))
print("a warning", file=sys.stderr)
if os.path.basename(os.getcwd()) == "slow":
    while not os.path.exists("go"):
        time.sleep(0.02)
    sys.exit(5)
"""


def test_json_lines_come_as_each_target_ends(script: Any, tmp_path: Path) -> None:
    fast, slow = "local:%s/fast" % tmp_path, "local:%s/slow" % tmp_path
    proc = subprocess.Popen(PELM + ["run", "--json", "-t", slow, "-t", fast, script(WAITS_FOR_GO)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    try:
        assert proc.stdout is not None
        first = json.loads(proc.stdout.readline())  # while the slow one still waits
        assert proc.poll() is None
        (tmp_path / "slow" / "go").touch()
        second = json.loads(proc.stdout.readline())
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert out == "" and proc.returncode == 5
    for entry, name, rc in ((first, fast, 0), (second, slow, 5)):
        assert list(entry) == ["name", "rc", "exit_status", "duration", "error", "stdout", "stderr"]
        duration = entry.pop("duration")
        assert isinstance(duration, float) and duration > 0
        assert entry == {"name": name, "rc": rc, "exit_status": rc, "error": None,
                         "stdout": ["from " + name.rsplit("/", 1)[1]], "stderr": ["a warning"]}
    assert second["name"] == slow and first["name"] == fast
    assert err == "pelm: 1 of 2 targets succeeded; failed: %s: 5 script failed\n" % slow


def test_json_lines_are_one_line_each_whatever_the_output(script: Any, tmp_path: Path) -> None:
    names = ["local:%s/r%d" % (tmp_path, i) for i in range(3)]
    code = "print('two\\nlines'); print('tab\\there \"quoted\" é'); print()\n"
    done = pelm("run", "--json", *[a for n in names for a in ("-t", n)], script(code))
    assert done.returncode == 0, done.stderr
    lines = done.stdout.split("\n")
    assert lines.pop() == "" and len(lines) == 3
    for line in lines:
        entry = json.loads(line)
        assert entry["stdout"] == ["two", "lines", 'tab\there "quoted" é', ""]
        assert line == json.dumps(entry, ensure_ascii=False)
    assert sorted(json.loads(line)["name"] for line in lines) == names


def test_the_readme_json_lines_example_is_what_the_command_prints(tmp_path: Path) -> None:
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    marker = "$ echo 'print(\"hi\")' | pelm run --json -t local:/tmp/a -t local:/tmp/b -\n"
    assert marker in readme
    *shown, summary = readme.split(marker, 1)[1].split("```", 1)[0].splitlines()
    a, b = "local:%s/a" % tmp_path, "local:%s/b" % tmp_path
    done = pelm("run", "--json", "-t", a, "-t", b, "-", stdin=b'print("hi")\n')
    assert done.returncode == 0 and done.stderr == summary + "\n"
    # The same lines but for the names (which the example gives in one of the orders they may come in)
    # and the durations.
    printed = [json.loads(line) for line in done.stdout.splitlines()]
    expected = [json.loads(line) for line in shown]
    assert [list(e) for e in printed] == [list(e) for e in expected]
    for entry in printed + expected:
        assert isinstance(entry.pop("duration"), float)
        entry["name"] = entry["name"].rsplit("/", 1)[1]
    assert sorted(printed, key=str) == sorted(expected, key=str)
    assert [json.dumps(json.loads(line), ensure_ascii=False) for line in shown] == shown


@pytest.mark.skipif(os.name != "posix", reason="needs resource limits")
@pytest.mark.parametrize("display", ["--group", "--json"])
def test_targets_waiting_to_be_shown_hold_no_open_files(script: Any, tmp_path: Path, display: str) -> None:
    # The first target is slow; the 40 after it end, and wait to be shown,
    # long before it.  With 60 open files allowed, what they printed cannot
    # take a file each.
    names = ["slow"] + ["t%02d" % i for i in range(40)]
    job = script("import os, sys, time\n"
                 "name = os.path.basename(os.getcwd())\n"
                 "print('out of', name)\nprint('err of', name, file=sys.stderr)\n"
                 "time.sleep(2 if name == 'slow' else 0)\n")
    targets = [a for name in names for a in ("-t", "local:%s/%s" % (tmp_path, name))]
    limit = "import resource, runpy, sys; resource.setrlimit(resource.RLIMIT_NOFILE, (60, 60)); "
    limit += "sys.argv = ['pelm'] + sys.argv[1:]; runpy.run_module('varnik', run_name='__main__')"
    done = subprocess.run([PELM[0], "-c", limit, "run", display, "--parallel", "4", *targets, job],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    for name in names:
        assert ("out of " + name) in done.stdout
        assert ("err of " + name) in (done.stdout if display == "--json" else done.stderr)
