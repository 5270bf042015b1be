"""How the tests of the targets are spread: one test per target, and pytest-xdist's workers."""

import os
from typing import Any, Generator, Optional, Tuple

import pytest

from varnik.pytest_plugin.settings import FIXTURE, lab_settings

#: The xdist distribution that keeps each target's tests on one worker.
_LOADGROUP = "loadgroup"
#: The key of the controller's word to its workers that it chose loadgroup for them.
_LOADGROUP_CHOSEN = "pelm_loadgroup"

#: Whether this controller chose loadgroup for its workers.
_CHOSE_LOADGROUP = pytest.StashKey[bool]()


def worker_of(config: pytest.Config) -> Tuple[str, int, int]:
    """This process's xdist worker: its id, its index and the number of workers ("", 0, 1 without xdist)."""
    workerinput = getattr(config, "workerinput", None)
    if not workerinput:
        return "", 0, 1
    worker_id = str(workerinput.get("workerid", ""))
    digits = worker_id[2:] if worker_id.startswith("gw") else ""
    return worker_id, int(digits) if digits.isdigit() else 0, int(workerinput.get("workercount", 1))


@pytest.hookimpl(hookwrapper=True)
def pytest_cmdline_main(config: pytest.Config) -> Generator[None, None, None]:
    """Before xdist reads ``--dist``: keep each target's tests on one worker when the user left it out."""
    if _keeps_targets_apart(config):
        config.option.dist = _LOADGROUP
        config.stash[_CHOSE_LOADGROUP] = True
    yield


def _keeps_targets_apart(config: pytest.Config) -> bool:
    """Whether this controller should choose loadgroup: workers to start, targets named, no pool, no --dist.

    xdist itself takes ``--dist no`` with ``-n`` as ``load``, so an
    explicit ``no`` counts as left out too.  Without named targets the run
    may not be a lab's at all, and its distribution is left alone.
    """
    if hasattr(config, "workerinput") or not config.pluginmanager.has_plugin("xdist"):
        return False
    if not config.getoption("numprocesses", None) or config.getoption("dist", "no") != "no" \
            or config.getoption("distload", False):
        return False
    settings = lab_settings(config)
    return settings.named and not settings.pool


@pytest.hookimpl(optionalhook=True)
def pytest_configure_node(node: Any) -> None:
    """Tell each worker that the controller chose loadgroup: a worker reads ``--dist`` from the bare command line."""
    if node.config.stash.get(_CHOSE_LOADGROUP, False):
        node.workerinput[_LOADGROUP_CHOSEN] = True


def pytest_configure(config: pytest.Config) -> None:
    settings = lab_settings(config)
    workerinput = getattr(config, "workerinput", None)
    if workerinput is not None:
        if workerinput.get(_LOADGROUP_CHOSEN):
            config.option.loadgroup = True  # what xdist sets on a worker from --dist loadgroup
        return
    workers = getattr(config.option, "numprocesses", None)
    if settings.pool and isinstance(workers, int) and workers > len(settings.targets):
        config.issue_config_time_warning(pytest.PytestWarning(
            "pelm: %d workers share %d target(s) of --pelm-pool: %d of them wait until another worker "
            "ends its session, up to --pelm-pool-timeout (%g s); -n auto starts one worker per target"
            % (workers, len(settings.targets), workers - len(settings.targets), settings.pool_timeout)),
            stacklevel=2)
    dist = getattr(config.option, "dist", "no")
    if settings.named and not settings.pool and dist not in ("no", _LOADGROUP):
        config.issue_config_time_warning(pytest.PytestWarning(
            "pelm: --dist %s sends the tests of one target to several workers, which then take turns at its "
            "lock; leave --dist out (the plugin then keeps each target's tests on one worker) or pass "
            "--dist loadgroup" % dist), stacklevel=2)


@pytest.hookimpl(optionalhook=True, tryfirst=True)
def pytest_xdist_auto_num_workers(config: pytest.Config) -> Optional[int]:
    """``-n auto`` with ``--pelm-pool``: one worker per target (unless xdist's variable says otherwise)."""
    if os.environ.get("PYTEST_XDIST_AUTO_NUM_WORKERS") or not config.getoption("pelm_pool"):
        return None
    return len(lab_settings(config).targets)


def pytest_generate_tests(metafunc: pytest.Metafunc) -> None:
    if FIXTURE not in metafunc.fixturenames:
        return
    settings = lab_settings(metafunc.config)
    if settings.pool:
        return
    grouped = metafunc.config.pluginmanager.has_plugin("xdist")
    metafunc.parametrize(FIXTURE, [pytest.param(text, id=settings.name_of(text),
                                                marks=[pytest.mark.xdist_group(group_of(text))] if grouped else [])
                                   for text in settings.targets],
                         indirect=True, scope="session")


def group_of(text: str) -> str:
    """The xdist group of the target ``text``: the text, with what would end a group in a test's id escaped.

    xdist appends ``@group`` to each test's id and takes as its group what
    follows the last ``@``, and only where no ``]`` follows it: a target
    such as ``ssh://pi@[fe80::1]`` would otherwise be cut short, or spread
    over the workers as if it had no group.
    """
    return text.replace("%", "%25").replace("@", "%40").replace("]", "%5D")
