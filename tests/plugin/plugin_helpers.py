"""Helpers of the plugin's tests: source for inner test files, and checks of what boards recorded."""

from pathlib import Path
from typing import List

#: Source of a helper for inner test files: run a script (its text or lines) on a host, return its output lines.
RUN_HELPER = r'''
from varnik.wrapper import ScriptWrapper


def run(host, script):
    [result] = host.run_wrapper_method({"wrapper": ScriptWrapper(script), "method": "script", "params": {}})
    assert result["rc"] == 0, result
    return result["stdout"]
'''

#: Source of a helper for inner test files of a pool: a run that records on its board, in the file
#: runs.log of its working directory, the worker that ran it, and when it started and ended.
RECORD_HELPER = RUN_HELPER + r'''
import os


def record(host, seconds=0.2):
    worker = os.environ.get("PYTEST_XDIST_WORKER", "main")
    run(host, [
        "import time",
        "start = time.time()",
        "time.sleep(%r)" % seconds,
        "with open('runs.log', 'a') as log:",
        "    log.write('%s %%r %%r\\n' %% (start, time.time()))" % worker,
    ])
'''

#: A conftest that runs each test on every target before the next test, so that pytest sets up
#: pelm_host again for a target that it set up before (it would group the tests by target).
INTERLEAVED = '''
import pytest


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(items):
    items.sort(key=lambda item: item.nodeid.split("[")[0])
'''


def runs_on(log: Path) -> List[str]:
    """The workers whose runs a board recorded in ``log``, in order; checks that no two runs overlapped."""
    runs = sorted((line.split() for line in log.read_text().splitlines()), key=lambda fields: float(fields[1]))
    assert runs, "no run was recorded in %s" % log
    for before, after in zip(runs, runs[1:]):
        assert float(after[1]) >= float(before[2]), "two runs overlap in %s: %s and %s" % (log, before, after)
    return [fields[0] for fields in runs]


def no_lock_left(root: Path) -> None:
    """Check that the local root ``root`` is free: its lock can be taken at once, and no holder is recorded."""
    from varnik.targets.errors import TargetBusyError
    from varnik.targets.local import LocalTarget

    lock = root / ".pelm.lock"
    assert not lock.exists() or lock.read_bytes() == b"", "the record of %s was left behind" % root
    try:
        with LocalTarget(root=str(root)).lock(timeout=0):
            pass
    except TargetBusyError:
        raise AssertionError("the lock of %s was left behind" % root) from None
