"""The fixtures: ``pelm_host``, the options it passes with each target, and the session's hosts."""

import contextlib
import logging
from typing import TYPE_CHECKING, Any, Dict, Iterator, Optional

import pytest

from varnik.pytest_plugin.lab import LAB, Lab
from varnik.pytest_plugin.scheduling import worker_of
from varnik.pytest_plugin.settings import lab_settings

if TYPE_CHECKING:
    from varnik.host.linux.linux import Linux

#: The SSH library's logger, and the level that keeps its records out of pytest's logs.
_SSH_LOGGER = "paramiko"
_QUIET = logging.CRITICAL + 1
#: pytest's settings of a level for its logs: captured, live and to a file; each given asks for the records.
_LEVELS = ("log_level", "log_cli_level", "log_file_level")


@contextlib.contextmanager
def _quiet_ssh_library(config: pytest.Config) -> Iterator[None]:
    """Keep the SSH library's records out of pytest's captured logs, unless the user asked for a level.

    Its records of a failed connection (a banner that did not come, with a
    traceback) repeat what the target's error says, at every test of it.
    A level given for pytest's logs (captured, live or to a file) lets them
    through; a level of the user's own on the logger is kept; so is an
    enclosing run's (pytester's) choice, put back at the end.
    """
    logger = logging.getLogger(_SSH_LOGGER)
    before = logger.level
    asked = any(config.getoption(name, None) or config.getini(name) for name in _LEVELS)
    wanted = logging.NOTSET if asked else _QUIET
    if before not in (logging.NOTSET, _QUIET) or wanted == before:
        yield
        return
    logger.setLevel(wanted)
    try:
        yield
    finally:
        logger.setLevel(before)


@pytest.fixture(scope="session")
def pelm_target_options() -> Dict[str, Any]:
    """Options passed with every target text that ``pelm_host`` opens: none.

    Override this session fixture in a ``conftest.py`` to give targets
    options, such as ``{"identity": "~/.ssh/lab_key", "timeout": 120}``
    (see :func:`varnik.targets.open_target`).
    """
    return {}


@pytest.fixture(scope="session")
def _pelm_lab(request: pytest.FixtureRequest) -> Iterator[Lab]:
    """The hosts of this session; closes them when it ends."""
    lab = Lab(lab_settings(request.config), worker_of(request.config))
    request.config.stash[LAB] = lab
    with _quiet_ssh_library(request.config):
        try:
            yield lab
        finally:
            del request.config.stash[LAB]
            lab.close()


@pytest.fixture(scope="session")
def pelm_host(request: pytest.FixtureRequest, _pelm_lab: Lab,
              pelm_target_options: Dict[str, Any]) -> "Linux":
    """A Pelm host on a target of ``--pelm-target`` / ``--pelm-targets-file`` (default: local).

    Each test that takes it runs once per target, its id naming the target;
    with ``--pelm-pool``, once, on the target that its worker took.  The
    host is connected once per session and closed at its end.
    """
    if _pelm_lab.settings.pool:
        return _pelm_lab.pool_host(pelm_target_options)
    text: Optional[str] = getattr(request, "param", None)
    if text is None:
        pytest.fail("pelm: pelm_host was requested by getfixturevalue(); take it as an argument of the "
                    "test or of a fixture, so that the test runs once per target", pytrace=False)
    return _pelm_lab.host(text, pelm_target_options)
