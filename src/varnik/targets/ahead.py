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

For a fleet, :func:`resolve_all` does the first half for every target at
once, on a few threads, and connects nowhere: the check that no board is
named twice and each target's connection then use the one resolution made
for it (``ssh -G`` runs once a target).

Only what :func:`begin` or :func:`resolve_all` was asked for is served this
way, only within the process that asked, and until :func:`forget`; without
it, both functions do what they stand for.
"""

import collections
import dataclasses
import socket
import threading
from typing import Deque, Dict, Optional, Sequence

from varnik.targets import ssh_config, tcp
from varnik.targets.errors import TargetError
from varnik.targets.options import SSHOptions
from varnik.targets.ssh_config import SSHSettings


def _copy(settings: SSHSettings) -> SSHSettings:
    return dataclasses.replace(settings, identity_files=list(settings.identity_files),
                               global_known_hosts=list(settings.global_known_hosts),
                               proxy_jump=[_copy(hop) for hop in settings.proxy_jump])


class _Resolution:
    """The settings of one target, resolved in another thread: waited for, or the error it raised."""

    def __init__(self, text: str, options: SSHOptions) -> None:
        self.text = text
        self.options = options
        self.settings: Optional[SSHSettings] = None
        self.error: Optional[BaseException] = None
        self.done = threading.Event()

    def resolve(self) -> None:
        try:
            self.settings = ssh_config.resolve_options(self.text, self.options)
        except BaseException as exc:  # raised again by settings_for, in the caller's thread
            self.error = exc
        finally:
            self.done.set()

    def get(self) -> SSHSettings:
        self.done.wait()
        if self.error is not None:
            _raise(self.error)
        assert self.settings is not None
        return _copy(self.settings)


class _HeadStart:
    def __init__(self, resolution: _Resolution) -> None:
        self.resolution = resolution
        self.sock: Optional[socket.socket] = None
        self.connect_error: Optional[TargetError] = None
        #: Whether a login took the socket (or its error).
        self.taken = False
        self.connected = threading.Event()
        self.thread = threading.Thread(target=self._run, name="pelm head start", daemon=True)
        self.thread.start()

    def _run(self) -> None:
        self.resolution.resolve()
        try:
            settings = self.resolution.settings
            if settings is not None and settings.proxy_command is None and not settings.proxy_jump:
                try:
                    self.sock = tcp.connect(settings, hop=False)
                except TargetError as exc:  # raised again by take_socket
                    self.connect_error = exc
        finally:
            self.connected.set()


#: Most threads that resolve a fleet's targets at once.
RESOLVERS = 8

_lock = threading.Lock()
_started: Optional[_HeadStart] = None
#: The resolutions asked for ahead, by target text.
_resolutions: Dict[str, _Resolution] = {}


def begin(text: str, options: SSHOptions) -> None:
    """Start resolving SSH target ``text`` with ``options``, and connecting to it."""
    global _started
    with _lock:
        if _started is None:
            _started = _HeadStart(_Resolution(text, options))


def resolve_all(texts: Sequence[str], options: SSHOptions) -> None:
    """Start resolving the SSH targets ``texts`` with ``options``, at most :data:`RESOLVERS` at a time.

    Returns at once; :func:`settings_for` waits for the one it is asked for.
    """
    waiting: Deque[_Resolution] = collections.deque()
    with _lock:
        for text in texts:
            if text not in _resolutions:
                _resolutions[text] = resolution = _Resolution(text, options)
                waiting.append(resolution)

    def work() -> None:
        while True:
            try:
                resolution = waiting.popleft()  # one step: the threads share the queue without a lock
            except IndexError:
                return
            resolution.resolve()

    for _ in range(min(RESOLVERS, len(waiting))):
        threading.Thread(target=work, name="pelm resolver", daemon=True).start()


def forget() -> None:
    """Serve nothing more of what :func:`begin` and :func:`resolve_all` found; close a socket no login took."""
    global _started
    with _lock:
        started, _started = _started, None
        _resolutions.clear()
        if started is not None and not started.taken and started.connected.is_set():
            started.taken = True
            if started.sock is not None:
                started.sock.close()


def _raise(error: BaseException) -> None:
    # The error was made in the head start's thread: its frames say nothing to the caller.
    error.__context__ = None
    raise error.with_traceback(None)


def settings_for(text: str, options: SSHOptions) -> SSHSettings:
    """``ssh_config.resolve_options(text, options)``: served by a resolution made ahead when one was asked for."""
    started = _started
    resolution = started.resolution if started is not None else None
    if resolution is None or resolution.text != text:
        resolution = _resolutions.get(text)
    if resolution is None or resolution.options != options:
        return ssh_config.resolve_options(text, options)
    return resolution.get()


def take_socket(settings: SSHSettings) -> Optional[socket.socket]:
    """The head start's connection for the first login to ``settings``, or None: the caller connects."""
    started = _started
    if started is None or started.resolution.settings is None or started.resolution.settings != settings:
        return None
    with _lock:
        if started.taken:
            return None
        started.taken = True
    started.connected.wait()
    if started.connect_error is not None:
        _raise(started.connect_error)
    return started.sock
