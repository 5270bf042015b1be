"""Tests on boards: the pytest plugin of pelm and its ``pelm_host`` fixture.

The plugin comes with the package (entry point ``pytest11``), so pytest
loads it in every run of an environment where the package is installed.
It costs a run that does not use it nothing: it adds its options and
otherwise waits until a test asks for ``pelm_host``; only then are the
targets opened and the compiled module and the SSH library imported.

A test that takes the fixture ``pelm_host`` gets a ``Pelm`` host on a
target::

    def test_the_board_runs_linux(pelm_host):
        [result] = pelm_host.run_wrapper_method(
            {"wrapper": ScriptWrapper("import os\\nprint(os.uname().sysname)"),
             "method": "script", "params": {}})
        assert result["stdout"] == ["Linux"]

Targets come from ``--pelm-target TARGET`` (repeatable) and
``--pelm-targets-file FILE`` (repeatable; see :mod:`varnik.targets_file`),
in the words of ``pelm run --target``, and from ``--pelm-inventory FILE``
with ``--pelm-limit PATTERN`` (see :mod:`varnik.inventory`), whose hosts
are named in test ids by their inventory names.  Without either, the local target:
the same default as ``pelm run`` and ``Pelm()``, so a test file written on a
desk runs there as it is, and runs on the lab's boards once they are named.

Each target
    By default a test that takes ``pelm_host`` runs once for each target,
    with the target's name in its id (``test_the_board_runs_linux[board7]``).
    Each target's host is made and connected once per test session, at the
    first test that needs it, and closed when the session ends.  A target
    that cannot be reached fails the setup of its first test with the
    reason, and of each later test of it at once, without trying again.
    So does a target that stops answering, or whose connection is lost and
    cannot be made again, during a test: the tests of it that are left fail
    at once with that first reason, instead of each waiting out a timeout.
    Under pytest-xdist (``-n N``) the plugin keeps all the tests of one
    target on one worker (it sets ``--dist loadgroup`` when the command line
    names targets and leaves ``--dist`` out), so that its workers never take
    turns at one board's lock; with another ``--dist`` given, it says so at
    the start.

A pool of targets (``--pelm-pool``)
    Each test runs once, on any free target.  Every worker of pytest-xdist
    (or pytest itself, without ``-n``) takes a free target from the list at
    its first test that needs one and keeps it for the rest of its session.
    A target is taken by holding its lock (:meth:`varnik.targets.base.Target.lock`),
    which lives on the target itself: no two workers drive one board at
    once, and neither does any other process, of this machine or another,
    that takes the lock.  A worker that finds every target
    busy waits for one to be freed, up to ``--pelm-pool-timeout`` seconds
    (default 600; ``inf`` waits without limit), then fails its tests with
    who holds each target.  With more workers than targets, the workers left
    over wait until another one ends its session; ``-n auto`` starts one
    worker per target.  A target that cannot be reached, or whose lock
    fails (other than by being held) a few times running, is left out of
    the pool, with a warning; so is one that stops answering during a
    test, and its worker takes another free target for its next tests.

Each failure names its target: in a test's id without a pool; with one, in
the failure's heading (``test_x on board7``) and at the start of its
message, so in the short summary too.  Either way each test's JUnit XML
record has the property ``pelm_target``.

The SSH library's own log records (a server's banner that did not come,
with its traceback) are kept out of the logs that pytest captures: from the
first test that takes ``pelm_host`` to the end of the session, the plugin
sets the level of the ``paramiko`` logger above ``CRITICAL``, unless that
logger has a level of its own or pytest's ``--log-level`` (``log_level``)
is given.

``pelm_target_options`` is a session fixture that gives the options the
plugin passes with every target text (``Pelm(text, **options)``, see
:func:`varnik.targets.open_target`); it gives none, and a ``conftest.py``
overrides it to set, for instance, ``identity`` or ``timeout``.
"""

import contextlib
import importlib
import logging
import math
import os
import time
import warnings
from typing import TYPE_CHECKING, Any, Callable, Dict, Generator, Iterator, List, Mapping, Optional, Set, Tuple, Type

import pytest

from varnik.targets_file import TargetsFileError, read_targets_file

if TYPE_CHECKING:
    from varnik.host.linux.linux import Linux
    from varnik.targets.base import Target
    from varnik.targets.options import TargetOptions

__all__ = ["DEFAULT_POOL_TIMEOUT", "LabSettings", "pelm_host", "pelm_target_options"]

#: Seconds a worker of a pool waits for a free target by default.
DEFAULT_POOL_TIMEOUT = 600.0
#: The name of the fixture that gives a host.
FIXTURE = "pelm_host"
#: The longest pause between two rounds over a pool whose targets are all busy.
_MAX_PAUSE = 2.0
#: Failed attempts at a target's lock (other than finding it busy) after which a pool leaves it out.
_LOCK_FAILURES = 3
#: How many target names the report header shows.
_HEADER_NAMES = 5
#: The xdist distribution that keeps each target's tests on one worker.
_LOADGROUP = "loadgroup"
#: The key of the controller's word to its workers that it chose loadgroup for them.
_LOADGROUP_CHOSEN = "pelm_loadgroup"
#: The name of JUnit XML's property that names a test's target.
PROPERTY = "pelm_target"
#: The SSH library's logger, and the level that keeps its records out of pytest's logs.
_SSH_LOGGER = "paramiko"
_QUIET = logging.CRITICAL + 1


class LabSettings:
    """What the command line says about targets."""

    def __init__(self, targets: List[str], named: bool, pool: bool, pool_timeout: float,
                 names: Optional[Dict[str, str]] = None) -> None:
        #: The target texts, in the order given, each once.
        self.targets = targets
        #: The name shown for a target text, where it is not the text itself (an inventory's host).
        self.names = names or {}
        #: Whether the command line named them (else: the local target).
        self.named = named
        #: Whether each worker takes one free target (else: each test runs on each).
        self.pool = pool
        #: Seconds a worker of a pool waits for a free target.
        self.pool_timeout = pool_timeout


_SETTINGS = pytest.StashKey[LabSettings]()
#: Whether this controller chose loadgroup for its workers.
_CHOSE_LOADGROUP = pytest.StashKey[bool]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("pelm", "tests on targets through the pelm_host fixture")
    group.addoption("--pelm-target", action="append", dest="pelm_targets", default=[], metavar="TARGET",
                    help="a target for tests that use pelm_host (repeatable): local, local:DIR, "
                         "ssh://[user@]host[:port] or a host alias of ~/.ssh/config (default: local)")
    group.addoption("--pelm-targets-file", action="append", dest="pelm_targets_files", default=[],
                    metavar="FILE",
                    help="a file of targets, one a line; '#' starts a comment (repeatable)")
    group.addoption("--pelm-inventory", dest="pelm_inventory", default=None, metavar="FILE",
                    help="the hosts of an inventory in Ansible's INI or YAML format, named by their names there")
    group.addoption("--pelm-limit", dest="pelm_limit", default=None, metavar="PATTERN",
                    help="only the hosts of --pelm-inventory that PATTERN matches (as pelm run --limit)")
    group.addoption("--pelm-pool", action="store_true", dest="pelm_pool", default=False,
                    help="run each test once, on a free target: each worker (-n) takes one target "
                         "through its lock and keeps it for its session")
    group.addoption("--pelm-pool-timeout", dest="pelm_pool_timeout", default=DEFAULT_POOL_TIMEOUT,
                    metavar="SECONDS", type=float,
                    help="how long a worker of --pelm-pool waits for a free target "
                         "(default: %(default)s; inf: without limit)")


def lab_settings(config: pytest.Config) -> LabSettings:
    """The settings of ``config``'s command line, read and checked once.

    Raises :class:`pytest.UsageError` for a targets file that cannot be
    read, a target named twice, or a negative pool timeout.
    """
    settings = config.stash.get(_SETTINGS, None)
    if settings is None:
        settings = _read_settings(config)
        config.stash[_SETTINGS] = settings
    return settings


def _read_settings(config: pytest.Config) -> LabSettings:
    targets: List[str] = []
    named_by: Dict[str, str] = {}

    def add(text: str, source: str) -> None:
        if text in named_by:
            raise pytest.UsageError("pelm: target %r is named twice (%s, %s)" % (text, named_by[text], source))
        named_by[text] = source
        targets.append(text)

    for text in config.getoption("pelm_targets"):
        if not text.strip():
            raise pytest.UsageError("pelm: --pelm-target needs a target, not an empty text")
        add(text.strip(), "--pelm-target")
    for path in config.getoption("pelm_targets_files"):
        if path == "-":
            raise pytest.UsageError("pelm: --pelm-targets-file cannot read standard input under pytest; "
                                    "give the name of a file")
        full = os.path.join(str(config.invocation_params.dir), os.path.expanduser(path))
        try:
            listed = read_targets_file(full)
        except TargetsFileError as exc:
            raise pytest.UsageError("pelm: --pelm-targets-file: %s" % exc) from None
        if not listed:
            raise pytest.UsageError("pelm: --pelm-targets-file: %s names no target" % path)
        for text in listed:
            add(text, path)
    names = _add_inventory(config, add)
    timeout = config.getoption("pelm_pool_timeout")
    if math.isnan(timeout) or timeout < 0:
        raise pytest.UsageError("pelm: --pelm-pool-timeout must be 0 or more seconds (or inf), not %s" % timeout)
    named = bool(targets)
    return LabSettings(targets if named else ["local"], named, config.getoption("pelm_pool"), timeout, names)


def _add_inventory(config: pytest.Config, add: Callable[[str, str], None]) -> Dict[str, str]:
    """Add the hosts of --pelm-inventory that --pelm-limit chooses; the name of each by its target text."""
    path, pattern = config.getoption("pelm_inventory"), config.getoption("pelm_limit")
    if path is None:
        if pattern is not None:
            raise pytest.UsageError("pelm: --pelm-limit chooses among the hosts of --pelm-inventory FILE")
        return {}
    from varnik.inventory import InventoryError, read_inventory

    try:
        inventory = read_inventory(os.path.join(str(config.invocation_params.dir), os.path.expanduser(path)))
        hosts = inventory.select(pattern)
    except InventoryError as exc:
        raise pytest.UsageError("pelm: %s: %s" % ("--pelm-limit" if exc.exit_status == 64 else "--pelm-inventory",
                                                  exc)) from None
    if not hosts:
        raise pytest.UsageError("pelm: --pelm-inventory: %s names no host" % path)
    warning = inventory.warning()
    if warning is not None:
        config.issue_config_time_warning(pytest.PytestWarning("pelm: " + warning), stacklevel=2)
    for host in hosts:
        add(host.target, "%s, host %s" % (path, host.name))
    return {host.target: host.name for host in hosts}


def _worker(config: pytest.Config) -> Tuple[str, int, int]:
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


@contextlib.contextmanager
def _quiet_ssh_library(config: pytest.Config) -> Iterator[None]:
    """Keep the SSH library's records out of pytest's captured logs, unless the user asked for a level.

    Its records of a failed connection (a banner that did not come, with a
    traceback) repeat what the target's error says, at every test of it.
    A level of the user's own is kept; so is an enclosing run's (pytester's)
    choice, put back at the end.
    """
    logger = logging.getLogger(_SSH_LOGGER)
    before = logger.level
    asked = config.getoption("log_level", None) or config.getini("log_level")
    wanted = logging.NOTSET if asked else _QUIET
    if before not in (logging.NOTSET, _QUIET) or wanted == before:
        yield
        return
    logger.setLevel(wanted)
    try:
        yield
    finally:
        logger.setLevel(before)


def pytest_report_header(config: pytest.Config) -> List[str]:
    settings = lab_settings(config)
    if not settings.named and not settings.pool:
        return []
    names = ", ".join(settings.targets[:_HEADER_NAMES])
    if len(settings.targets) > _HEADER_NAMES:
        names += " and %d more" % (len(settings.targets) - _HEADER_NAMES)
    how = "a pool: each worker takes a free target" if settings.pool else "each test runs on each target"
    return ["pelm: %d target(s), %s: %s" % (len(settings.targets), how, names)]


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
    metafunc.parametrize(FIXTURE, [pytest.param(text, id=settings.names.get(text, text),
                                                marks=[pytest.mark.xdist_group(text)] if grouped else [])
                                   for text in settings.targets],
                         indirect=True, scope="session")


# -- the hosts of a session -----------------------------------------------------------


def _host_class() -> "Type[Linux]":
    """The Pelm class of the compiled module."""
    module = importlib.import_module("varnik.host.service.pelm")
    host_class: Type[Linux] = module.Pelm
    return host_class


def _connect(target: "Target") -> None:
    """Open a target's connection now, if it has one, so that a dead board fails a setup, not a test."""
    connect = getattr(target, "connect", None)
    if callable(connect):
        connect()


def _typed_options(options: Mapping[str, Any]) -> "TargetOptions":
    """The options of ``pelm_target_options`` as targets take them (TypeError for one that none knows)."""
    from varnik.targets.options import TargetOptions

    return TargetOptions.from_keywords(options)


def _one_target_twice(texts: List[str], options: "TargetOptions") -> Optional[str]:
    """:func:`varnik.targets.one_target_twice` of the targets of ``texts``; opening one connects nowhere."""
    from varnik.targets import one_target_twice, open_target

    named: List[Tuple[str, Tuple[str, ...]]] = []
    for text in texts:
        try:
            with open_target(text, options) as target:
                named.append((text, tuple(target.identity)))
        except Exception:
            continue  # a target that cannot be opened fails its own tests, with its reason
    return one_target_twice(named)


class _Lab:
    """The hosts of one test session (of one xdist worker), closed at its end."""

    def __init__(self, settings: LabSettings, worker: Tuple[str, int, int]) -> None:
        self.settings = settings
        self.worker_id, self.worker_index, self.worker_count = worker
        self._hosts: Dict[str, Linux] = {}
        #: Why a target could not be used, by target text; it is not tried again.
        self._failures: Dict[str, str] = {}
        self._pool_host: Optional[Linux] = None
        #: The text of the pool's target that this worker holds.
        self.pool_text: Optional[str] = None
        #: Targets that this worker left out of its pool, and why.
        self._left_out: Dict[str, str] = {}
        #: Whether the pool's target was given up since the fixture last gave a host.
        self.pool_given_up = False
        #: The lock of the pool's target, held until the session ends.
        self._held = contextlib.ExitStack()
        #: Why two of the targets are one ("": each is its own), once looked at.
        self._twice: Optional[str] = None
        #: The options of pelm_target_options, and what they came to.
        self._typed: Optional[Tuple[Mapping[str, Any], TargetOptions]] = None

    def _options(self, options: Mapping[str, Any]) -> "TargetOptions":
        """``options`` as targets take them, made once (a TypeError, for an unknown one, at each call)."""
        if self._typed is None or self._typed[0] is not options:
            self._typed = (options, _typed_options(options))
        return self._typed[1]

    def _refuse_one_target_twice(self, options: Mapping[str, Any]) -> None:
        """Fail each setup when two target texts come to one target, as ``pelm run`` refuses them.

        Looked at once, at the first host asked for: what a text comes to
        may depend on the options of ``pelm_target_options``.
        """
        if self._twice is None:
            self._twice = ""
            if len(self.settings.targets) > 1:
                self._quiet_imports()
                try:
                    typed = self._options(options)
                except TypeError:
                    pass  # each target fails its own tests with it
                else:
                    self._twice = _one_target_twice(self.settings.targets, typed) or ""
        if self._twice:
            pytest.fail("pelm: %s" % self._twice, pytrace=False)

    # -- each target --------------------------------------------------------------

    def host(self, text: str, options: Mapping[str, Any]) -> "Linux":
        """The host on the target ``text``, made and connected at the first call.

        A target that fails is not tried again in this session: pytest
        sets up a session fixture again for a target whose tests it did
        not run in one stretch, and each try could wait for a connect
        timeout.
        """
        self._refuse_one_target_twice(options)
        host = self._hosts.get(text)
        if host is not None:
            return host
        self.refuse_given_up(text)
        from varnik.targets.errors import TargetError

        self._quiet_imports()
        made: Optional[Linux] = None
        message = ""
        try:
            made = _host_class()(text, target_options=self._options(options))
            _connect(made.target)
        except BaseException as exc:
            if made is not None:
                with contextlib.suppress(Exception):
                    made.close()
            first = "(found at its first test; not tried again in this session)"
            if not isinstance(exc, TargetError):
                self._failures[text] = "%s: %s %s" % (type(exc).__name__, exc, first)
                raise
            message = exc.message
            self._failures[text] = "%s %s" % (message, first)
        else:
            self._hosts[text] = made
            return made
        # Outside the handler, so that the failure shows the target's message alone.
        pytest.fail("pelm: %s: %s" % (text, message), pytrace=False)

    def refuse_given_up(self, text: str) -> None:
        """Fail at once if the target ``text`` failed before in this session, with its first reason."""
        if text in self._failures:
            pytest.fail("pelm: %s: %s" % (text, self._failures[text]), pytrace=False)

    def target_of(self, item: pytest.Item) -> Optional[str]:
        """The text of the target that ``item`` runs on, where it is known."""
        if self.settings.pool:
            return self.pool_text
        return _param_of(item)

    def host_of(self, text: str) -> "Optional[Linux]":
        """The open host on the target ``text``, if there is one."""
        if self.settings.pool:
            return self._pool_host if text == self.pool_text else None
        return self._hosts.get(text)

    def give_up(self, text: str, why: str, at: str) -> None:
        """Stop using the target ``text``, which stopped answering during the test ``at``.

        Without a pool its later tests fail at once with ``why``; in a pool
        it is left out and this worker takes another target at its next test.
        """
        host = self._pool_host if self.settings.pool else self._hosts.pop(text, None)
        if self.settings.pool:
            self._leave_out(text, why)
            self._pool_host = None
            self.pool_text = None
            self.pool_given_up = True
            with contextlib.suppress(Exception):
                self._held.close()
        else:
            self._failures[text] = "%s (given up at %s; not tried again in this session)" % (why, at)
        if host is not None:
            with contextlib.suppress(Exception):
                host.close()

    def _leave_out(self, text: str, why: str) -> None:
        self._left_out[text] = why
        warnings.warn(pytest.PytestWarning("pelm: %s is left out of the pool: %s" % (text, why)), stacklevel=2)

    def _quiet_imports(self) -> None:
        """Load the SSH target, when a target needs it, without the crypto library's note on old interpreters.

        The note is for developers of that library; the ``pelm`` command
        hides it as well, and here it would stand among the warnings of
        every test run on such an interpreter.
        """
        if all(text == "local" or text.startswith("local:") for text in self.settings.targets):
            return
        with warnings.catch_warnings():
            warnings.filterwarnings("ignore", message=r"Python \d+\.\d+ is no longer supported")
            importlib.import_module("varnik.targets.ssh")

    # -- a pool ---------------------------------------------------------------------

    def pool_host(self, options: Mapping[str, Any]) -> "Linux":
        """The host on the target that this worker took from the pool, taken at the first call.

        pytest keeps a session fixture that failed, so a worker that could
        not take a target fails each later test with the same message
        without trying again.
        """
        if self._pool_host is not None:
            return self._pool_host
        self.pool_given_up = False
        self._refuse_one_target_twice(options)
        self._quiet_imports()
        try:
            text, target = self._take_free_target(options)
        except _NoFreeTarget as exc:
            failure = str(exc)
        else:
            try:
                self._pool_host = _host_class()(target)
            except BaseException:
                self._held.close()
                target.close()
                raise
            self.pool_text = text
            return self._pool_host
        pytest.fail(failure, pytrace=False)

    def _pool_order(self) -> List[str]:
        """The pool's targets, from a different one for each worker, so that workers seldom meet."""
        targets = self.settings.targets
        start = self.worker_index % len(targets)
        return targets[start:] + targets[:start]

    def _take_free_target(self, options: Mapping[str, Any]) -> "Tuple[str, Target]":
        from varnik.targets import open_target
        from varnik.targets.errors import TargetBusyError, TargetError, error_text

        order = self._pool_order()
        opened: Dict[str, Target] = {}
        busy: Dict[str, str] = {}
        left_out = self._left_out
        failed_locks: Dict[str, int] = {}
        taken: Optional[str] = None
        deadline = time.monotonic() + self.settings.pool_timeout
        pause = 0.05

        def leave_out(text: str, why: str) -> None:
            self._leave_out(text, why)
            busy.pop(text, None)
            failed = opened.pop(text, None)
            if failed is not None:
                with contextlib.suppress(Exception):
                    failed.close()

        try:
            while taken is None:
                for text in order:
                    if text in left_out:
                        continue
                    try:
                        target = opened.get(text)
                        if target is None:
                            target = opened[text] = open_target(text, self._options(options))
                            _connect(target)
                    except (TargetError, ValueError, TypeError, OSError) as exc:
                        leave_out(text, exc.message if isinstance(exc, TargetError) else str(exc))
                        continue
                    try:
                        self._held.enter_context(target.lock(0))
                    except TargetBusyError as exc:
                        busy[text] = exc.message
                        failed_locks.pop(text, None)
                        continue
                    except Exception as exc:
                        # Another worker may have freed the lock while this one looked at it;
                        # a target whose lock keeps failing (or cannot be read) is left out.
                        why = exc.message if isinstance(exc, TargetError) else error_text(exc)
                        busy[text] = "%s: %s" % (text, why)
                        failed_locks[text] = failed_locks.get(text, 0) + 1
                        if failed_locks[text] >= _LOCK_FAILURES:
                            leave_out(text, why)
                        continue
                    taken = text
                    break
                if taken is not None:
                    break
                if len(left_out) == len(order):
                    raise _NoFreeTarget("pelm: no target of the pool can be used: %s"
                                        % "; ".join("%s: %s" % item for item in left_out.items()))
                now = time.monotonic()
                if now >= deadline:
                    raise _NoFreeTarget(self._timeout_message(busy, left_out))
                time.sleep(min(pause, deadline - now))
                pause = min(pause * 2, _MAX_PAUSE)
        finally:
            for text, target in opened.items():
                if text != taken:
                    with contextlib.suppress(Exception):
                        target.close()
        return taken, opened[taken]

    def _timeout_message(self, busy: Mapping[str, str], left_out: Mapping[str, str]) -> str:
        who = "worker %s" % self.worker_id if self.worker_id else "this run"
        message = "pelm: %s found no free target in the pool within %g s: %s" % (
            who, self.settings.pool_timeout, "; ".join(busy[text] for text in self._pool_order() if text in busy))
        if left_out:
            message += "; left out: " + "; ".join("%s: %s" % item for item in left_out.items())
        if self.worker_count > len(self.settings.targets):
            message += " (%d workers share %d target(s): give -n %d, or a longer --pelm-pool-timeout)" % (
                self.worker_count, len(self.settings.targets), len(self.settings.targets))
        return message

    # -- the end ------------------------------------------------------------------

    def close(self) -> None:
        """Free the pool's target, then close every host; the first error is raised after all are closed."""
        errors: List[BaseException] = []
        try:
            self._held.close()
        except Exception as exc:
            errors.append(exc)
        hosts = list(self._hosts.values()) + ([self._pool_host] if self._pool_host is not None else [])
        self._hosts.clear()
        self._pool_host = None
        for host in hosts:
            try:
                host.close()
            except Exception as exc:
                errors.append(exc)
        if errors:
            raise errors[0]


class _NoFreeTarget(Exception):
    """A worker of a pool could not take a target; the text says why."""


_LAB = pytest.StashKey[_Lab]()


def _param_of(item: pytest.Item) -> Optional[str]:
    """The target text that ``item`` was made for, without a pool (None: it takes no host)."""
    callspec = getattr(item, "callspec", None)
    text = callspec.params.get(FIXTURE) if callspec is not None else None
    return text if isinstance(text, str) else None


def _uses_host(item: pytest.Item) -> bool:
    return FIXTURE in getattr(item, "fixturenames", ())


# -- each test's target: named in its reports, given up when it stops answering ----------------


@pytest.hookimpl(tryfirst=True)
def pytest_runtest_setup(item: pytest.Item) -> None:
    """Fail at once a test of a target given up; in a pool, have the fixture take a new target."""
    lab = item.config.stash.get(_LAB, None)
    if lab is None or not _uses_host(item):
        return
    if lab.settings.pool:
        if lab.pool_given_up:
            _forget_host(item)
        return
    text = _param_of(item)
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


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item: pytest.Item, call: "pytest.CallInfo[None]") -> Generator[None, Any, None]:
    lab = item.config.stash.get(_LAB, None)
    text = lab.target_of(item) if lab is not None else _param_of(item)
    if text is not None and (PROPERTY, text) not in item.user_properties:
        item.user_properties.append((PROPERTY, text))  # the report takes a copy
    outcome = yield
    report: pytest.TestReport = outcome.get_result()
    if text is None or lab is None or not report.failed:
        return
    if lab.settings.pool:
        _name_target(report, text)
    why = _stopped_answering(lab.host_of(text), call.excinfo)
    if why is not None:
        lab.give_up(text, why, item.nodeid.split("::")[-1])


def _name_target(report: pytest.TestReport, text: str) -> None:
    """Put the pool's target in a failure's heading and at the start of its message (the short summary's)."""
    path, lineno, domain = report.location
    report.location = (path, lineno, "%s on %s" % (domain, text))
    crash = getattr(report.longrepr, "reprcrash", None)
    if crash is not None and isinstance(getattr(crash, "message", None), str):
        crash.message = "on %s: %s" % (text, crash.message)


def _stopped_answering(host: "Optional[Linux]", excinfo: "Optional[pytest.ExceptionInfo[BaseException]]") \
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


# -- fixtures ----------------------------------------------------------------------------


@pytest.fixture(scope="session")
def pelm_target_options() -> Dict[str, Any]:
    """Options passed with every target text that ``pelm_host`` opens: none.

    Override this session fixture in a ``conftest.py`` to give targets
    options, such as ``{"identity": "~/.ssh/lab_key", "timeout": 120}``
    (see :func:`varnik.targets.open_target`).
    """
    return {}


@pytest.fixture(scope="session")
def _pelm_lab(request: pytest.FixtureRequest) -> Iterator[_Lab]:
    """The hosts of this session; closes them when it ends."""
    lab = _Lab(lab_settings(request.config), _worker(request.config))
    request.config.stash[_LAB] = lab
    with _quiet_ssh_library(request.config):
        try:
            yield lab
        finally:
            del request.config.stash[_LAB]
            lab.close()


@pytest.fixture(scope="session")
def pelm_host(request: pytest.FixtureRequest, _pelm_lab: _Lab,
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
