"""A head start for a run on one SSH target: its settings and its TCP connection while the SSH library loads.

Importing the SSH library takes the command most of its start-up, and it
waits on nothing but the processor; reading the settings (``ssh -G`` is a
process of its own) and connecting (after which the server starts its own
process for the connection before it says a word) wait on others.  So
:func:`begin`, called before that import, starts a thread that resolves the
settings of the target and, unless a ``ProxyCommand`` or ``ProxyJump``
carries the connection, opens its TCP connection.  The rest of the run asks
as before and gets what the thread found:

* :func:`settings_for` stands for :func:`varnik.targets.ssh_config.resolve_options`
  (for the same text and options: each call gets its own copy of one
  resolution, and an error of the resolution is raised by every call);
* :func:`take_socket` gives the first login to those settings the socket,
  or raises the error that opening it raised, in place of opening one (a
  later login, after the connection dropped, opens its own).

Only what :func:`begin` was asked for is served this way, and only within
the process that asked; without it, both functions do what they stand for.
"""

import dataclasses
import socket
import threading
from typing import Optional

from varnik.targets import ssh_config, tcp
from varnik.targets.errors import TargetError
from varnik.targets.options import SSHOptions
from varnik.targets.ssh_config import SSHSettings


def _copy(settings: SSHSettings) -> SSHSettings:
    return dataclasses.replace(settings, identity_files=list(settings.identity_files),
                               global_known_hosts=list(settings.global_known_hosts),
                               proxy_jump=[_copy(hop) for hop in settings.proxy_jump])


class _HeadStart:
    def __init__(self, text: str, options: SSHOptions) -> None:
        self.text = text
        self.options = options
        self.settings: Optional[SSHSettings] = None
        self.error: Optional[BaseException] = None
        self.sock: Optional[socket.socket] = None
        self.connect_error: Optional[TargetError] = None
        #: Whether a login took the socket (or its error).
        self.taken = False
        self.resolved = threading.Event()
        self.connected = threading.Event()
        self.thread = threading.Thread(target=self._run, name="pelm head start", daemon=True)
        self.thread.start()

    def _run(self) -> None:
        try:
            try:
                self.settings = ssh_config.resolve_options(self.text, self.options)
            except BaseException as exc:  # raised again by settings_for, in the caller's thread
                self.error = exc
        finally:
            self.resolved.set()
        try:
            settings = self.settings
            if settings is not None and settings.proxy_command is None and not settings.proxy_jump:
                try:
                    self.sock = tcp.connect(settings, hop=False)
                except TargetError as exc:  # raised again by take_socket
                    self.connect_error = exc
        finally:
            self.connected.set()


_lock = threading.Lock()
_started: Optional[_HeadStart] = None


def begin(text: str, options: SSHOptions) -> None:
    """Start resolving SSH target ``text`` with ``options``, and connecting to it."""
    global _started
    with _lock:
        if _started is None:
            _started = _HeadStart(text, options)


def _raise(error: BaseException) -> None:
    # The error was made in the head start's thread: its frames say nothing to the caller.
    error.__context__ = None
    raise error.with_traceback(None)


def settings_for(text: str, options: SSHOptions) -> SSHSettings:
    """``ssh_config.resolve_options(text, options)``: served by the head start when :func:`begin` was asked for this."""
    started = _started
    if started is None or started.text != text or started.options != options:
        return ssh_config.resolve_options(text, options)
    started.resolved.wait()
    if started.error is not None:
        _raise(started.error)
    assert started.settings is not None
    return _copy(started.settings)


def take_socket(settings: SSHSettings) -> Optional[socket.socket]:
    """The head start's connection for the first login to ``settings``, or None: the caller connects."""
    started = _started
    if started is None or started.settings is None or started.settings != settings:
        return None
    with _lock:
        if started.taken:
            return None
        started.taken = True
    started.connected.wait()
    if started.connect_error is not None:
        _raise(started.connect_error)
    return started.sock
