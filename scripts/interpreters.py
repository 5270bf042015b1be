"""The CPython interpreters and the processors that the scripts of this tree run on.

scripts/run-tests, scripts/build-wheels, scripts/check-warnings and
tools/stress/run-all all find their interpreters here: each CPython minor
version from 3.7 on that pyenv has, at its newest patch release.  It runs on
every interpreter we support (3.7 included) with the standard library alone.

Run as a program, it prints one interpreter a line, "X.Y PATH":

    python3 scripts/interpreters.py          # every pyenv CPython 3.7+
    python3 scripts/interpreters.py 3.7      # the newest pyenv CPython 3.7 (exit 1 when there is none)
"""

import glob
import os
import re
import subprocess
import sys
from typing import Dict, List, Optional, Tuple

#: The oldest CPython that the package supports.
OLDEST = (3, 7)


def pyenv_root() -> str:
    """Where pyenv keeps its interpreters (``pyenv root``, else ~/.pyenv)."""
    try:
        return subprocess.run(["pyenv", "root"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              universal_newlines=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return os.path.expanduser("~/.pyenv")


def pyenv_interpreters() -> Dict[str, str]:
    """"X.Y" -> the python of the newest pyenv CPython X.Y.Z, for each minor version from 3.7 on, oldest first."""
    root = pyenv_root()
    found: Dict[Tuple[int, int], Tuple[int, int, int]] = {}
    for path in glob.glob(os.path.join(root, "versions", "*", "bin", "python")):
        m = re.fullmatch(r"(\d+)\.(\d+)\.(\d+)", os.path.basename(os.path.dirname(os.path.dirname(path))))
        if m:
            v = (int(m.group(1)), int(m.group(2)), int(m.group(3)))
            if v[:2] >= OLDEST and v > found.get(v[:2], (0, 0, 0)):
                found[v[:2]] = v
    return {"%d.%d" % k: os.path.join(root, "versions", "%d.%d.%d" % v, "bin", "python")
            for k, v in sorted(found.items())}


def pyenv_python(minor: str) -> Optional[str]:
    """The python of the newest pyenv CPython of a minor version ("3.7"); None when pyenv has none."""
    return pyenv_interpreters().get(minor)


def version_of(python: str) -> str:
    """"X.Y" of the interpreter at ``python``."""
    return subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, universal_newlines=True,
                          check=True).stdout.strip()


def usable_cpus() -> int:
    """The processors this process may run on (fewer than the machine has in a container or under taskset)."""
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 2


def main(argv: List[str]) -> int:
    found = pyenv_interpreters()
    if argv:
        chosen = {minor: found[minor] for minor in argv if minor in found}
        if len(chosen) < len(argv):
            print("interpreters: no pyenv CPython %s (have: %s)"
                  % (", ".join(m for m in argv if m not in found), ", ".join(found) or "none"), file=sys.stderr)
            return 1
        found = chosen
    for minor, path in found.items():
        print(minor, path)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
