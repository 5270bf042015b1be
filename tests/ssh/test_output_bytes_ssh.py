"""A board's output as it comes from a real OpenSSH server: every byte of it, whatever it is, for one target."""

import os
import signal
import subprocess
import sys
from pathlib import Path
from typing import Any

import pytest

from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import alias, needs_sshd, trust

pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")

pytestmark = needs_sshd

#: Bytes that are no text: invalid UTF-8, a NUL, escapes, a CRLF split across writes, a long line with no end.
HOSTILE = """\
import sys, time
for out in (sys.stdout.buffer, sys.stderr.buffer):
    out.write(b"bad \\xff\\xfe utf8\\nnul \\x00 byte\\nesc \\x1b[31mred\\x1b[0m\\ncrlf\\r"); out.flush()
    time.sleep(0.2)
    out.write(b"\\n" + b"x" * (3 << 20) + b"\\r"); out.flush()
"""

EXPECTED = b"bad \xff\xfe utf8\nnul \x00 byte\nesc \x1b[31mred\x1b[0m\ncrlf\r\n" + b"x" * (3 << 20) + b"\r"


def test_one_boards_output_is_passed_on_byte_for_byte(server: SSHServer, home: str, tmp_path: Path,
                                                      transport: Any) -> None:
    trust(home, server)
    alias(home, "board", server)
    job = tmp_path / "hostile.py"
    job.write_text(HOSTILE)
    env = {k: v for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "PYTHONUNBUFFERED")}
    env["HOME"] = home
    done = subprocess.run([sys.executable, "-m", "varnik", "run", *transport.args, "-t", "board", str(job)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120,
                          preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout == EXPECTED
    assert done.stderr == EXPECTED
