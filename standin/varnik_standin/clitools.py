"""Running the pelm command in a subprocess, for the tests of the command."""

import os
import subprocess
import sys
from typing import Any, Dict, List, Optional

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
