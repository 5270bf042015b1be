"""pelm run's output as a lab reads it: its shape whatever names the targets, progress bars, colours, lock waits."""

import getpass
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Dict, List, Optional

import pytest

from varnik.targets.local import LocalTarget
from varnik_standin.clitools import on_a_terminal, read_until

pytestmark = pytest.mark.usefixtures("pelm_module")

PELM = [sys.executable, "-m", "varnik", "run"]

#: Prints a line on each stream and fails with 3.
FAILS = "import sys\nprint('out')\nprint('err', file=sys.stderr)\nsys.exit(3)\n"


def pelm(*args: str, stdin: Optional[bytes] = None, env: Optional[Dict[str, str]] = None
         ) -> "subprocess.CompletedProcess[str]":
    done = subprocess.run(PELM + list(args), input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=120, env=dict(os.environ, **(env or {})))
    return subprocess.CompletedProcess(done.args, done.returncode, done.stdout.decode(), done.stderr.decode())


def start(*args: str, env: Optional[Dict[str, str]] = None) -> "subprocess.Popen[bytes]":
    return subprocess.Popen(PELM + list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, **(env or {})),
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


# -- one target of a file is shown as several are ----------------------------------------------

@pytest.mark.parametrize("how", ["-t", "--targets-file", "--targets-file -", "--inventory"])
def test_only_one_target_of_t_has_the_plain_shape(script: Any, tmp_path: Path, how: str) -> None:
    """A script that parses the output sees one shape for any length of file: names, status line, summary."""
    text = "local:%s" % (tmp_path / "a")
    name, stdin, args = text, None, []  # type: Tuple[str, Optional[bytes], List[str]]
    if how == "-t":
        args = ["-t", text]
    elif how == "--targets-file":
        (tmp_path / "lab.txt").write_text("# the bench\n%s\n" % text)
        args = ["--targets-file", str(tmp_path / "lab.txt")]
    elif how == "--targets-file -":
        stdin, args = (text + "\n").encode(), ["--targets-file", "-"]
    else:
        (tmp_path / "lab.ini").write_text("[bench]\nbench1 ansible_connection=local\n")
        name, args = "bench1", ["--inventory", str(tmp_path / "lab.ini"), "--root", str(tmp_path / "a")]
    job = script(FAILS)
    done = pelm(*args, job, stdin=stdin)
    as_json = pelm("--json", *args, job, stdin=stdin)
    assert done.returncode == as_json.returncode == 3, done.stderr
    if how == "-t":
        assert (done.stdout, done.stderr) == ("out\n", "err\n")
        assert json.loads(as_json.stdout) == {"rc": 3, "stdout": ["out"], "stderr": ["err"]}
        return
    assert (done.stdout, done.stderr) == ("%s: out\n" % name, "%s: err\npelm: %s: exit status 3\n"
                                          "pelm: 0 of 1 targets succeeded; failed: %s: 3 script failed\n"
                                          % (name, name, name))
    [line] = as_json.stdout.splitlines()
    entry = json.loads(line)
    assert (entry["name"], entry["rc"], entry["exit_status"], entry["stdout"], entry["stderr"], entry["error"]) == (
        name, 3, 3, ["out"], ["err"], None)
    assert as_json.stderr.splitlines()[-1] == "pelm: 0 of 1 targets succeeded; failed: %s: 3 script failed" % name


# -- progress bars -----------------------------------------------------------------------------

#: A progress bar that waits for the file "go" in its working directory after its first step.
BAR = """\
import os, sys, time
out = sys.stdout.buffer
out.write(b"10%\\r"); out.flush()
deadline = time.time() + 20
while not os.path.exists("go") and time.time() < deadline:
    time.sleep(0.02)
out.write(b"50%\\r\\xff\\x1b[2K" if os.path.exists("go") else b"never saw go\\r"); out.flush()
out.write(b"done\\n")
"""


def test_one_targets_progress_bar_is_passed_on_byte_for_byte_as_it_comes(script: Any, tmp_path: Path) -> None:
    proc = start("-t", "local:%s" % (tmp_path / "a"), script(BAR))
    try:
        first = read_until(proc, lambda seen: b"\r" in seen)  # no line feed has come: the bar's first step shows
        (tmp_path / "a" / "go").touch()
        rest, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert (proc.returncode, err) == (0, b"")
    assert (first, first + rest) == (b"10%\r", b"10%\r50%\r\xff\x1b[2Kdone\n")


def test_with_several_targets_each_step_of_a_bar_is_a_line_behind_its_name(script: Any, tmp_path: Path) -> None:
    names = ["local:%s" % (tmp_path / n) for n in ("a", "b")]
    proc = start("-t", names[0], "-t", names[1], script(BAR))
    try:
        firsts = read_until(proc, lambda seen: seen.count(b"\n") == 2)  # while both bars wait
        for n in ("a", "b"):
            (tmp_path / n / "go").touch()
        rest, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 0, err
    assert sorted(firsts.decode().splitlines()) == ["%s: 10%%" % n for n in names]
    lines = (firsts + rest).decode("utf-8", "replace").splitlines()
    for name in names:
        # Off a terminal the rest of a segment stays as written, its invalid byte replaced.
        assert [line for line in lines if line.startswith(name + ": ")] == [
            name + ": 10%", name + ": 50%", name + ": \ufffd\x1b[2Kdone"]
    assert "\r" not in (firsts + rest).decode("utf-8", "replace")


# -- colours ----------------------------------------------------------------------------------

COLOURED = re.compile(rb"\x1b\[([0-9;]+)m(local:[^\x1b]*)\x1b\[0m: ")


@pytest.mark.parametrize("args, no_color, term, terminal, coloured", [
    ([], None, "xterm", True, True),
    ([], "1", "xterm", True, False),
    ([], "", "xterm", True, True),  # an empty NO_COLOR counts as unset
    ([], None, "xterm", False, False),
    ([], None, "dumb", True, False),  # a terminal that takes no escape sequences
    ([], None, None, True, True),
    (["--color", "always"], "1", "xterm", False, True),
    (["--color", "always"], "1", "dumb", True, True),  # the command line wins over the environment
    (["--color", "never"], None, "xterm", True, False),
    (["--color", "auto"], None, "xterm", True, True),
    (["--json", "--color", "always"], None, "xterm", True, False),
], ids=["auto on a terminal", "NO_COLOR", "empty NO_COLOR", "auto on a pipe", "TERM=dumb", "no TERM", "always",
        "always on a dumb terminal", "never", "auto given", "JSON"])
def test_each_targets_name_has_its_own_colour_on_a_terminal(script: Any, tmp_path: Path, args: List[str],
                                                           no_color: Optional[str], term: Optional[str],
                                                           terminal: bool, coloured: bool) -> None:
    names = ["local:%s" % (tmp_path / n) for n in ("a", "b")]
    env = dict(os.environ)
    env.pop("NO_COLOR", None)
    env.pop("TERM", None)
    if no_color is not None:
        env["NO_COLOR"] = no_color
    if term is not None:
        env["TERM"] = term
    argv = args + ["-t", names[0], "-t", names[1], script("print('hi')\n")]
    if terminal:
        status, out, err = on_a_terminal(["run"] + argv, env)
    else:
        done = subprocess.run(PELM + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=60)
        status, out, err = done.returncode, done.stdout, done.stderr
    assert status == 0, err
    found = {name.decode(): code for code, name in COLOURED.findall(out)}
    if not coloured:
        assert found == {} and b"\x1b" not in out
        if "--json" in args:
            assert sorted(json.loads(line)["name"] for line in out.splitlines()) == names
        else:
            assert sorted(out.splitlines()) == sorted(("%s: hi" % n).encode() for n in names)
        return
    assert sorted(found) == names and found[names[0]] != found[names[1]]
    assert sorted(COLOURED.sub(lambda m: m.group(2) + b": ", out).splitlines()) == sorted(
        ("%s: hi" % n).encode() for n in names)


# -- defaults that fit a lab ------------------------------------------------------------------

#: Marks its root, then waits (up to 20 s) until every root beside it is marked: ends 0 only if all ran at once.
TOGETHER = """\
import glob, os, sys, time
open("here", "w").close()
deadline = time.time() + 20
while len(glob.glob("../r*/here")) < int(sys.argv[1]) and time.time() < deadline:
    time.sleep(0.05)
sys.exit(0 if len(glob.glob("../r*/here")) >= int(sys.argv[1]) else 9)
"""


def test_every_target_runs_at_once_by_default(script: Any, tmp_path: Path) -> None:
    count = 12  # more than the old default of 8
    targets = [a for i in range(count) for a in ("-t", "local:%s" % (tmp_path / ("r%d" % i)))]
    started = time.monotonic()
    done = pelm(*targets, script(TOGETHER), str(count))
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines()[-1] == "pelm: %d of %d targets succeeded" % (count, count)
    assert time.monotonic() - started < 25


@pytest.mark.parametrize("held, said", [(2.5, True), (0.2, False)], ids=["held 2.5 s", "held 0.2 s"])
def test_a_wait_for_a_lock_is_said_once_after_a_second(script: Any, tmp_path: Path, held: float,
                                                        said: bool) -> None:
    names = ["local:%s" % (tmp_path / n) for n in ("a", "b")]
    (tmp_path / "a").mkdir()
    job = script("print('ran')\n")
    with LocalTarget(root=str(tmp_path / "a")).lock():
        proc = start("--lock-timeout", "30", "-t", names[0], "-t", names[1], job)
        if said:  # held on well after the free target has run, when the other has long been waiting
            first = read_until(proc, lambda seen: b"\n" in seen)
        time.sleep(held)  # else let go before pelm has waited a second, whenever it began
    rest, err = proc.communicate(timeout=60)
    out = (first if said else b"") + rest
    assert proc.returncode == 0, err
    assert sorted(out.decode().splitlines()) == ["%s: ran" % n for n in names]
    waits = [line for line in err.decode().splitlines() if "waiting for" in line]
    if not said:
        assert waits == []
        return
    [line] = waits
    assert line.startswith("pelm: waiting for %s's lock, held by process %d of %s on %s since "
                           % (names[0], os.getpid(), getpass.getuser(), socket.gethostname())), line
    assert re.search(r" since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \(run [0-9a-f]+\)$", line), line


# -- uploads beside the script's imports ---------------------------------------------------------

IMPORTS = "import sys, helper\nprint(helper.WHO, helper.__file__)\nprint([p for p in sys.path if p == '/given'])\n"


@pytest.mark.parametrize("put, env, where", [
    ("{t}/lib/helper.py", [], "{root}/helper.py"),
    ("{t}/lib/helper.py:mods/helper.py", [], "{root}/mods/helper.py"),
    ("{t}/lib/helper.py:{t}/elsewhere/helper.py", [], "{root}{t}/elsewhere/helper.py"),  # below the local root
    ("{t}/lib/helper.py", ["--env", "PYTHONPATH=/given"], "{root}/helper.py"),
], ids=["working directory", "a directory below it", "an absolute path", "beside a PYTHONPATH of --env"])
def test_an_uploaded_module_can_be_imported(script: Any, tmp_path: Path, put: str, env: List[str],
                                            where: str) -> None:
    (tmp_path / "lib").mkdir()
    (tmp_path / "lib" / "helper.py").write_text("WHO = 'the helper'\n")
    (tmp_path / "elsewhere").mkdir()
    root = tmp_path / "root"
    done = pelm("--root", str(root), "--put", put.format(t=tmp_path), *env, script(IMPORTS))
    assert done.returncode == 0, done.stderr
    given = ["/given"] if env else []
    assert done.stdout == "the helper %s\n%r\n" % (where.format(t=tmp_path, root=root), given)


# -- signals ---------------------------------------------------------------------------------

#: "up" is written before the file that the tests wait for: a signal sent once the file is there finds it printed.
SLEEPS = "import time\nprint('up', flush=True)\nopen('started', 'w').close()\ntime.sleep(30)\n"


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT, signal.SIGHUP], ids=["TERM", "INT", "HUP"])
@pytest.mark.parametrize("as_json", [True, False], ids=["json", "text"])
def test_after_a_signal_the_records_and_lines_agree_with_pelms_status(script: Any, tmp_path: Path,
                                                                      signum: int, as_json: bool) -> None:
    names = ["local:%s" % (tmp_path / n) for n in ("a", "b")]
    proc = start(*(["--json"] if as_json else []), "-t", names[0], "-t", names[1], script(SLEEPS))
    try:
        deadline = time.monotonic() + 30
        while not all((tmp_path / n / "started").exists() for n in ("a", "b")):
            assert time.monotonic() < deadline and proc.poll() is None, "the scripts did not start"
            time.sleep(0.02)
        proc.send_signal(signum)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 128 + signum
    if as_json:
        entries = [json.loads(line) for line in out.decode().splitlines()]
        assert sorted((e["name"], e["exit_status"], e["rc"]) for e in entries) == [(n, 128 + signum, None)
                                                                                    for n in names]
    text = err.decode()
    for name in names:  # the line of the signal and the summary name each stopped target once between them
        assert text.count(name) == 1, text
    line, summary = text.splitlines()
    assert line.startswith("pelm: error: ") and signal.Signals(signum).name in line
    assert summary.startswith("pelm: 0 of 2 targets succeeded; stopped: ")


def test_one_stopped_target_is_named_by_the_line_of_the_signal(script: Any, tmp_path: Path) -> None:
    """Without a summary, the line of the signal names the target it stopped."""
    proc = start("--json", "-t", "local:%s" % (tmp_path / "a"), script(SLEEPS))
    try:
        deadline = time.monotonic() + 30
        while not (tmp_path / "a" / "started").exists():
            assert time.monotonic() < deadline and proc.poll() is None, "the script did not start"
            time.sleep(0.02)
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert proc.returncode == 143
    document = json.loads(out)
    assert (document["rc"], document["exit_status"], document["stdout"]) == (None, 143, ["up"])
    assert err.decode() == "pelm: error: terminated (SIGTERM); stopped the run on local:%s\n" % (tmp_path / "a")

