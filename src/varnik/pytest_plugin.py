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
in the words of ``pelm run --target``.  Without either, the local target:
the same default as ``pelm run`` and ``Pelm()``, so a test file written on a
desk runs there as it is, and runs on the lab's boards once they are named.

Each target
    By default a test that takes ``pelm_host`` runs once for each target,
    with the target's name in its id (``test_the_board_runs_linux[board7]``).
    Each target's host is made and connected once per test session, at the
    first test that needs it, and closed when the session ends.  A target
    that cannot be reached fails the setup of its first test with the
    reason, and of each later test of it at once, without trying again.
    Under pytest-xdist (``-n N``), ``--dist loadgroup`` keeps all the tests
    of one target on one worker.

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
    the pool, with a warning.

``pelm_target_options`` is a session fixture that gives the options the
plugin passes with every target text (``Pelm(text, **options)``, see
:func:`varnik.targets.open_target`); it gives none, and a ``conftest.py``
overrides it to set, for instance, ``identity`` or ``timeout``.
"""

import contextlib
import importlib
import math
import os
import time
import warnings
from typing import TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Mapping, Optional, Tuple

import pytest

from varnik.targets_file import TargetsFileError, read_targets_file

if TYPE_CHECKING:
    from varnik.host.linux.linux import Linux
    from varnik.targets.base import Target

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


class LabSettings:
    """What the command line says about targets."""

    def __init__(self, targets: List[str], named: bool, pool: bool, pool_timeout: float,
                 ssh_transport: Optional[str] = None) -> None:
        #: The target texts, in the order given, each once.
        self.targets = targets
        #: Whether the command line named them (else: the local target).
        self.named = named
        #: Whether each worker takes one free target (else: each test runs on each).
        self.pool = pool
        #: Seconds a worker of a pool waits for a free target.
        self.pool_timeout = pool_timeout
        #: The transport of SSH targets that the command line chose (None: the options', else the default).
        self.ssh_transport = ssh_transport

    def options(self, given: Mapping[str, Any]) -> Dict[str, Any]:
        """The target options ``given`` (of ``pelm_target_options``), with the command line's transport
        unless they choose one."""
        options = dict(given)
        if self.ssh_transport is not None and options.get("ssh_transport") is None:
            options["ssh_transport"] = self.ssh_transport
        return options


_SETTINGS = pytest.StashKey[LabSettings]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("pelm", "tests on targets through the pelm_host fixture")
    group.addoption("--pelm-target", action="append", dest="pelm_targets", default=[], metavar="TARGET",
                    help="a target for tests that use pelm_host (repeatable): local, local:DIR, "
                         "ssh://[user@]host[:port] or a host alias of ~/.ssh/config (default: local)")
    group.addoption("--pelm-targets-file", action="append", dest="pelm_targets_files", default=[],
                    metavar="FILE",
                    help="a file of targets, one a line; '#' starts a comment (repeatable)")
    group.addoption("--pelm-pool", action="store_true", dest="pelm_pool", default=False,
                    help="run each test once, on a free target: each worker (-n) takes one target "
                         "through its lock and keeps it for its session")
    group.addoption("--pelm-pool-timeout", dest="pelm_pool_timeout", default=DEFAULT_POOL_TIMEOUT,
                    metavar="SECONDS", type=float,
                    help="how long a worker of --pelm-pool waits for a free target "
                         "(default: %(default)s; inf: without limit)")
    group.addoption("--pelm-ssh-transport", dest="pelm_ssh_transport", choices=("openssh", "paramiko"),
                    default=None,
                    help="how SSH targets are reached: OpenSSH's client (the default where ssh is 8.4 or "
                         "newer) or paramiko; an ssh_transport of pelm_target_options wins")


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
    timeout = config.getoption("pelm_pool_timeout")
    if math.isnan(timeout) or timeout < 0:
        raise pytest.UsageError("pelm: --pelm-pool-timeout must be 0 or more seconds (or inf), not %s" % timeout)
    named = bool(targets)
    return LabSettings(targets if named else ["local"], named, config.getoption("pelm_pool"), timeout,
                       config.getoption("pelm_ssh_transport"))


def _worker(config: pytest.Config) -> Tuple[str, int, int]:
    """This process's xdist worker: its id, its index and the number of workers ("", 0, 1 without xdist)."""
    workerinput = getattr(config, "workerinput", None)
    if not workerinput:
        return "", 0, 1
    worker_id = str(workerinput.get("workerid", ""))
    digits = worker_id[2:] if worker_id.startswith("gw") else ""
    return worker_id, int(digits) if digits.isdigit() else 0, int(workerinput.get("workercount", 1))


def pytest_configure(config: pytest.Config) -> None:
    settings = lab_settings(config)
    workers = getattr(config.option, "numprocesses", None)
    if settings.pool and not hasattr(config, "workerinput") and isinstance(workers, int) \
            and workers > len(settings.targets):
        config.issue_config_time_warning(pytest.PytestWarning(
            "pelm: %d workers share %d target(s) of --pelm-pool: %d of them wait until another worker "
            "ends its session, up to --pelm-pool-timeout (%g s); -n auto starts one worker per target"
            % (workers, len(settings.targets), workers - len(settings.targets), settings.pool_timeout)),
            stacklevel=2)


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
    metafunc.parametrize(FIXTURE, [pytest.param(text, id=text,
                                                marks=[pytest.mark.xdist_group(text)] if grouped else [])
                                   for text in settings.targets],
                         indirect=True, scope="session")


# -- the hosts of a session -----------------------------------------------------------


def _host_class() -> "Callable[..., Linux]":
    """The Pelm class of the compiled module."""
    module = importlib.import_module("varnik.host.service.pelm")
    host_class: Callable[..., Linux] = module.Pelm
    return host_class


def _connect(target: "Target") -> None:
    """Open a target's connection now, if it has one, so that a dead board fails a setup, not a test."""
    connect = getattr(target, "connect", None)
    if callable(connect):
        connect()


def _one_target_twice(texts: List[str], options: Mapping[str, Any]) -> Optional[str]:
    """:func:`varnik.targets.one_target_twice` of the targets of ``texts``; opening one connects nowhere."""
    from varnik.targets import one_target_twice, open_target

    named: List[Tuple[str, Tuple[str, ...]]] = []
    for text in texts:
        try:
            with open_target(text, **options) as target:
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
        #: The lock of the pool's target, held until the session ends.
        self._held = contextlib.ExitStack()
        #: Why two of the targets are one ("": each is its own), once looked at.
        self._twice: Optional[str] = None

    def _refuse_one_target_twice(self, options: Mapping[str, Any]) -> None:
        """Fail each setup when two target texts come to one target, as ``pelm run`` refuses them.

        Looked at once, at the first host asked for: what a text comes to
        may depend on the options of ``pelm_target_options``.
        """
        if self._twice is None:
            self._twice = ""
            if len(self.settings.targets) > 1:
                self._quiet_imports()
                self._twice = _one_target_twice(self.settings.targets, options) or ""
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
        if text in self._failures:
            pytest.fail("pelm: %s: %s (found at its first test; not tried again in this session)"
                        % (text, self._failures[text]), pytrace=False)
        from varnik.targets.errors import TargetError

        self._quiet_imports()
        made: Optional[Linux] = None
        try:
            made = _host_class()(text, **options)
            _connect(made.target)
        except BaseException as exc:
            if made is not None:
                with contextlib.suppress(Exception):
                    made.close()
            if not isinstance(exc, TargetError):
                self._failures[text] = "%s: %s" % (type(exc).__name__, exc)
                raise
            self._failures[text] = exc.message
        else:
            self._hosts[text] = made
            return made
        # Outside the handler, so that the failure shows the target's message alone.
        pytest.fail("pelm: %s: %s" % (text, self._failures[text]), pytrace=False)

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
        self._refuse_one_target_twice(options)
        self._quiet_imports()
        try:
            target = self._take_free_target(options)
        except _NoFreeTarget as exc:
            failure = str(exc)
        else:
            try:
                self._pool_host = _host_class()(target)
            except BaseException:
                self._held.close()
                target.close()
                raise
            return self._pool_host
        pytest.fail(failure, pytrace=False)

    def _pool_order(self) -> List[str]:
        """The pool's targets, from a different one for each worker, so that workers seldom meet."""
        targets = self.settings.targets
        start = self.worker_index % len(targets)
        return targets[start:] + targets[:start]

    def _take_free_target(self, options: Mapping[str, Any]) -> "Target":
        from varnik.targets import open_target
        from varnik.targets.errors import TargetBusyError, TargetError, error_text

        order = self._pool_order()
        opened: Dict[str, Target] = {}
        busy: Dict[str, str] = {}
        left_out: Dict[str, str] = {}
        failed_locks: Dict[str, int] = {}
        taken: Optional[str] = None
        deadline = time.monotonic() + self.settings.pool_timeout
        pause = 0.05

        def leave_out(text: str, why: str) -> None:
            left_out[text] = why
            busy.pop(text, None)
            warnings.warn(pytest.PytestWarning("pelm: %s is left out of the pool: %s" % (text, why)), stacklevel=1)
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
                            target = opened[text] = open_target(text, **options)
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
        return opened[taken]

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
    try:
        yield lab
    finally:
        lab.close()


@pytest.fixture(scope="session")
def pelm_host(request: pytest.FixtureRequest, _pelm_lab: _Lab,
              pelm_target_options: Dict[str, Any]) -> "Linux":
    """A Pelm host on a target of ``--pelm-target`` / ``--pelm-targets-file`` (default: local).

    Each test that takes it runs once per target, its id naming the target;
    with ``--pelm-pool``, once, on the target that its worker took.  The
    host is connected once per session and closed at its end.
    """
    options = _pelm_lab.settings.options(pelm_target_options)
    if _pelm_lab.settings.pool:
        return _pelm_lab.pool_host(options)
    text: Optional[str] = getattr(request, "param", None)
    if text is None:
        pytest.fail("pelm: pelm_host was requested by getfixturevalue(); take it as an argument of the "
                    "test or of a fixture, so that the test runs once per target", pytrace=False)
    return _pelm_lab.host(text, options)
