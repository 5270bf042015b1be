"""The hosts of a session: each target's, made once, and a pool's free target, taken through its lock."""

import contextlib
import importlib
import time
import warnings
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Tuple, Type

import pytest

from varnik.pytest_plugin.settings import FIXTURE, LabSettings

if TYPE_CHECKING:
    from varnik.host.linux.linux import Linux
    from varnik.targets.base import Target
    from varnik.targets.options import TargetOptions

#: The longest pause between two rounds over a pool whose targets are all busy.
_MAX_PAUSE = 2.0
#: Failed attempts at a target's lock (other than finding it busy) after which a pool leaves it out.
_LOCK_FAILURES = 3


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


class Lab:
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
        return param_of(item)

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


#: Where the session's Lab is kept while it lasts, for the hooks that look at its targets.
LAB = pytest.StashKey[Lab]()


def param_of(item: pytest.Item) -> Optional[str]:
    """The target text that ``item`` was made for, without a pool (None: it takes no host)."""
    callspec = getattr(item, "callspec", None)
    text = callspec.params.get(FIXTURE) if callspec is not None else None
    return text if isinstance(text, str) else None
