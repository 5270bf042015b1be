"""A local target's working directory that its user may not enter is an error naming it, not a run.

The check runs as an unprivileged user (root enters every directory): a child
interpreter that gives up root once it has loaded what it needs; "python" is
this machine's python3, which that user may run.
"""

import os
import shutil
import subprocess
import sys
import tempfile
from typing import Iterator

import pytest

NOBODY = 65534
SYSTEM_PYTHON = "/usr/bin/python3"

CHECK = """\
import os, sys
from varnik.targets.errors import NoPythonError, TargetError
from varnik.targets.local import LocalTarget
os.setgroups([])
os.setgid(%d)
os.setuid(%d)
target = LocalTarget(root=sys.argv[1], python=%r)
try:
    target.run(["python", "-c", "open('/opt/ran', 'w')"], cwd="/opt/closed")
    print("ran")
except NoPythonError as exc:
    print("no python:", exc)
except TargetError as exc:
    print(int(exc.exit_status), exc)
print(target.run(["python", "-c", "import os; print(os.getcwd())"], cwd="/opt")["stdout"], end="")
""" % (NOBODY, NOBODY, SYSTEM_PYTHON)

pytestmark = pytest.mark.skipif(os.name != "posix" or os.geteuid() != 0 or not os.access(SYSTEM_PYTHON, os.X_OK),
                                reason="needs root (to become another user) and %s" % SYSTEM_PYTHON)


@pytest.fixture
def root() -> Iterator[str]:
    """A local root of nobody's, with /opt/closed that only root may enter."""
    made = tempfile.mkdtemp(prefix="pelm-cwd-")
    try:
        os.chmod(made, 0o755)
        opt = os.path.join(made, "opt")
        os.mkdir(opt)
        os.chown(opt, NOBODY, NOBODY)
        os.mkdir(os.path.join(opt, "closed"), 0o700)
        yield made
    finally:
        shutil.rmtree(made)


def test_a_cwd_that_cannot_be_entered_is_told_and_nothing_runs(root: str) -> None:
    done = subprocess.run([sys.executable, "-c", CHECK, root], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=60, cwd="/")
    assert done.returncode == 0, done.stderr
    told, after = done.stdout.splitlines()
    assert told == "74 the working directory /opt/closed on local cannot be entered (no search permission)"
    assert after == os.path.join(root, "opt")
    assert not os.path.exists(os.path.join(root, "opt", "ran"))
