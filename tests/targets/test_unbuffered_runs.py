"""A script's output comes as it prints it, without flushing, and what came before a timeout is kept.

These run with PYTHONUNBUFFERED removed from this process's environment, as
on a board and for most users: the target must unbuffer the script itself.
"""

import time
from typing import Dict, List, Tuple

import pytest

from machines import Machine
from varnik.targets.errors import TargetTimeoutError

#: Prints a line, sleeps, prints another: never a flush.
SLOW = "import time\nprint('first')\ntime.sleep(%g)\nprint('second')\n"


@pytest.fixture(autouse=True)
def buffered_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delenv("PYTHONUNBUFFERED", raising=False)


def timed_run(machine: Machine, pause: float, env: Dict[str, str]) -> Tuple[List[Tuple[float, str]], float]:
    seen: List[Tuple[float, str]] = []
    result = machine.target.run(["python", "-c", SLOW % pause], env=env,
                                on_line=lambda stream, line: seen.append((time.monotonic(), line)))
    ended = time.monotonic()
    assert result["rc"] == 0 and result["stdout"] == "first\nsecond\n"
    return seen, ended


def test_a_line_arrives_when_it_is_printed(machine: Machine) -> None:
    seen, ended = timed_run(machine, 3, {})
    assert [line for _, line in seen] == ["first", "second"]
    assert ended - seen[0][0] >= 2.5


def test_the_callers_environment_may_keep_the_buffering(machine: Machine) -> None:
    # An empty PYTHONUNBUFFERED is Python's "unset": the caller asked for buffered output.
    seen, ended = timed_run(machine, 1.5, {"PYTHONUNBUFFERED": ""})
    assert [line for _, line in seen] == ["first", "second"]
    assert ended - seen[0][0] < 1.0


def test_what_was_printed_before_a_timeout_is_kept(machine: Machine) -> None:
    lines: List[str] = []
    with pytest.raises(TargetTimeoutError) as failed:
        machine.target.run(["python", "-c", SLOW % 30], timeout=1, on_line=lambda stream, line: lines.append(line))
    assert failed.value.stdout == "first\n"
    assert lines == ["first"]
