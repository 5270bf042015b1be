"""The whole suite's option for running it in two passes: the tests in parallel, then the serial ones.

scripts/run-tests runs each interpreter's suite on pytest-xdist's workers
with ``--serial-tests=skip``, then once more in one process with
``--serial-tests=only``: the tests marked ``serial`` (they time themselves,
or load the machine) run with nothing else beside them.  The folders whose
tests mostly wait come first in every run (see STARTED_FIRST).
"""

import os
from pathlib import Path
from typing import List

import pytest


def pytest_addoption(parser: pytest.Parser) -> None:
    parser.addoption("--serial-tests", choices=("run", "skip", "only"), default="run",
                     help="the tests marked serial: run them with the others (default), leave them out, "
                          "or run them alone")


#: Folders whose tests mostly wait (on servers, keep-alive limits, a wheel's
#: build) run first: on pytest-xdist's workers their waiting then overlaps
#: the other tests instead of making the tail of the run.
STARTED_FIRST = ("dist", "ssh")
TESTS = Path(__file__).resolve().parent


def _started_first(item: pytest.Item) -> bool:
    try:
        folder = Path(str(item.fspath)).resolve().relative_to(TESTS).parts[0]
    except ValueError:
        return False
    return folder in STARTED_FIRST


def pytest_collection_modifyitems(config: pytest.Config, items: List[pytest.Item]) -> None:
    items.sort(key=lambda item: not _started_first(item))  # stable: each file's order kept
    which = config.getoption("--serial-tests")
    if which == "skip":
        _tell_serial_count(sum(item.get_closest_marker("serial") is not None for item in items))
    if which == "run":
        return
    keep, drop = [], []
    for item in items:
        serial = item.get_closest_marker("serial") is not None
        (keep if serial == (which == "only") else drop).append(item)
    if drop:
        config.hook.pytest_deselected(items=drop)
        items[:] = keep


#: A file where a run with ``--serial-tests=skip`` writes how many serial tests it left out, so that a caller
#: (tools/stress/run-all) starts no second pass, which waits for the machine to itself, for none.
SERIAL_COUNT_VARIABLE = "PELM_SERIAL_COUNT_FILE"


def _tell_serial_count(count: int) -> None:
    path = os.environ.get(SERIAL_COUNT_VARIABLE)
    if not path:
        return
    # Every pytest-xdist worker collects the same tests and writes the same count; each replaces the file whole.
    part = "%s.%d" % (path, os.getpid())
    with open(part, "w") as out:
        out.write("%d\n" % count)
    os.replace(part, path)


@pytest.fixture(autouse=True)
def _ssh_transport_pin(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> None:
    """A test marked ``paramiko_transport`` makes its SSH targets over paramiko, in this process and in the
    pelm commands it starts (they inherit the variable)."""
    if request.node.get_closest_marker("paramiko_transport") is not None:
        monkeypatch.setenv("PELM_SSH_TRANSPORT", "paramiko")
