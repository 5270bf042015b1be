"""A local target's working directory that its user may not enter is an error naming it, not a run.

The check runs as an unprivileged user (root enters every directory), in a
forked child that gives up root; "python" is this machine's python3, which
that user may run.
"""

import os
import shutil
import tempfile
from typing import Iterator, List

import pytest

from varnik.targets.errors import NoPythonError, TargetError
from varnik.targets.local import LocalTarget

NOBODY = 65534
SYSTEM_PYTHON = "/usr/bin/python3"

pytestmark = pytest.mark.skipif(os.name != "posix" or os.geteuid() != 0 or not os.access(SYSTEM_PYTHON, os.X_OK),
                                reason="needs root (to become another user) and %s" % SYSTEM_PYTHON)


@pytest.fixture
def root() -> Iterator[str]:
    """A local root that nobody (65534) may use, with /opt/closed that only root may enter."""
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


def as_nobody(root: str) -> List[str]:
    """What the runs of a local target in ``root`` give, run by user nobody in a forked child."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report through the pipe, never return into pytest
        status = 1
        try:
            os.close(read)
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            target = LocalTarget(root=root, python=SYSTEM_PYTHON)
            try:
                target.run(["python", "-c", "open('/opt/ran', 'w')"], cwd="/opt/closed")
                told = "ran"
            except NoPythonError as exc:
                told = "no python: %s" % exc
            except TargetError as exc:
                told = "%d %s" % (exc.exit_status, exc)
            after = target.run(["python", "-c", "import os; print(os.getcwd())"], cwd="/opt")["stdout"]
            os.write(write, ("%s\n%s" % (told, after)).encode())
            status = 0
        except BaseException as exc:
            os.write(write, ("failed: %r\n" % exc).encode())
        finally:
            os._exit(status)
    os.close(write)
    with os.fdopen(read) as reader:
        lines = reader.read().splitlines()
    _, status = os.waitpid(pid, 0)
    assert status == 0, lines
    return lines


def test_a_cwd_that_cannot_be_entered_is_told_and_nothing_runs(root: str) -> None:
    told, after = as_nobody(root)
    assert told == "74 the working directory /opt/closed on local cannot be entered (no search permission)"
    assert after == os.path.join(root, "opt")
    assert not os.path.exists(os.path.join(root, "opt", "ran"))
