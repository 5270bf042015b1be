"""The hosts of a session: each target's, made once at its first test, or the one of the pool this worker took."""

import contextlib
import dataclasses
import importlib
import warnings
from typing import TYPE_CHECKING, Any, Dict, List, Mapping, Optional, Tuple, Type

import pytest

from varnik.pytest_plugin.pool import NoFreeTarget, Pool
from varnik.pytest_plugin.settings import FIXTURE, LabSettings

if TYPE_CHECKING:
    from varnik.host.linux.linux import Linux
    from varnik.targets.base import Target
    from varnik.targets.options import TargetOptions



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


def _typed_options(options: Mapping[str, Any], ssh_transport: Optional[str] = None) -> "TargetOptions":
    """The options of ``pelm_target_options`` as targets take them (TypeError for one that none knows).

    ``ssh_transport`` (the command line's) is the transport unless the options choose one.
    """
    from varnik.targets.options import TargetOptions

    typed = TargetOptions.from_keywords(options)
    if ssh_transport is None or typed.ssh.ssh_transport is not None:
        return typed
    return dataclasses.replace(typed, ssh=dataclasses.replace(typed.ssh, ssh_transport=ssh_transport))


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
        self._hosts: Dict[str, Linux] = {}
        #: Why a target could not be used, by target text; it is not tried again.
        self._failures: Dict[str, str] = {}
        #: This worker's target of the pool, with --pelm-pool.
        self.pool = Pool(settings, worker)
        #: Why two of the targets are one ("": each is its own), once looked at.
        self._twice: Optional[str] = None
        #: The options of pelm_target_options, and what they came to.
        self._typed: Optional[Tuple[Mapping[str, Any], TargetOptions]] = None

    def _options(self, options: Mapping[str, Any]) -> "TargetOptions":
        """``options`` as targets take them, made once (a TypeError, for an unknown one, at each call)."""
        if self._typed is None or self._typed[0] is not options:
            self._typed = (options, _typed_options(options, self.settings.ssh_transport))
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
            return self.pool.text
        return param_of(item)

    def host_of(self, text: str) -> "Optional[Linux]":
        """The open host on the target ``text``, if there is one."""
        if self.settings.pool:
            return self.pool.host if text == self.pool.text else None
        return self._hosts.get(text)

    def give_up(self, text: str, why: str, at: str) -> None:
        """Stop using the target ``text``, which stopped answering during the test ``at``.

        Without a pool its later tests fail at once with ``why``; in a pool
        it is left out and this worker takes another target at its next test.
        """
        if self.settings.pool:
            host = self.pool.give_up(text, why)
        else:
            host = self._hosts.pop(text, None)
            self._failures[text] = "%s (given up at %s; not tried again in this session)" % (why, at)
        if host is not None:
            with contextlib.suppress(Exception):
                host.close()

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
        if self.pool.host is not None:
            return self.pool.host
        self.pool.given_up = False
        self._refuse_one_target_twice(options)
        self._quiet_imports()
        from varnik.targets import open_target

        try:
            return self.pool.take(lambda text: open_target(text, self._options(options)), _connect,
                                  lambda target: _host_class()(target))
        except NoFreeTarget as exc:
            failure = str(exc)
        pytest.fail(failure, pytrace=False)

    # -- the end ------------------------------------------------------------------

    def close(self) -> None:
        """Free the pool's target, then close every host; the first error is raised after all are closed."""
        errors: List[BaseException] = []
        try:
            self.pool.release()
        except Exception as exc:
            errors.append(exc)
        hosts = list(self._hosts.values()) + ([self.pool.host] if self.pool.host is not None else [])
        self._hosts.clear()
        self.pool.host = None
        for host in hosts:
            try:
                host.close()
            except Exception as exc:
                errors.append(exc)
        if errors:
            raise errors[0]


#: Where the session's Lab is kept while it lasts, for the hooks that look at its targets.
LAB = pytest.StashKey[Lab]()


def param_of(item: pytest.Item) -> Optional[str]:
    """The target text that ``item`` was made for, without a pool (None: it takes no host)."""
    callspec = getattr(item, "callspec", None)
    text = callspec.params.get(FIXTURE) if callspec is not None else None
    return text if isinstance(text, str) else None
