"""The targets that stopped answering during a test: their later tests fail at once, or a pool takes another."""

from typing import TYPE_CHECKING, Optional, Set

import pytest

from varnik.pytest_plugin.lab import LAB, param_of
from varnik.pytest_plugin.settings import FIXTURE

if TYPE_CHECKING:
    from varnik.host.linux.linux import Linux


def _uses_host(item: pytest.Item) -> bool:
    return FIXTURE in getattr(item, "fixturenames", ())


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item: pytest.Item) -> None:
    """Fail at once a test of a target given up; in a pool, have the fixture take a new target."""
    lab = item.config.stash.get(LAB, None)
    if lab is None or not _uses_host(item):
        return
    if lab.settings.pool:
        if lab.pool.given_up:
            _forget_host(item)
        return
    text = param_of(item)
    if text is not None:
        lab.refuse_given_up(text)


def _forget_host(item: pytest.Item) -> None:
    """Tear down the cached ``pelm_host`` (and what was made from it), so that this test sets it up anew.

    pytest does the same itself when a session fixture's parameter changes.
    """
    fixtureinfo = getattr(item, "_fixtureinfo", None)
    request = getattr(item, "_request", None)
    if fixtureinfo is None or request is None:
        return
    for fixturedef in fixtureinfo.name2fixturedefs.get(FIXTURE, ()):
        if fixturedef.cached_result is not None:
            fixturedef.finish(request)


def stopped_answering(host: "Optional[Linux]", excinfo: "Optional[pytest.ExceptionInfo[BaseException]]") \
        -> Optional[str]:
    """Why ``host``'s target is gone, if a target's error ended the test and left it without a connection."""
    if host is None or excinfo is None:
        return None
    if getattr(host.target, "connected", True):
        return None
    from varnik.targets.errors import TargetError

    seen: Set[int] = set()
    exc: Optional[BaseException] = excinfo.value
    while exc is not None and id(exc) not in seen:
        if isinstance(exc, TargetError):
            return exc.message
        seen.add(id(exc))
        exc = exc.__cause__ or exc.__context__
    return None
