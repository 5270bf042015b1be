"""``pelm run`` on a board: a line printed without flush is shown at once, and kept past a timeout.

Nothing here sets PYTHONUNBUFFERED on the board (no board does), nor in pelm's environment.
"""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

from varnik_standin.ssh_helpers import alias, needs_sshd, trust

pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")

pytestmark = needs_sshd

SLOW = "import time\nprint('first')\ntime.sleep(%g)\nprint('second')\n"


def start(home, *args):
    env = {k: v for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "PYTHONUNBUFFERED")}
    env["HOME"] = home
    return subprocess.Popen([sys.executable, "-m", "varnik", "run", "-t", "board"] + list(args), env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


@pytest.fixture
def board(server, home):
    trust(home, server)
    alias(home, "board", server)
    return home


@pytest.mark.paramiko_transport
def test_the_first_line_is_shown_while_the_script_sleeps(board, tmp_path):
    script = tmp_path / "slow.py"
    script.write_text(SLOW % 3)
    proc = start(board, str(script))
    first = proc.stdout.readline()
    shown = time.monotonic()
    rest, err = proc.communicate(timeout=60)
    ended = time.monotonic()
    assert proc.returncode == 0, err
    assert (first, rest) == ("first\n", "second\n")
    assert ended - shown >= 2.5


@pytest.mark.paramiko_transport
@pytest.mark.parametrize("json_output", [False, True], ids=["text", "json"])
def test_a_timeout_keeps_what_came(board, tmp_path, json_output):
    script = tmp_path / "slow.py"
    script.write_text(SLOW % 30)
    proc = start(board, "--timeout", "1", *(["--json"] if json_output else []), str(script))
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 124, err
    if json_output:
        result = json.loads(out)
        assert result["stdout"] == ["first"] and result["exit_status"] == 124
    else:
        assert out == "first\n"


@pytest.mark.paramiko_transport
def test_an_interrupt_keeps_what_came(board, tmp_path):
    script = tmp_path / "slow.py"
    script.write_text(SLOW % 30)
    proc = start(board, str(script))
    started = time.monotonic()
    first = proc.stdout.readline()  # without the fix it comes at the end, 30 s later
    assert first == "first\n" and time.monotonic() - started < 15
    proc.send_signal(signal.SIGINT)
    rest, err = proc.communicate(timeout=30)
    assert proc.returncode == 130, err
    assert rest == "" and "interrupted (SIGINT)" in err
