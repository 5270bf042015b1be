"""The whole suite's option for running it in two passes: the tests in parallel, then the serial ones.

scripts/run-tests runs each interpreter's suite on pytest-xdist's workers
with ``--serial-tests=skip``, then once more in one process with
``--serial-tests=only``: the tests marked ``serial`` (they time themselves,
or load the machine) run with nothing else beside them.  The folders whose
tests mostly wait come first in every run (see STARTED_FIRST).

With ``PELM_TEST_MATRIX=narrow`` (scripts/run-tests sets it for the
interpreters between the oldest and the newest it runs), the suite leaves
out what the oldest and newest interpreters cover on their own: the SSH
tests' runs over the transport that is not the default one (the
parametrised runs and the tests marked ``paramiko_transport`` when OpenSSH's
client is the default), and the build of the module-only wheel.  Unset, or
``full``, runs everything.
"""

import os
from pathlib import Path
from typing import List, Optional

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


#: The variable that narrows the suite: ``full`` (the default) or ``narrow``.
MATRIX_VARIABLE = "PELM_TEST_MATRIX"
#: The fixtures that run a test once per SSH transport, and the transport each of their values stands for.
TRANSPORT_PARAMETERS = {"transport": {"paramiko": "paramiko", "openssh": "openssh"},
                        "machine": {"ssh": "paramiko", "openssh": "openssh"}}


def _matrix() -> str:
    value = os.environ.get(MATRIX_VARIABLE, "full").strip().lower() or "full"
    if value not in ("full", "narrow"):
        raise pytest.UsageError("%s=%s: it is full or narrow" % (MATRIX_VARIABLE, value))
    return value


def _transport_of(item: pytest.Item) -> Optional[str]:
    """The SSH transport that ``item`` was parametrised with, if any."""
    params = getattr(getattr(item, "callspec", None), "params", {})
    for name, transports in TRANSPORT_PARAMETERS.items():
        if name in params and params[name] in transports:
            return transports[params[name]]
    return None


def _left_out_when_narrow(item: pytest.Item, default: str) -> bool:
    if item.get_closest_marker("wheel_build") is not None:
        return True
    transport = _transport_of(item)
    if transport is None and item.get_closest_marker("paramiko_transport") is not None:
        transport = "paramiko"
    return transport is not None and transport != default


def pytest_report_header(config: pytest.Config) -> str:
    if _matrix() == "narrow":
        return ("%s=narrow: the runs over the SSH transport that is not the default one and the wheel build "
                "are left out" % MATRIX_VARIABLE)
    return ""


def _deselect(config: pytest.Config, items: List[pytest.Item], keep: List[pytest.Item]) -> None:
    if len(keep) < len(items):
        kept = {id(item) for item in keep}
        config.hook.pytest_deselected(items=[item for item in items if id(item) not in kept])
        items[:] = keep


def pytest_collection_modifyitems(config: pytest.Config, items: List[pytest.Item]) -> None:
    items.sort(key=lambda item: not _started_first(item))  # stable: each file's order kept
    if _matrix() == "narrow":
        from varnik.targets.openssh import default_transport
        default = default_transport()
        _deselect(config, items, [item for item in items if not _left_out_when_narrow(item, default)])
    which = config.getoption("--serial-tests")
    if which == "skip":
        _tell_serial_tests([item.nodeid for item in items if item.get_closest_marker("serial") is not None])
    if which != "run":
        _deselect(config, items, [item for item in items
                                  if (item.get_closest_marker("serial") is not None) == (which == "only")])


#: A file where a run with ``--serial-tests=skip`` writes the ids of the serial tests it left out, one a line,
#: so that the caller (tools/stress/run-all, scripts/run-tests) runs just those in its second pass.
SERIAL_TESTS_VARIABLE = "PELM_SERIAL_TESTS_FILE"


def _tell_serial_tests(ids: List[str]) -> None:
    path = os.environ.get(SERIAL_TESTS_VARIABLE)
    if not path:
        return
    # Every pytest-xdist worker collects the same tests and writes the same ids; each replaces the file whole.
    part = "%s.%d" % (path, os.getpid())
    with open(part, "w") as out:
        out.write("".join(test_id + "\n" for test_id in ids))
    os.replace(part, path)


@pytest.fixture(autouse=True)
def _ssh_transport_pin(request: pytest.FixtureRequest, monkeypatch: pytest.MonkeyPatch) -> None:
    """A test marked ``paramiko_transport`` makes its SSH targets over paramiko, in this process and in the
    pelm commands it starts (they inherit the variable)."""
    if request.node.get_closest_marker("paramiko_transport") is not None:
        monkeypatch.setenv("PELM_SSH_TRANSPORT", "paramiko")
