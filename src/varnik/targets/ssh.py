"""A target reached over SSH: a real board, through one paramiko connection.

The connection is opened on first use and kept open: commands run on exec
channels of it, files are written through one SFTP channel on it.  When the
connection has dropped between two calls (the board rebooted, the server was
restarted), the next call opens a new one once, without the caller noticing;
if that fails too, the call raises the error of the failed attempt.

Keep-alives ask the server for an answer, as OpenSSH's ``ServerAliveInterval``
and ``ServerAliveCountMax`` do: after ``keepalive_interval`` seconds without
one, a keep-alive goes out, and a server that has answered nothing for
``keepalive_interval * keepalive_count_max`` seconds (15 by default) counts as
gone: a board that lost power, or whose SSH server hangs, is given up then
rather than after the system's TCP timeout of many minutes, or never.

Host keys are checked against known_hosts: an unknown key is refused (with
its fingerprint) unless ``accept_new_host_key`` is set, in which case it is
recorded in the user's known_hosts file; a changed key is always refused, and
so is a key marked ``@revoked`` in any known_hosts file.  Every check happens
before any credential goes out.

No exception that leaves this module carries paramiko's frames, whose local
variables hold the password: connection errors are raised afresh, without
the exception they replace as their context.
"""

import errno
import logging
import os
import posixpath
import re
import select
import shlex
import socket
import threading
import time
from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar, Union, cast

from varnik.targets._paramiko import paramiko

from varnik.targets import ssh_config
from varnik.targets.base import PYTHON, RunResult, Target
from varnik.targets.errors import (
    AuthenticationError,
    ChangedHostKeyError,
    NoPythonError,
    RefusedConnectionError,
    RevokedHostKeyError,
    TargetError,
    TargetTimeoutError,
    UnknownHostKeyError,
    UnreachableHostError,
    error_text,
)
from varnik.targets.ssh_config import SSHSettings

__all__ = ["SSHTarget", "SSHSettings"]

log = logging.getLogger(__name__)

#: The largest SFTP write we send; paramiko's SFTP moves data at full speed
#: in requests of this size and splits larger ones itself.
WRITE_CHUNK = 32 * 1024
#: How much of an output stream one read takes from the channel.
_READ_SIZE = 1 << 20

_T = TypeVar("_T")

# What a dropped connection looks like when the next call runs into it.
_CONNECTION_LOST = (EOFError, OSError, paramiko.SSHException)


class _ConnectionLost(Exception):
    """The connection broke after the operation had an effect: no retry (internal)."""


class _Dropped(Exception):
    """The connection broke before the operation had an effect (internal)."""


# -- host keys ---------------------------------------------------------------------


class _KnownHosts:
    """The keys that the known_hosts files of one host's settings record, and those they revoke.

    Lines are read as OpenSSH writes them, hashed names included.  A line
    ``@revoked HOSTS KEY`` revokes its key for every host.  Lines that
    paramiko cannot use are passed over, as OpenSSH passes over lines it
    cannot parse: "@cert-authority" lines, keys of unknown types, damaged
    lines.  A host known only through a certificate authority is therefore
    not known here, and its key is refused as unknown.
    """

    def __init__(self, paths: List[str]) -> None:
        self.keys = paramiko.HostKeys()
        #: (key, where it is revoked: "FILE line N").
        self.revoked: List[Tuple[paramiko.PKey, str]] = []
        for path in paths:
            self._load(path)

    def _load(self, path: str) -> None:
        if not os.path.isfile(path):
            return
        try:
            with open(path, encoding="utf-8", errors="replace") as known_hosts:
                lines = known_hosts.read().splitlines()
        except OSError as exc:
            raise TargetError("cannot read known_hosts file %s: %s" % (path, exc.strerror or exc)) from None
        for number, line in enumerate(lines, 1):
            line = line.strip()
            marker = None
            if line.startswith("@"):
                marker, _, line = line.partition(" ")
                if marker != "@revoked":
                    continue
            if not line or line.startswith("#"):
                continue
            try:
                entry = paramiko.hostkeys.HostKeyEntry.from_line(line.strip(), number)
            except Exception:  # paramiko raises several kinds for a damaged line
                log.debug("%s:%d: passed over a line that cannot be read", path, number)
                continue
            if entry is None or entry.key is None:
                continue
            if marker == "@revoked":
                self.revoked.append((entry.key, "%s line %d" % (path, number)))
                continue
            for name in entry.hostnames:
                self.keys.add(name, entry.key.get_name(), entry.key)

    def revoked_in(self, key: paramiko.PKey) -> Optional[str]:
        """Where ``key`` is revoked, or None."""
        for revoked, where in self.revoked:
            if revoked == key:
                return where
        return None

    def recorded(self, name: str) -> Dict[str, paramiko.PKey]:
        """The keys recorded for ``name``, by key type."""
        found = self.keys.lookup(name)
        return dict(found) if found else {}

    def transport_factory(self, name: str) -> Callable[..., paramiko.Transport]:
        """Make transports that ask first for the kinds of key recorded for ``name``, as OpenSSH does.

        Otherwise a server with several host keys could show one of another
        kind than the recorded one, which would look unknown.
        """
        kinds = set(self.recorded(name))

        def recorded_kind(algorithm: str) -> bool:
            return algorithm in kinds or ("ssh-rsa" in kinds and algorithm.startswith("rsa-sha2-"))

        def factory(sock: Any, **kwargs: Any) -> paramiko.Transport:
            transport = paramiko.Transport(sock, **kwargs)
            if kinds:
                options = transport.get_security_options()
                algorithms = list(options.key_types)
                options.key_types = ([a for a in algorithms if recorded_kind(a)]
                                     + [a for a in algorithms if not recorded_kind(a)])
            return transport
        return factory


def _short_kind(key: paramiko.PKey) -> str:
    kind = key.get_name()
    return "ed25519" if "ed25519" in kind else "ecdsa" if "ecdsa" in kind else "rsa"


class _HostKeyPolicy(paramiko.MissingHostKeyPolicy):
    """Check the key that the host showed against known_hosts; record a new one when allowed.

    paramiko is given no keys of its own, so it calls this for every host,
    right after the key exchange and before any credential is offered.
    """

    def __init__(self, settings: SSHSettings, known: _KnownHosts) -> None:
        self.settings = settings
        self.known = known

    def missing_host_key(self, client: paramiko.SSHClient, hostname: str, key: paramiko.PKey) -> None:
        settings = self.settings
        name = settings.host_key_name
        revoked = self.known.revoked_in(key)
        if revoked is not None:
            raise RevokedHostKeyError(
                "HOST KEY OF %s IS REVOKED: it showed %s key %s, which %s marks @revoked; the board's key "
                "must be replaced, and no option accepts a revoked key"
                % (name, key.get_name(), key.fingerprint, revoked), fingerprint=key.fingerprint)
        recorded = self.known.recorded(name)
        if recorded:
            expected = recorded.get(key.get_name())
            if expected == key:
                return
            expected = expected or next(iter(recorded.values()))
            raise ChangedHostKeyError(
                "HOST KEY OF %s HAS CHANGED: it showed %s key %s, but known_hosts records %s; this can be "
                "an attack or a reinstalled board; if you know it is the latter, remove the old key with "
                "ssh-keygen -R '%s' -f %s and connect again"
                % (name, key.get_name(), key.fingerprint, expected.fingerprint, name, settings.known_hosts),
                fingerprint=key.fingerprint)
        if not settings.accept_new_host_key:
            raise UnknownHostKeyError(
                "host key of %s is not known: %s key %s is in no known_hosts file (%s); if that is the "
                "host's key (on the board: ssh-keygen -lf /etc/ssh/ssh_host_%s_key.pub), accept it once "
                "with --accept-new-host-key (option accept_new_host_key)"
                % (name, key.get_name(), key.fingerprint, settings.known_hosts, _short_kind(key)),
                fingerprint=key.fingerprint)
        _record_host_key(settings.known_hosts, name, key, settings.hash_known_hosts)
        self.known.keys.add(name, key.get_name(), key)
        log.warning("accepted new host key of %s (%s %s), recorded in %s",
                    name, key.get_name(), key.fingerprint, settings.known_hosts)


def _record_host_key(path: str, name: str, key: paramiko.PKey, hashed: bool) -> None:
    """Append ``name``'s key to the known_hosts file at ``path`` (the name hashed if ``hashed``)."""
    directory = os.path.dirname(path)
    written = paramiko.HostKeys.hash_host(name) if hashed else name
    try:
        if directory and not os.path.isdir(directory):
            os.makedirs(directory, mode=0o700)
        needs_newline = False
        if os.path.exists(path) and os.path.getsize(path) > 0:
            with open(path, "rb") as existing:
                existing.seek(-1, os.SEEK_END)
                needs_newline = existing.read(1) != b"\n"
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        with os.fdopen(fd, "a") as known_hosts:
            known_hosts.write("%s%s %s %s\n" % ("\n" if needs_newline else "", written,
                                                 key.get_name(), key.get_base64()))
    except OSError as exc:
        raise TargetError("cannot record the host key of %s in %s: %s" % (name, path, exc.strerror or exc)) from None


# -- the connection -------------------------------------------------------------------


def _tune_socket(sock: socket.socket, settings: SSHSettings) -> None:
    """Make the kernel drop the connection to a peer whose machine no longer answers."""
    interval = max(1, int(settings.keepalive_interval))
    options = [
        (socket.SOL_SOCKET, getattr(socket, "SO_KEEPALIVE", None), 1),
        (socket.IPPROTO_TCP, getattr(socket, "TCP_NODELAY", None), 1),
        (socket.IPPROTO_TCP, getattr(socket, "TCP_KEEPIDLE", None), interval),
        (socket.IPPROTO_TCP, getattr(socket, "TCP_KEEPINTVL", None), interval),
        (socket.IPPROTO_TCP, getattr(socket, "TCP_KEEPCNT", None), settings.keepalive_count_max),
        # Unacknowledged data (our keep-alives among it) ends the connection
        # after this many milliseconds instead of after minutes of retries.
        (socket.IPPROTO_TCP, getattr(socket, "TCP_USER_TIMEOUT", None),
         int(1000 * settings.keepalive_interval * settings.keepalive_count_max)),
    ]
    for level, name, value in options:
        if name is None:
            continue
        try:
            sock.setsockopt(level, name, value)
        except OSError:  # not every system takes every option
            pass


class _KeepAlive:
    """Keep-alives that ask the server to answer, and when it last did.

    A thread waits until ``interval`` seconds have passed since the last
    answer, sends ``keepalive@openssh.com`` with a reply requested (a server
    that does not know it answers with a failure, which is an answer too),
    and waits for the answer.  :meth:`silence` says for how long the server
    has answered nothing.
    """

    def __init__(self, transport: paramiko.Transport, interval: float, name: str) -> None:
        self.transport = transport
        self.interval = interval
        self.answered = time.monotonic()
        self._stopped = threading.Event()
        self._thread = threading.Thread(target=self._run, name="pelm keep-alive " + name, daemon=True)
        self._thread.start()

    def _run(self) -> None:
        while not self._stopped.wait(max(0.0, self.answered + self.interval - time.monotonic())):
            try:
                self.transport.global_request("keepalive@openssh.com", wait=True)
            except Exception:  # the transport went away under us
                return
            if not self.transport.is_active():
                return
            self.answered = time.monotonic()

    def silence(self) -> float:
        """Seconds since the server last answered (or since the login)."""
        return time.monotonic() - self.answered

    def stop(self) -> None:
        self._stopped.set()


class _Connection:
    """One logged-in SSH connection (and the jump hosts it runs through)."""

    def __init__(self, settings: SSHSettings) -> None:
        self.settings = settings
        self.clients: List[paramiko.SSHClient] = []
        self._sftp: Optional[paramiko.SFTPClient] = None
        self._keepalive: Optional[_KeepAlive] = None
        #: Why the connection was given up, when it was (see :meth:`alive`).
        self.lost: Optional[str] = None
        try:
            sock: Any = None
            hops = settings.proxy_jump
            for number, hop in enumerate(hops):
                following = hops[number + 1] if number + 1 < len(hops) else settings
                sock = self._jump(hop, following, self._login(hop, sock, via=settings))
            self._login(settings, sock, via=None)
        except BaseException:
            self.close()
            raise
        self._keepalive = _KeepAlive(self.transport, settings.keepalive_interval, settings.address)

    @property
    def client(self) -> paramiko.SSHClient:
        return self.clients[-1]

    @property
    def transport(self) -> paramiko.Transport:
        transport = self.client.get_transport()
        assert transport is not None
        return transport

    def alive(self) -> bool:
        """Whether the connection is open and the server still answers.

        A server that has answered no keep-alive for ``keepalive_interval *
        keepalive_count_max`` seconds has stopped answering: the connection
        is closed then, :attr:`lost` says so, and this returns False.
        """
        if self.lost is not None or not self.clients:
            return False
        transport = self.client.get_transport()
        if transport is None or not transport.is_active():
            return False
        limit = self.settings.keepalive_interval * self.settings.keepalive_count_max
        if self._keepalive is not None and self._keepalive.silence() >= limit:
            self.lost = ("%s stopped answering: no answer to keep-alives for %g s (%d every %g s)"
                         % (self.settings.address, limit, self.settings.keepalive_count_max,
                            self.settings.keepalive_interval))
            log.info("%s", self.lost)
            self.close()
            return False
        return True

    def sftp(self) -> paramiko.SFTPClient:
        if self._sftp is None:
            self._sftp = self.client.open_sftp()
        return self._sftp

    def close(self) -> None:
        if self._keepalive is not None:
            self._keepalive.stop()
        if self._sftp is not None:
            try:
                self._sftp.close()
            except Exception:
                pass
            self._sftp = None
        for client in reversed(self.clients):
            client.close()
        self.clients = []

    @staticmethod
    def _jump(hop: SSHSettings, target: SSHSettings, hop_client: Any) -> Any:
        """A channel from the jump host to the SSH port of ``target`` (the next hop or the target)."""
        transport = hop_client.get_transport()
        error = TargetError("jump host %s lost the connection" % hop.address)
        try:
            return transport.open_channel("direct-tcpip", (target.hostname, target.port), ("127.0.0.1", 0),
                                          timeout=target.connect_timeout)
        except paramiko.ChannelException as exc:
            error = UnreachableHostError("jump host %s cannot reach %s:%d: %s"
                                         % (hop.address, target.hostname, target.port, exc))
        except _CONNECTION_LOST as exc:
            error = TargetError("jump host %s lost the connection: %s" % (hop.address, error_text(exc)))
        raise error

    def _open_socket(self, settings: SSHSettings, hop: bool) -> Any:
        what = "jump host %s" % settings.host if hop else settings.host
        error: Optional[TargetError] = None
        command = settings.proxy_command
        if command is not None:
            # Run by a shell, as OpenSSH runs it; every name in it is a quoted word.
            shell = os.environ.get("SHELL") or "/bin/sh"
            try:
                return paramiko.ProxyCommand(" ".join(shlex.quote(word) for word in (shell, "-c", "exec " + command)))
            except Exception as exc:
                error = UnreachableHostError("ProxyCommand for %s failed to start: %s" % (what, error_text(exc)))
            raise error
        where = "%s port %d" % (settings.hostname, settings.port)
        if hop:
            where = "jump host %s (%s)" % (settings.host, where)
        try:
            sock = socket.create_connection((settings.hostname, settings.port), timeout=settings.connect_timeout)
        except socket.gaierror as exc:
            error = UnreachableHostError("cannot resolve host name %s%s: %s"
                                         % (settings.hostname, " of jump host %s" % settings.host if hop else "",
                                            exc.strerror))
        except socket.timeout:
            error = TargetTimeoutError("no answer from %s within %g s (connect timeout)"
                                       % (where, settings.connect_timeout))
        except ConnectionRefusedError:
            if hop:
                # The target is out of reach: its jump host is the one that refused.
                error = UnreachableHostError("connection to %s refused: is an SSH server running there?" % where)
            else:
                error = RefusedConnectionError("connection to %s refused: is an SSH server running there?" % where)
        except OSError as exc:
            error = UnreachableHostError("cannot connect to %s: %s" % (where, exc.strerror or exc))
        if error is not None:
            raise error
        _tune_socket(sock, settings)
        return sock

    def _login(self, settings: SSHSettings, sock: Any, via: Optional[SSHSettings]) -> paramiko.SSHClient:
        """Connect and log in to ``settings`` (over ``sock`` when given)."""
        client = paramiko.SSHClient()
        self.clients.append(client)
        known = _KnownHosts(settings.global_known_hosts + [settings.known_hosts])
        client.set_missing_host_key_policy(_HostKeyPolicy(settings, known))
        if sock is None:
            sock = self._open_socket(settings, hop=via is not None)
        what = settings.address if via is None else "jump host %s" % settings.address
        started = time.monotonic()
        error: Optional[TargetError] = None
        # Every error is made here and raised below, outside the except
        # clauses: raised inside one, it would keep paramiko's exception as
        # its context, and with it frames whose locals hold the password.
        try:
            client.connect(
                settings.hostname,
                port=settings.port,
                username=settings.user or ssh_config.local_user(),
                password=settings.password.reveal() if settings.password is not None else None,
                # paramiko takes a list too, which its type stubs do not say.
                key_filename=cast(Any, settings.identity_files or None),
                timeout=settings.connect_timeout,
                banner_timeout=settings.connect_timeout,
                auth_timeout=settings.connect_timeout,
                allow_agent=settings.allow_agent,
                look_for_keys=settings.look_for_keys,
                sock=sock,
                transport_factory=known.transport_factory(settings.host_key_name),
            )
        except TargetError as exc:  # the host key policy refused the host
            error = exc
        except paramiko.AuthenticationException as exc:
            if str(exc) == "Authentication timeout.":  # paramiko's words when auth_timeout has passed
                error = TargetTimeoutError("%s did not complete the login within %g s (connect timeout)"
                                           % (what, settings.connect_timeout))
            else:
                error = AuthenticationError("%s refused the login: %s (%s)"
                                            % (what, _describe_auth(exc), _offered(settings)))
        except paramiko.SSHException as exc:
            if str(exc) == "No authentication methods available":
                error = AuthenticationError("%s: no key or password to log in with (%s)"
                                            % (what, _offered(settings)))
            elif time.monotonic() - started >= settings.connect_timeout * 0.95:
                error = TargetTimeoutError("%s did not complete the SSH handshake within %g s (connect timeout)"
                                           % (what, settings.connect_timeout))
            else:
                error = TargetError("SSH handshake with %s failed: %s" % (what, exc))
        except socket.timeout:
            error = TargetTimeoutError("%s did not answer within %g s (connect timeout)"
                                       % (what, settings.connect_timeout))
        except (EOFError, OSError) as exc:
            error = TargetError("connection to %s broke during login: %s" % (what, exc or type(exc).__name__))
        except Exception as exc:  # whatever else paramiko raises: without its frames
            error = TargetError("login to %s failed: %s: %s" % (what, type(exc).__name__, exc))
        if error is not None:
            # A host key error comes from inside paramiko's frames: drop them.
            error.__context__ = None
            raise error.with_traceback(None)
        log.debug("connected to %s", what)
        return client


def _describe_auth(exc: paramiko.AuthenticationException) -> str:
    if isinstance(exc, paramiko.PasswordRequiredException):
        return "the private key is encrypted and no passphrase was given"
    allowed = getattr(exc, "allowed_types", None)
    if allowed:
        return "no offered credential was accepted (server allows: %s)" % ", ".join(allowed)
    return "no offered credential was accepted"


def _offered(settings: SSHSettings) -> str:
    offered = []
    if settings.identity_files:
        offered.append("key file " + ", ".join(settings.identity_files))
    if settings.allow_agent:
        offered.append("ssh-agent" + ("" if os.environ.get("SSH_AUTH_SOCK") else " (none running)"))
    if settings.look_for_keys:
        offered.append("~/.ssh/id_* keys")
    if settings.password is not None:
        offered.append("a password")
    return "offered: " + (", ".join(offered) if offered else "nothing")


def _not_found(program: str, stderr: str) -> bool:
    """Whether ``stderr`` is a login shell saying it found no ``program``.

    bash: "bash: line 1: P: command not found"; dash and busybox: "sh: 1: P:
    not found"; zsh: "zsh:1: command not found: P"; fish: "fish: Unknown
    command: P".
    """
    name = re.escape(program)
    patterns = (r"(^|[\s:])%s: (command )?not found" % name,
                r"(command not found|Unknown command): '?%s'?\s*$" % name)
    return any(re.search(pattern, stderr, re.MULTILINE) for pattern in patterns)


class SSHTarget(Target):
    """A machine reached over SSH: exec channels for ``run``, SFTP for files.

    Lines given to :meth:`write_to_file` are kept in memory and sent, in
    writes of at most 32 KiB, before the next ``run`` or the next file
    operation on that path, so that writing a script costs a number of round
    trips that does not depend on its number of lines.
    """

    def __init__(self, settings: SSHSettings, name: Optional[str] = None) -> None:
        self.settings = settings
        self.name = name or settings.host
        self._connection: Optional[_Connection] = None
        #: Whether the last operation on the target failed.
        self._failed = False
        #: Lines not yet sent, per path: (truncate first, encoded lines).
        self._pending: Dict[str, Tuple[bool, List[bytes]]] = {}

    @classmethod
    def from_text(cls, text: str, **options: Any) -> "SSHTarget":
        """The target named ``text`` (``ssh://[user@]host[:port]`` or an alias).

        ``options`` are those of :data:`varnik.targets.ssh_config.OPTIONS`.
        """
        ssh_config.hide_password(options)
        return cls(ssh_config.resolve(text, **options), name=text)

    def __repr__(self) -> str:
        return "SSHTarget(%r, %s)" % (self.name, self.settings.address)

    # -- the connection ---------------------------------------------------

    def connect(self) -> None:
        """Open the connection now rather than at the first operation."""
        self._live_connection()

    @property
    def connected(self) -> bool:
        """Whether a connection is open and not yet found dead (keep-alives find a dead one)."""
        return self._connection is not None and self._connection.alive()

    def _live_connection(self) -> _Connection:
        if self._connection is None:
            self._connection = _Connection(self.settings)
        return self._connection

    def _reconnect(self) -> _Connection:
        """Replace a connection that has dropped; say so if that fails."""
        log.info("connection to %s dropped; connecting again", self.settings.address)
        self._drop()
        try:
            return self._live_connection()
        except TargetError as exc:
            raise type(exc)("connection to %s was lost and cannot be made again: %s"
                            % (self.settings.address, exc.message), exit_status=exc.exit_status)

    def _drop(self) -> None:
        if self._connection is not None:
            self._connection.close()
            self._connection = None

    def _call(self, what: str, action: "Callable[[_Connection], _T]") -> _T:
        """Do ``action`` on the connection (see :meth:`_call_once_more`); note whether it failed."""
        self._failed = True
        result = self._call_once_more(what, action)
        self._failed = False
        return result

    def _call_once_more(self, what: str, action: "Callable[[_Connection], _T]") -> _T:
        """Do ``action`` on the connection, reconnecting once if it has dropped.

        A connection that was open before this call may have dropped without
        our noticing yet; when ``action`` fails on it with a connection error,
        a new connection is made and ``action`` runs once more.  So ``action``
        must be safe to repeat, or raise :class:`_ConnectionLost` once it has
        had an effect that must not be repeated.
        """
        if self._connection is not None and not self._connection.alive():
            # Found dead (by keep-alives or a closed socket): this is the one reconnection.
            connection = self._reconnect()
            reused = False
        else:
            reused = self._connection is not None
            connection = self._live_connection()
        try:
            return self._attempt(what, connection, action)
        except _Dropped as exc:
            if not reused:
                raise TargetError("connection to %s was lost during %s: %s"
                                  % (self.settings.address, what, exc.args[0]))
        connection = self._reconnect()
        try:
            return self._attempt(what, connection, action)
        except _Dropped as exc:
            raise TargetError("connection to %s was lost during %s: %s" % (self.settings.address, what, exc.args[0]))

    def _attempt(self, what: str, connection: _Connection, action: "Callable[[_Connection], _T]") -> _T:
        """Do ``action`` once; a failure of the connection becomes _Dropped or _ConnectionLost."""
        try:
            return action(connection)
        except TargetError:
            raise
        except _ConnectionLost as exc:
            self._drop()
            raise TargetError("connection to %s was lost during %s: %s"
                              % (self.settings.address, what, connection.lost or exc))
        except _CONNECTION_LOST as exc:
            if connection.alive() and not isinstance(exc, EOFError):
                # The connection is fine: the operation itself failed.
                raise TargetError("%s on %s failed: %s" % (what, self.settings.address, error_text(exc)))
            self._drop()
            raise _Dropped(connection.lost or error_text(exc))

    def close(self) -> None:
        """Send the lines not yet written, then close the connection.

        After an operation that failed, the lines still waiting are dropped
        instead: trying again would only repeat the error (or wait for
        another connect timeout) while the caller handles the first one.
        """
        try:
            if self._pending and not self._failed:
                self._flush()
        finally:
            self._pending.clear()
            self._drop()

    # -- files --------------------------------------------------------------

    def delete_file(self, path: str) -> None:
        key = _key(path)
        # The file goes away: lines still waiting for it need not be sent.
        self._pending.pop(key, None)

        def remove(connection: _Connection) -> None:
            try:
                connection.sftp().remove(path)
            except IOError as exc:
                if exc.errno != errno.ENOENT:
                    raise
        self._flush()
        self._call("deleting %s" % path, remove)

    def create_file(self, path: str) -> None:
        key = _key(path)
        self._pending.pop(key, None)
        self._flush()
        # The file is created empty now, so that an error shows at this call;
        # the lines that follow are sent together later, rewriting the file
        # from its start (which makes that write safe to repeat).
        self._call("creating %s" % path, lambda connection: connection.sftp().open(path, "wb").close())
        self._pending[key] = (True, [])

    def write_to_file(self, path: str, line: str) -> None:
        key = _key(path)
        entry = self._pending.get(key)
        if entry is None:
            entry = self._pending[key] = (False, [])
        entry[1].append(line.encode("utf-8", "surrogateescape") + b"\n")

    def _flush(self) -> None:
        """Send every line that waits, each file in writes of at most 32 KiB."""
        while self._pending:
            key, (truncate, lines) = next(iter(self._pending.items()))
            if lines:
                data = b"".join(lines)
                self._call("writing %s" % key,
                           lambda connection: _send(connection.sftp(), key, data, truncate))
            del self._pending[key]

    # -- commands -------------------------------------------------------------

    def run(self, command: List[str], timeout: Union[float, None] = None) -> RunResult:
        """Run ``command`` on the target through its login shell, every word quoted.

        Returns "rc" (the exit status; -1 when the command ended without one,
        as when a signal killed it), "stdout" and "stderr".  A program that
        the shell does not find gives rc 127, except "python", whose absence
        raises :class:`NoPythonError`; a command that outlives ``timeout``
        (or the target's command timeout) is killed and raises
        :class:`TargetTimeoutError`.
        """
        if not command:
            raise ValueError("run needs a command")
        self._flush()
        line = " ".join(shlex.quote(str(word)) for word in command)
        limit = timeout if timeout is not None else self.settings.command_timeout
        result = self._call("running %s" % command[0], lambda connection: self._exec(connection, line, limit))
        if command[0] == PYTHON and result["rc"] == 127 and _not_found(PYTHON, str(result["stderr"])):
            raise NoPythonError('%s has no "python" on the PATH of its login shell (%s); install one '
                                "(on Debian and Raspberry Pi OS: python-is-python3)"
                                % (self.name, str(result["stderr"]).strip().splitlines()[-1]))
        return result

    def _exec(self, connection: _Connection, line: str, timeout: Optional[float]) -> RunResult:
        # Opening the channel is where a connection that dropped since the
        # last call shows; the command has not started, so it may be retried.
        channel = connection.transport.open_session(timeout=self.settings.connect_timeout)
        try:
            channel.exec_command(line)
            return _collect(channel, connection, timeout, line, self.name)
        except _CONNECTION_LOST as exc:
            if connection.alive() and not isinstance(exc, EOFError):
                raise  # the connection is fine: the server refused the command
            # Once the request is sent the command may have started: it must
            # not run a second time.
            raise _ConnectionLost(error_text(exc))
        finally:
            channel.close()


def _collect(channel: paramiko.Channel, connection: _Connection, timeout: Optional[float], line: str,
             name: str) -> RunResult:
    """Read both outputs of ``channel`` as they come, then its exit status."""
    channel.shutdown_write()  # the command reads an empty standard input
    channel.settimeout(0.0)
    deadline = None if timeout is None else time.monotonic() + timeout
    stdout: List[bytes] = []
    stderr: List[bytes] = []
    done = False
    while True:
        progressed = False
        for receive, chunks in ((channel.recv, stdout), (channel.recv_stderr, stderr)):
            try:
                data = receive(_READ_SIZE)
            except socket.timeout:
                continue
            if data:
                chunks.append(data)
                progressed = True
        if channel.eof_received and not channel.recv_ready() and not channel.recv_stderr_ready():
            done = channel.exit_status_ready() or channel.closed
        if done:
            break
        if not connection.alive():
            raise _ConnectionLost("the connection closed while %r ran" % line)
        if progressed:
            continue
        wait = 1.0
        if deadline is not None:
            wait = deadline - time.monotonic()
            if wait <= 0:
                _kill(channel)
                raise TargetTimeoutError("%r on %s did not finish within %g s" % (line, name, timeout))
            wait = min(wait, 1.0)
        if channel.eof_received:
            channel.status_event.wait(wait)
        else:
            select.select([channel], [], [], wait)
    rc = channel.recv_exit_status() if channel.exit_status_ready() else -1
    return {
        "rc": rc,
        "stdout": b"".join(stdout).decode("utf-8", "replace"),
        "stderr": b"".join(stderr).decode("utf-8", "replace"),
    }


def _kill(channel: paramiko.Channel) -> None:
    """Ask the server to kill the command of ``channel`` (OpenSSH honours it)."""
    message = paramiko.Message()
    message.add_byte(bytes([98]))  # SSH_MSG_CHANNEL_REQUEST
    message.add_int(channel.remote_chanid)
    message.add_string("signal")
    message.add_boolean(False)
    message.add_string("KILL")
    try:
        channel.transport._send_user_message(message)  # type: ignore[union-attr]
    except Exception:
        pass


def _send(sftp: paramiko.SFTPClient, path: str, data: bytes, truncate: bool) -> None:
    """Write (or append) ``data`` to ``path`` in pipelined writes of at most WRITE_CHUNK bytes.

    paramiko sends the writes without waiting and collects their answers at
    close, so the round trips are the open and the close whatever the size.
    """
    remote = sftp.open(path, "wb" if truncate else "ab")
    try:
        remote.set_pipelined(True)
        for start in range(0, len(data), WRITE_CHUNK):
            remote.write(data[start:start + WRITE_CHUNK])
        remote.close()
    except _CONNECTION_LOST as exc:
        if truncate or not _is_lost(sftp, exc):
            raise
        # Part of the lines may have been appended: sending them again
        # would double them.
        raise _ConnectionLost(error_text(exc))


def _is_lost(sftp: paramiko.SFTPClient, exc: BaseException) -> bool:
    transport = sftp.get_channel().get_transport()
    return isinstance(exc, EOFError) or transport is None or not transport.is_active()


def _key(path: str) -> str:
    return posixpath.normpath(path)

