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
