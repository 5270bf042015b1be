"""SIGINT, SIGTERM and SIGHUP to pelm stop every script in progress and end it with 128 + N."""

import os
import signal
import subprocess
import time
from pathlib import Path
from typing import List

import pytest

from varnik.targets.local import LocalTarget
from varnik_standin.clitools import PELM

pytestmark = [pytest.mark.skipif(os.name != "posix", reason="POSIX signals"), pytest.mark.usefixtures("pelm_module")]

# Prints a line, notes that it started, leaves a child in its process group
# that would note "survived" after 1 s, and sleeps.
SLEEPER = """\
import subprocess, sys, time
subprocess.Popen([sys.executable, "-c", "import time; time.sleep(1); open('survived', 'w').close()"])
print("started", flush=True)
open("started", "w").close()
time.sleep(30)
"""

WORDS = {signal.SIGINT: "interrupted (SIGINT)", signal.SIGTERM: "terminated (SIGTERM)",
         signal.SIGHUP: "hung up (SIGHUP)"}


def default_dispositions() -> None:
    # A process started in the background of a non-interactive shell inherits
    # SIGINT ignored; give pelm the default, as a terminal would.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def start(args: List[str]) -> "subprocess.Popen[str]":
    return subprocess.Popen(PELM + ["run"] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            universal_newlines=True, preexec_fn=default_dispositions)


def wait_for(paths: List[Path], timeout: float = 30) -> None:
    deadline = time.monotonic() + timeout
    while not all(p.exists() for p in paths):
        assert time.monotonic() < deadline, "the scripts did not start"
        time.sleep(0.02)


@pytest.mark.parametrize("signum, count", [(signal.SIGTERM, 1), (signal.SIGHUP, 2), (signal.SIGINT, 2)],
                         ids=["SIGTERM, one target", "SIGHUP, two targets", "SIGINT, two targets"])
def test_a_signal_stops_every_script_shows_the_output_and_exits_128_plus_n(
        tmp_path: Path, signum: signal.Signals, count: int) -> None:
    roots = [tmp_path / ("r%d" % i) for i in range(count)]
    script = tmp_path / "sleeper.py"
    script.write_text(SLEEPER)
    proc = start([a for r in roots for a in ("-t", "local:%s" % r)] + [str(script)])
    wait_for([r / "started" for r in roots])
    proc.send_signal(signum)
    out, err = proc.communicate(timeout=15)
    assert proc.returncode == 128 + signum
    expected = ["started"] if count == 1 else sorted("local:%s: started" % r for r in roots)
    assert sorted(out.splitlines()) == expected
    line, *summary = err.splitlines()
    names = ["local:%s" % r for r in roots]
    if count > 1:  # both were stopped: neither failed on its own; the summary alone names them
        assert line == "pelm: error: %s" % WORDS[signum]
        [text] = summary
        head, stopped = text.split("; stopped: ")
        assert head == "pelm: 0 of 2 targets succeeded" and sorted(stopped.split(", ")) == names
    else:
        assert line == "pelm: error: %s; stopped the run on %s" % (WORDS[signum], names[0])
        assert summary == []
    time.sleep(1.5)
    assert [r for r in roots if (r / "survived").exists()] == []


def test_a_signal_ends_a_wait_for_a_busy_target(tmp_path: Path) -> None:
    root = tmp_path / "r"
    script = tmp_path / "s.py"
    script.write_text("print('never')\n")
    with LocalTarget(root=str(root)).lock():
        proc = start(["--root", str(root), str(script)])
        time.sleep(1)  # pelm is waiting for the lock by now, or soon will be
        started = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=15)
    assert proc.returncode == 143 and time.monotonic() - started < 5
    assert out == "" and err.startswith("pelm: error: terminated (SIGTERM)")


def test_an_ignored_hangup_stays_ignored(tmp_path: Path) -> None:
    # As under nohup: pelm keeps running when its terminal goes away.
    root = tmp_path / "r"
    script = tmp_path / "s.py"
    script.write_text("import time\nopen('started', 'w').close()\ntime.sleep(1)\nprint('finished')\n")

    def ignore_hangup() -> None:
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
    proc = subprocess.Popen(PELM + ["run", "--root", str(root), str(script)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, preexec_fn=ignore_hangup)
    wait_for([root / "started"])
    proc.send_signal(signal.SIGHUP)
    out, err = proc.communicate(timeout=15)
    assert (proc.returncode, out, err) == (0, "finished\n", "")


