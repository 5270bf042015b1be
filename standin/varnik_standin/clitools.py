"""Running the pelm command in a subprocess, for the tests of the command."""

import os
import subprocess
import sys
from typing import Any, Callable, Dict, List, Optional, Tuple

PELM = [sys.executable, "-m", "varnik"]


def pelm(*args: str, stdin: Optional[bytes] = None, env: Optional[Dict[str, str]] = None,
         timeout: float = 120, **popen: Any) -> "subprocess.CompletedProcess[str]":
    """Run ``python -m varnik`` with ``args``; outputs decoded as UTF-8."""
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    proc = subprocess.run(PELM + list(args), input=stdin, timeout=timeout,
                          env=dict(os.environ, **(env or {})), **popen)

    def decode(data: Optional[bytes]) -> str:
        return data.decode("utf-8") if data is not None else ""

    return subprocess.CompletedProcess(proc.args, proc.returncode, decode(proc.stdout), decode(proc.stderr))


def lines(text: str) -> List[str]:
    return text.splitlines()


def on_a_terminal(args: List[str], env: Optional[Dict[str, str]] = None) -> Tuple[int, bytes, bytes]:
    """Run pelm with ``args``, its standard output a terminal (raw: no newline translation), its standard error a pipe.

    Gives pelm's status and both outputs as they came; ``env`` is added to this process's environment.
    """
    import pty
    import tty

    master, slave = pty.openpty()
    tty.setraw(slave)
    try:
        proc = subprocess.Popen(PELM + args, stdout=slave, stderr=subprocess.PIPE, env=dict(os.environ, **(env or {})))
        os.close(slave)
        slave = -1
        out = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: pelm has ended, the terminal has no writer left
                break
            if not chunk:
                break
            out += chunk
        err = proc.communicate(timeout=60)[1]
    finally:
        os.close(master)
        if slave >= 0:
            os.close(slave)
    return proc.returncode, out, err


def read_until(proc: "subprocess.Popen[bytes]", done: Callable[[bytes], bool], timeout: float = 30) -> bytes:
    """What ``proc`` writes on its standard output until ``done(what came)`` is true, read as it comes."""
    import select
    import time

    assert proc.stdout is not None
    fd = proc.stdout.fileno()
    seen = b""
    deadline = time.monotonic() + timeout
    while not done(seen):
        left = deadline - time.monotonic()
        assert left > 0, "only %r came in %g s" % (seen, timeout)
        if select.select([fd], [], [], left)[0]:
            chunk = os.read(fd, 65536)
            assert chunk, "pelm ended its output after %r" % seen
            seen += chunk
    return seen
