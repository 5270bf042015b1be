"""What a script printed before its timeout or an interrupt is shown, though it never flushed.

pelm runs here without PYTHONUNBUFFERED in its environment, as most users do.
"""

import json
import os
import signal
import subprocess
import time
from pathlib import Path
from typing import Dict

import pytest

from varnik_standin.clitools import PELM

pytestmark = pytest.mark.usefixtures("pelm_module")

#: Prints a line without flushing, then sleeps.
SLOW = "import time\nprint('first')\nopen('started', 'w').close()\ntime.sleep(30)\nprint('second')\n"


@pytest.fixture
def slow(tmp_path: Path) -> str:
    path = tmp_path / "slow.py"
    path.write_text(SLOW)
    return str(path)


def buffered_env() -> Dict[str, str]:
    return {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}


@pytest.mark.parametrize("json_output", [False, True], ids=["text", "json"])
def test_a_timeout_keeps_the_first_line(tmp_path: Path, slow: str, json_output: bool) -> None:
    args = ["run", "--root", str(tmp_path / "root"), "--timeout", "1"] + (["--json"] if json_output else [])
    done = subprocess.run(PELM + args + [slow], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=buffered_env(), timeout=60)
    assert done.returncode == 124
    if json_output:
        result = json.loads(done.stdout)
        assert result["stdout"] == ["first"] and result["exit_status"] == 124
    else:
        assert done.stdout == "first\n"
        assert "did not finish within 1 s" in done.stderr


@pytest.mark.skipif(os.name != "posix", reason="POSIX signals")
def test_an_interrupt_keeps_the_first_line(tmp_path: Path, slow: str) -> None:
    root = tmp_path / "root"
    proc = subprocess.Popen(PELM + ["run", "--root", str(root), slow], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, universal_newlines=True, env=buffered_env(),
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 30
    while not (root / "started").exists():
        assert time.monotonic() < deadline, "the script did not start"
        time.sleep(0.02)
    time.sleep(0.3)
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=15)
    assert proc.returncode == 130
    assert out == "first\n"


def test_hello_prints_its_lines_in_order(tmp_path: Path) -> None:
    # Standard output and standard error share one pipe: the order is the order of the prints.
    example = Path(__file__).resolve().parents[2] / "examples" / "hello.py"
    read, write = os.pipe()
    with os.fdopen(read) as reader:
        done = subprocess.run(PELM + ["run", "--root", str(tmp_path / "root"), str(example)],
                              stdout=write, stderr=write, env=buffered_env(), timeout=60)
        os.close(write)
        lines = reader.read().splitlines()
    assert done.returncode == 0
    assert [line.split()[0] for line in lines] == ["Hello", "Python", "Working", "This"]
