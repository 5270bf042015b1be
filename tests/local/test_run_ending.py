"""When a local run ends: at its program's exit, at its timeout, or when stopped; and what it printed is kept."""

import os
import signal
import sys
import threading
import time
from pathlib import Path
from typing import Iterator, List

import pytest

from varnik.targets.errors import RunStoppedError, TargetTimeoutError
from varnik.targets.local import LocalTarget

pytestmark = pytest.mark.skipif(os.name != "posix", reason="sessions and process groups are POSIX")

# Leaves a child in a session of its own that holds standard output and
# standard error open for a minute; the child's pid goes to the file "escaped".
ESCAPE = """\
import subprocess, sys
child = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"], start_new_session=True)
open("escaped", "w").write(str(child.pid))
"""


@pytest.fixture
def escaped(root: Path) -> Iterator[Path]:
    """The file where a script notes the child that left its session; the child is killed afterwards."""
    path = root / "escaped"
    yield path
    if path.exists():
        try:
            os.kill(int(path.read_text()), signal.SIGKILL)
        except (OSError, ValueError):
            pass


def test_a_script_that_exits_at_once_is_not_held_up_by_a_child_that_escaped_its_session(
        target: LocalTarget, escaped: Path) -> None:
    code = ESCAPE + "print('mine')\nsys.exit(3)\n"
    started = time.monotonic()
    result = target.run([sys.executable, "-c", code], timeout=30)
    took = time.monotonic() - started
    assert (result["rc"], result["stdout"], result["stderr"]) == (3, "mine\n", "")
    assert took < LocalTarget.EXIT_GRACE + 3, took
    assert escaped.exists()


def test_a_timeout_returns_on_time_although_an_escaped_child_holds_the_output(
        target: LocalTarget, escaped: Path) -> None:
    code = ESCAPE + "print('before', flush=True)\nimport time\ntime.sleep(60)\n"
    started = time.monotonic()
    with pytest.raises(TargetTimeoutError) as info:
        target.run([sys.executable, "-c", code], timeout=1)
    took = time.monotonic() - started
    assert 1 <= took < 2.5, took
    assert info.value.stdout == "before\n"


def test_output_without_a_final_line_feed_is_kept_on_timeout(target: LocalTarget) -> None:
    code = ("import sys, time\nsys.stdout.write('no end'); sys.stdout.flush()\nprint('err', file=sys.stderr)\n"
            "time.sleep(30)\n")
    lines: List[str] = []
    with pytest.raises(TargetTimeoutError) as info:
        target.run([sys.executable, "-c", code], timeout=1, on_line=lambda stream, line: lines.append(stream + line))
    assert (info.value.stdout, info.value.stderr) == ("no end", "err\n")
    assert sorted(lines) == ["stderrerr", "stdoutno end"]


def test_a_run_ends_when_its_program_closes_its_outputs_and_then_exits(target: LocalTarget) -> None:
    code = "import os, sys, time\nprint('x', flush=True)\nos.close(1); os.close(2)\ntime.sleep(1)\nsys.exit(5)\n"
    result = target.run([sys.executable, "-c", code], timeout=10)
    assert (result["rc"], result["stdout"]) == (5, "x\n")


def _stop_when(target: LocalTarget, path: Path) -> threading.Thread:
    def wait_then_stop() -> None:
        deadline = time.monotonic() + 20
        while not path.exists() and time.monotonic() < deadline:
            time.sleep(0.02)
        target.stop()
    thread = threading.Thread(target=wait_then_stop)
    thread.start()
    return thread


def test_stop_kills_the_process_group_and_keeps_the_output(target: LocalTarget, root: Path) -> None:
    code = ("import subprocess, sys, time\n"
            "subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(1); open(\"survived\", \"w\")'])\n"
            "print('started', flush=True)\nopen('started', 'w').close()\ntime.sleep(30)\n")
    stopper = _stop_when(target, root / "started")
    started = time.monotonic()
    with pytest.raises(RunStoppedError) as info:
        target.run([sys.executable, "-c", code])
    stopper.join()
    assert time.monotonic() - started < 10
    assert info.value.stdout == "started\n" and info.value.exit_status == 130
    time.sleep(1.5)
    assert not (root / "survived").exists()
    with pytest.raises(RunStoppedError):  # a stopped target starts nothing more
        target.run([sys.executable, "-c", "open('later', 'w')"])
    assert not (root / "later").exists()


def test_stop_ends_a_wait_for_the_lock(target: LocalTarget, root: Path) -> None:
    other = LocalTarget(root=str(root))
    with other.lock():
        threading.Timer(0.3, target.stop).start()
        started = time.monotonic()
        with pytest.raises(RunStoppedError):
            with target.lock(timeout=30):
                pass
        assert time.monotonic() - started < 5
