"""pelm run's output as the world gives it: a terminal that goes away, hostile names, terminals that take no colour."""

import fcntl
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time
from pathlib import Path
from typing import Any, List

import pytest

from varnik_standin.clitools import on_a_terminal

pytestmark = pytest.mark.usefixtures("pelm_module")

PELM = [sys.executable, "-m", "varnik", "run"]

#: Writes its pid to "pid" in its working directory, says "up", and sleeps long.
WAITS = "import os, time\nopen('pid', 'w').write(str(os.getpid()))\nprint('up', flush=True)\ntime.sleep(60)\n"


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


@pytest.mark.parametrize("options, count", [
    ([], 1), ([], 2), (["--json"], 1), (["--json"], 2), (["--group"], 2),
], ids=["one target", "two targets", "json, one target", "json, two targets", "group"])
def test_a_terminal_closed_mid_run_stops_the_runs_and_ends_pelm_as_hung_up(script: Any, tmp_path: Path,
                                                                          options: List[str], count: int) -> None:
    """The terminal is pelm's controlling terminal and all its outputs; closing it hangs pelm up (SIGHUP)."""
    roots = [tmp_path / ("r%d" % i) for i in range(count)]
    targets = [a for root in roots for a in ("-t", "local:%s" % root)]
    master, slave = pty.openpty()

    def own_terminal() -> None:
        os.setsid()
        fcntl.ioctl(0, termios.TIOCSCTTY, 0)

    proc = subprocess.Popen(PELM + options + targets + [script(WAITS)], stdin=slave, stdout=slave, stderr=slave,
                            preexec_fn=own_terminal)
    os.close(slave)
    try:
        deadline = time.monotonic() + 30
        while not all((root / "pid").exists() and (root / "pid").read_text() for root in roots):
            assert time.monotonic() < deadline and proc.poll() is None, "the scripts did not start"
            if select.select([master], [], [], 0.02)[0]:
                os.read(master, 65536)
        pids = [int((root / "pid").read_text()) for root in roots]
        os.close(master)
        master = -1
        status = proc.wait(timeout=30)
    finally:
        if master >= 0:
            os.close(master)
        if proc.poll() is None:
            proc.kill()
    assert status == 128 + signal.SIGHUP  # not 120, the interpreter's own for an output it could not flush
    deadline = time.monotonic() + 5
    while any(_alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert [pid for pid in pids if _alive(pid)] == []


# -- names with control characters ------------------------------------------------------------

#: Prints a line on each stream and fails with 3.
FAILS = "import sys\nprint('out')\nprint('err', file=sys.stderr)\nsys.exit(3)\n"


@pytest.mark.parametrize("options, shape", [
    ([], "{name}: out"), (["--group"], "==> {name} <=="), (["--check"], "{name}: ok: connected"),
], ids=["lines", "group", "check"])
@pytest.mark.parametrize("terminal", [False, True], ids=["pipe", "terminal"])
def test_a_targets_control_characters_are_escaped_in_pelms_own_lines(script: Any, tmp_path: Path, terminal: bool,
                                                                     options: List[str], shape: str) -> None:
    """A name that clears the screen cannot do so through a prefix, a header, the status line or the summary."""
    hostile, plain = "local:%s/e\x1b[2Jv" % tmp_path, "local:%s/b" % tmp_path
    shown = hostile.replace("\x1b", "\\033")
    check = options == ["--check"]
    args = options + ["--color", "never", "-t", hostile, "-t", plain, script(FAILS)]
    if terminal:
        status, out, err = on_a_terminal(["run"] + args)
    else:
        done = subprocess.run(PELM + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
        status, out, err = done.returncode, done.stdout, done.stderr
    assert status == (0 if check else 3), err
    # What goes to a pipe names the target as given, for grep; a terminal's lines are escaped.
    lines = out.decode().splitlines()
    for name in (shown if terminal else hostile, plain):
        assert [line for line in lines if line.startswith(shape.format(name=name))] != [], lines
    assert (b"\x1b" in out) is not terminal
    if check:
        return
    lines = err.decode().splitlines()
    # Standard error is a pipe: the script's line and the name in a prefix or header as written.
    assert ("==> %s <==" % hostile if options else "%s: err" % hostile) in lines
    assert [line for line in lines if line.startswith("pelm: ") and "\x1b" in line] == []
    assert "pelm: %s: exit status 3" % shown in lines
    assert lines[-1] == "pelm: 0 of 2 targets succeeded; failed: %s: 3 script failed, %s: 3 script failed" % (
        shown, plain)
