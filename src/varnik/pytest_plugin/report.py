"""What the reports say of the targets: the header, each test's target, and a pool's target in its failures."""

from typing import Any, Generator, List

import pytest

from varnik.pytest_plugin.given_up import stopped_answering
from varnik.pytest_plugin.lab import LAB, param_of
from varnik.pytest_plugin.settings import lab_settings

#: How many target names the report header shows.
_HEADER_NAMES = 5
#: The name of JUnit XML's property that names a test's target.
PROPERTY = "pelm_target"


def pytest_report_header(config: pytest.Config) -> List[str]:
    settings = lab_settings(config)
    if not settings.named and not settings.pool:
        return []
    names = ", ".join(settings.targets[:_HEADER_NAMES])
    if len(settings.targets) > _HEADER_NAMES:
        names += " and %d more" % (len(settings.targets) - _HEADER_NAMES)
    how = "a pool: each worker takes a free target" if settings.pool else "each test runs on each target"
    return ["pelm: %d target(s), %s: %s" % (len(settings.targets), how, names)]


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: "pytest.CallInfo[None]") -> Generator[None, Any, None]:
    lab = item.config.stash.get(LAB, None)
    text = lab.target_of(item) if lab is not None else param_of(item)
    name = lab_settings(item.config).name_of(text) if text is not None else None
    if name is not None and (PROPERTY, name) not in item.user_properties:
        item.user_properties.append((PROPERTY, name))  # the report takes a copy
    outcome = yield
    report: pytest.TestReport = outcome.get_result()
    if text is None or name is None or lab is None or not report.failed:
        return
    if lab.settings.pool:
        _name_target(report, name)
    why = stopped_answering(lab.host_of(text), call.excinfo)
    if why is not None:
        lab.give_up(text, why, item.nodeid.split("::")[-1])


def _name_target(report: pytest.TestReport, name: str) -> None:
    """Put the pool's target in a failure's heading and at the start of its message (the short summary's)."""
    path, lineno, domain = report.location
    report.location = (path, lineno, "%s on %s" % (domain, name))
    crash = getattr(report.longrepr, "reprcrash", None)
    if crash is not None and isinstance(getattr(crash, "message", None), str):
        crash.message = "on %s: %s" % (name, crash.message)
