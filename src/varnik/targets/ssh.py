"""A target reached over SSH: a real board, through one paramiko connection.

The connection is opened on first use and kept open: commands run on exec
channels of it, files are written through one SFTP channel on it.  When the
connection has dropped between two calls (the board rebooted, the server was
restarted), the next call opens a new one once, without the caller noticing;
if that fails too, the call raises the error of the failed attempt.

Keep-alives ask the server for an answer, as OpenSSH's ``ServerAliveInterval``
and ``ServerAliveCountMax`` do (:mod:`varnik.targets.keepalive`): a server that
leaves ``keepalive_count_max`` of them in a row unanswered (15 s by default)
counts as gone, and its connection is closed, which ends every wait on it: a
board that lost power, or whose SSH server hangs, is given up then rather
than after the system's TCP timeout of many minutes, or never.

A run gives the login shell a fixed line, on an exec channel, that starts
``/bin/sh`` on the run's own text (see :mod:`varnik.targets.run_text`), and
reads both outputs as they come; it ends with the command's exit status (or
128 + N when signal N ended it), and a timeout, :meth:`SSHTarget.stop` or an
interrupt has the server kill the command.  The board's lock is a kernel
lock in /opt, held by a process on the board (:mod:`varnik.targets.board_lock`).

Host keys are checked against known_hosts: an unknown key is refused (with
its fingerprint) unless ``accept_new_host_key`` is set, in which case it is
recorded in the user's known_hosts file; a changed key is always refused, and
so is a key marked ``@revoked`` in any known_hosts file or listed in the
``RevokedHostKeys`` file.  Every check happens before any credential goes out.

No exception that leaves this module carries paramiko's frames, whose local
variables hold the password: connection errors are raised afresh, without
the exception they replace as their context, and any other exception of a
login (an interrupt, a test framework's outcome) goes on without its frames
and its context.
"""

import errno
import functools
import getpass
import logging
import os
import posixpath
import re
import selectors
import shlex
import socket
import stat
import time
import weakref
from typing import Any, Callable, ContextManager, Dict, List, Mapping, Optional, Sequence, Set, Tuple, TypeVar, cast

from varnik.targets._paramiko import paramiko  # isort: split

from paramiko.common import MSG_CHANNEL_REQUEST, cMSG_CHANNEL_REQUEST  # after the deferral above

from varnik.exit_status import ExitStatus
from varnik.targets import ahead, file_checks, local_files, run_text, sftp_files, ssh_config
from varnik.targets.base import DEFAULT_LOCK_TIMEOUT, PYTHON, LineCallback, RunResult, Target
from varnik.targets.board_lock import LOCK_PATH, BoardLock
from varnik.targets.buffers import PendingWrites, line_splitters
from varnik.targets.errors import (
    AuthenticationError,
    ChangedHostKeyError,
    HostKeyError,
    NoPythonError,
    RevokedHostKeyError,
    RunStoppedError,
    TargetError,
    TargetTimeoutError,
    UnknownHostKeyError,
    UnreachableHostError,
    error_text,
)
from varnik.targets.keepalive import KeepAlive
from varnik.targets.lock import TargetLock
from varnik.targets.ssh_config import SSHSettings

__all__ = ["SSHTarget", "SSHSettings", "LOCK_PATH"]

log = logging.getLogger(__name__)

#: The largest SFTP write we send (see sftp_files).
WRITE_CHUNK = sftp_files.CHUNK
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

    def __init__(self, paths: Sequence[Optional[str]], revoked_file: Optional[str] = None) -> None:
        self.keys = paramiko.HostKeys()
        #: (key, where it is revoked: "FILE line N").
        self.revoked: List[Tuple[paramiko.PKey, str]] = []
        #: The ``RevokedHostKeys`` file, read when a key is checked.
        self.revoked_file = revoked_file
        for path in paths:
            if path is not None:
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
                self.revoked.append((entry.key, "the @revoked line of %s line %d" % (path, number)))
                continue
            for name in entry.hostnames:
                self.keys.add(name, entry.key.get_name(), entry.key)

    def revoked_in(self, key: paramiko.PKey) -> Optional[str]:
        """Where ``key`` is revoked, or None."""
        for revoked, where in self.revoked:
            if revoked == key:
                return where
        if self.revoked_file is not None and _listed_as_revoked(self.revoked_file, key):
            return "the RevokedHostKeys file %s" % self.revoked_file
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


#: How an OpenSSH key revocation list (KRL) begins.
_KRL_MAGIC = b"SSHKRL\n\0"


def _listed_as_revoked(path: str, key: paramiko.PKey) -> bool:
    """Whether the ``RevokedHostKeys`` file at ``path`` revokes ``key``, as OpenSSH reads it.

    The file lists public keys one a line (as in a .pub file), or is a KRL,
    which ssh-keygen reads for us (``ssh-keygen -Q``).  A file that cannot
    be read, or a KRL that cannot be checked, refuses every key, as OpenSSH
    does.
    """
    def cannot(why: str) -> HostKeyError:
        return HostKeyError("cannot check the host key against the RevokedHostKeys file %s: %s; OpenSSH refuses "
                            "every host key then; make the file readable, or change the RevokedHostKeys line "
                            "of your ssh config" % (path, why), fingerprint=key.fingerprint,
                            exit_status=ExitStatus.EX_PROTOCOL)
    try:
        with open(path, "rb") as listed:
            data = listed.read()
    except OSError as exc:
        raise cannot(exc.strerror or str(exc)) from None
    if not data.startswith(_KRL_MAGIC):
        blob = key.get_base64()
        for line in data.decode("utf-8", "replace").splitlines():
            words = line.split()
            # A line is "TYPE BLOB [COMMENT]"; the blob names the type as well.
            if len(words) >= 2 and not words[0].startswith("#") and words[1] == blob:
                return True
        return False
    import subprocess
    import tempfile

    with tempfile.NamedTemporaryFile("w", prefix="pelm-host-key-", suffix=".pub") as public:
        public.write("%s %s\n" % (key.get_name(), key.get_base64()))
        public.flush()
        try:
            checked = subprocess.run(["ssh-keygen", "-Q", "-f", path, public.name], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as exc:
            raise cannot("it is a KRL, and ssh-keygen cannot check it (%s)" % error_text(exc)) from None
    if checked.returncode not in (0, 1):
        said = checked.stderr.decode("utf-8", "replace").strip().splitlines()
        raise cannot("ssh-keygen -Q failed: %s" % (said[-1] if said else "status %d" % checked.returncode))
    return checked.returncode == 1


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
                "HOST KEY OF %s IS REVOKED: it showed %s key %s, which %s revokes; the board's key "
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
                % (name, key.get_name(), key.fingerprint, expected.fingerprint, name,
                   settings.known_hosts or "FILE (the known_hosts file that holds it)"),
                fingerprint=key.fingerprint)
        files = ", ".join(path for path in [settings.known_hosts] + settings.global_known_hosts if path) or "none"
        if not settings.accept_new_host_key:
            raise UnknownHostKeyError(
                "host key of %s is not known: %s key %s is in no known_hosts file (%s); if that is the "
                "host's key (on the board: ssh-keygen -lf /etc/ssh/ssh_host_%s_key.pub), accept it once "
                "with --accept-new-host-key (option accept_new_host_key)"
                % (name, key.get_name(), key.fingerprint, files, _short_kind(key)),
                fingerprint=key.fingerprint)
        if settings.known_hosts is None:
            # As OpenSSH: with UserKnownHostsFile none there is nowhere to record a key.
            raise UnknownHostKeyError(
                "host key of %s is not known: %s key %s is in no known_hosts file (%s), and with "
                "UserKnownHostsFile none there is no file to record it in; name one in your ssh config "
                "(UserKnownHostsFile ~/.ssh/known_hosts) to accept the key"
                % (name, key.get_name(), key.fingerprint, files), fingerprint=key.fingerprint)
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


class _Connection:
    """One logged-in SSH connection (and the jump hosts it runs through)."""

    def __init__(self, settings: SSHSettings) -> None:
        self.settings = settings
        self.clients: List[paramiko.SSHClient] = []
        self._sftp: Optional[paramiko.SFTPClient] = None
        self._keepalive: Optional[KeepAlive] = None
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
        self._keepalive = KeepAlive(self.transport, settings.keepalive_interval, settings.keepalive_count_max,
                                    settings.address, self._stopped_answering)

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

        A server that left ``keepalive_count_max`` keep-alives in a row
        unanswered has stopped answering (see :mod:`varnik.targets.keepalive`):
        the connection is closed then, :attr:`lost` says so, and this
        returns False.
        """
        if self.lost is not None:
            if self.clients:
                self.close()
            return False
        if not self.clients:
            return False
        transport = self.client.get_transport()
        return transport is not None and transport.is_active()

    def _stopped_answering(self, why: str) -> None:
        """From the keep-alive thread: the server is gone; closing the transport ends every wait on it."""
        self.lost = "%s stopped answering: %s" % (self.settings.address, why)
        log.info("%s", self.lost)
        try:
            self.transport.close()
        except Exception:  # closed already
            pass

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
        sock = None if hop else ahead.take_socket(settings)
        return sock if sock is not None else ahead.connect(settings, hop)

    def _login(self, settings: SSHSettings, sock: Any, via: Optional[SSHSettings]) -> paramiko.SSHClient:
        """Connect and log in to ``settings`` (over ``sock`` when given)."""
        client = paramiko.SSHClient()
        self.clients.append(client)
        known = _KnownHosts(settings.global_known_hosts + [settings.known_hosts], settings.revoked_host_keys)
        client.set_missing_host_key_policy(_HostKeyPolicy(settings, known))
        if sock is None:
            sock = self._open_socket(settings, hop=via is not None)
        what = settings.address if via is None else "jump host %s" % settings.address
        started = time.monotonic()
        error: Optional[TargetError] = None
        escaping: Optional[BaseException] = None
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
        except BaseException as exc:
            # KeyboardInterrupt, SystemExit, a test framework's outcome: it goes
            # on as it is, but without the frames it went through.
            escaping = exc
        if escaping is not None:
            escaping.__context__ = escaping.__cause__ = None
            raise escaping.with_traceback(None)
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
    """Whether ``stderr`` is a shell saying it found no ``program``.

    A run's ``/bin/sh`` says it as dash and busybox do: "sh: 3: exec: P: not
    found", or as bash does: "sh: line 3: exec: P: not found".  The other
    forms are those of the login shells and of ``env``, which started the
    program in earlier releases: bash: "bash: line 1: P: command not found";
    zsh: "zsh:1: command not found: P"; fish: "fish: Unknown command: P";
    coreutils' "env: 'P': No such file or directory" (with typographic
    quotes in a UTF-8 locale), busybox's "env: can't execute 'P': ...".
    """
    name = re.escape(program)
    patterns = (r"(^|[\s:])%s: (command )?not found" % name,
                r"(command not found|Unknown command): '?%s'?\s*$" % name,
                r"^(/usr/bin/)?env: (can't execute )?\W?%s\W?: No such file or directory" % name)
    return any(re.search(pattern, stderr, re.MULTILINE) for pattern in patterns)


#: Seconds a run waits, once its command has exited, for the end of the
#: command's output: a process that the command left running may hold the
#: output open for good.  Output that keeps coming extends the wait.
EXIT_GRACE = 0.5

#: Longest pause of a run between two looks at its connection.
_POLL = 1.0
#: Pause between two looks while a run waits for its exit status alone.
_STATUS_POLL = 0.05
#: Bytes of a run's standard error kept even without ``keep_output``, to
#: tell a missing "python" from the script's own failure.
_STDERR_TAIL = 4096

#: Linux's signal numbers under the names that the exit-signal message of
#: SSH uses (without "SIG").  The board is Linux whatever this machine is.
_SIGNALS = {
    "HUP": 1, "INT": 2, "QUIT": 3, "ILL": 4, "TRAP": 5, "ABRT": 6, "IOT": 6, "BUS": 7, "FPE": 8, "KILL": 9,
    "USR1": 10, "SEGV": 11, "USR2": 12, "PIPE": 13, "ALRM": 14, "TERM": 15, "STKFLT": 16, "CHLD": 17,
    "CONT": 18, "STOP": 19, "TSTP": 20, "TTIN": 21, "TTOU": 22, "URG": 23, "XCPU": 24, "XFSZ": 25,
    "VTALRM": 26, "PROF": 27, "WINCH": 28, "IO": 29, "POLL": 29, "PWR": 30, "SYS": 31,
}


# -- what paramiko does not do for us ------------------------------------------------
#
# paramiko keeps a command's exit status but drops the exit-signal message
# that a server sends instead when a signal ended the command, and it has
# no call that asks the server to signal a command.  Both use private parts
# of paramiko, named beside its version pin in pyproject.toml, and both
# fall back to paramiko's own behaviour where those parts are missing.

#: The exit-signal names heard on channels, until the channels go away.
_exit_signals: "weakref.WeakKeyDictionary[paramiko.Channel, str]" = weakref.WeakKeyDictionary()


def _note_exit_signal(channel: paramiko.Channel, message: paramiko.Message) -> None:
    """Keep the signal name of an exit-signal request on ``channel``; ``message`` is left unread."""
    try:
        request = paramiko.Message(message.get_remainder())
        if request.get_text() == "exit-signal":
            request.get_boolean()  # want-reply
            _exit_signals[channel] = request.get_text()
            channel.status_event.set()
    except Exception:  # a request we cannot read: paramiko's handler deals with it
        pass


def _hear_exit_signals(transport: paramiko.Transport) -> None:
    """Make the channels of ``transport`` note exit-signal messages (see :func:`_exit_status`).

    paramiko looks up the handler of each channel message in the
    transport's ``_channel_handler_table`` (private), where channel requests
    go to ``Channel._handle_request`` (private); this transport gets a copy
    of the table whose handler notes the signal, then calls paramiko's.
    """
    table = getattr(transport, "_channel_handler_table", None)
    handle_request = getattr(paramiko.Channel, "_handle_request", None)
    if handle_request is None or not isinstance(table, dict) or table.get(MSG_CHANNEL_REQUEST) is not handle_request:
        return  # done already; or another paramiko, where a command killed by a signal gives rc -1
    paramikos = cast(Callable[[paramiko.Channel, paramiko.Message], None], handle_request)

    def on_request(channel: paramiko.Channel, message: paramiko.Message) -> None:
        _note_exit_signal(channel, message)
        paramikos(channel, message)

    own = dict(table)  # a copy for this transport alone
    own[MSG_CHANNEL_REQUEST] = on_request
    setattr(transport, "_channel_handler_table", own)  # noqa: B010  (private: paramiko's stubs leave it out)


def _has_status(channel: paramiko.Channel) -> bool:
    """Whether the server has said how the command of ``channel`` ended."""
    return channel.exit_status != -1 or channel in _exit_signals


def _exit_status(channel: paramiko.Channel) -> int:
    """The exit status of ``channel``'s command: its own, 128 + N for signal N, or -1 without either."""
    if channel.status_event.is_set() and channel.exit_status != -1:
        return int(channel.exit_status)
    name = _exit_signals.get(channel, "").upper()
    number = _SIGNALS.get(name[3:] if name.startswith("SIG") else name)
    return 128 + number if number else -1


def _kill(channel: paramiko.Channel) -> None:
    """Ask the server to kill the command of ``channel`` and what it started.

    OpenSSH's server sends the signal to the command's process group, for
    logins other than root.  paramiko has no call for a "signal" request:
    the message is sent with the transport's private ``_send_user_message``.
    """
    transport = channel.get_transport()
    send = getattr(transport, "_send_user_message", None)
    if send is None or channel.closed:
        return
    message = paramiko.Message()
    message.add_byte(cMSG_CHANNEL_REQUEST)
    message.add_int(channel.remote_chanid)
    message.add_string("signal")
    message.add_boolean(False)
    message.add_string("KILL")
    try:
        send(message)
    except Exception:  # the connection is gone: so is the channel
        pass


# -- runs ----------------------------------------------------------------------------


def _without_token(on_line: Optional[LineCallback], token: str) -> Optional[LineCallback]:
    """``on_line``, not called for the lines that the run's own text writes (see :mod:`varnik.targets.run_text`)."""
    if on_line is None:
        return None
    own = token + " "

    def hand_on(stream: str, line: str) -> None:
        if not (stream == "stderr" and line.startswith(own)):
            on_line(stream, line)
    return hand_on


class _LineCallbackFailed(Exception):
    """The caller's line callback raised ``error`` (internal: it reaches the caller unwrapped)."""

    def __init__(self, error: Exception) -> None:
        super().__init__(error)
        self.error = error


class _Output:
    """What a command prints: kept for the result unless told not to, and handed on line by line.

    Standard error is looked at for the run's start line (see
    :func:`run_text.started_line`) until it comes; the line is taken out.
    """

    def __init__(self, keep: bool, on_line: Optional[LineCallback], started_line: bytes = b"") -> None:
        self._kept: Optional[Dict[str, List[bytes]]] = {"stdout": [], "stderr": []} if keep else None
        self._lines = line_splitters(on_line)
        self._stderr_tail = b""
        self._finished = False
        self._started_line = started_line
        #: Whether the start line came: the program started.
        self.started = not started_line
        #: The end of standard error that may be the start of that line, held back until it is told.
        self._held = b""

    def _before_start(self, data: bytes) -> bytes:
        """``data`` of standard error (and what was held back) without the start line, which sets ``started``."""
        data, self._held = self._held + data, b""
        passed = 0
        while True:
            end = data.find(b"\n", passed)
            if end < 0:
                rest = data[passed:]
                if self._started_line.startswith(rest):  # it may yet be the start line
                    self._held = rest
                    return data[:passed]
                return data
            if data[passed:end + 1] == self._started_line:
                self.started = True
                return data[:passed] + data[end + 1:]
            passed = end + 1

    def add(self, stream: str, data: bytes) -> None:
        if stream == "stderr" and not self.started:
            data = self._before_start(data)
            if not data:
                return
        self._keep(stream, data)

    def _keep(self, stream: str, data: bytes) -> None:
        if self._kept is not None:
            self._kept[stream].append(data)
        elif stream == "stderr":
            self._stderr_tail = (self._stderr_tail + data)[-_STDERR_TAIL:]
        if self._lines is not None:
            splitter = self._lines[stream]
            self._hand_on(lambda: splitter.feed(data))

    def finish(self) -> None:
        """The output has ended, or the run has: hand on the last lines that have no line end."""
        if self._finished:
            return
        held, self._held = self._held, b""
        if held:
            self._keep("stderr", held)
        self._finished = True
        for splitter in (self._lines or {}).values():
            self._hand_on(splitter.finish)

    def _hand_on(self, step: Callable[[], None]) -> None:
        try:
            step()
        except Exception as exc:
            self._finished = True  # a callback that failed is not called again
            raise _LineCallbackFailed(exc) from exc

    def text(self, stream: str) -> str:
        if self._kept is None:
            return ""
        return b"".join(self._kept[stream]).decode("utf-8", "replace")

    def stderr_tail(self) -> str:
        """The end of standard error, whether or not the output is kept."""
        if self._kept is not None:
            return self.text("stderr")[-_STDERR_TAIL:]
        return self._stderr_tail.decode("utf-8", "replace")


class _RunControl:
    """A run in progress: whether it was asked to stop, and a socket pair that wakes its wait for output.

    :meth:`stop` only sets a flag and sends one byte, so that it is safe in
    a signal handler and from any thread; the run does the rest itself.
    """

    def __init__(self) -> None:
        self.stop_requested = False
        self._reader, self._writer = socket.socketpair()
        self._reader.setblocking(False)
        self._writer.setblocking(False)

    def stop(self) -> None:
        self.stop_requested = True
        try:
            self._writer.send(b"\0")
        except OSError:  # closed (the run has ended), or full (it is awake already)
            pass

    def fileno(self) -> int:
        return self._reader.fileno()

    def close(self) -> None:
        self._reader.close()
        self._writer.close()


def _collect(channel: paramiko.Channel, connection: _Connection, timeout: Optional[float],
             control: _RunControl, output: _Output, what: str) -> int:
    """Hand on both outputs of ``channel`` as they come; its exit status at the end.

    The run ends when the exit status is in and the output has ended, or
    has been quiet for :data:`EXIT_GRACE` seconds since.  Raises
    TargetTimeoutError past ``timeout``, RunStoppedError once stopped and
    _ConnectionLost when the connection dies; the caller kills the command.
    """
    channel.shutdown_write()  # the command reads an empty standard input
    channel.settimeout(0.0)
    # A selector rather than select(): a fleet's many connections may take
    # descriptors past select's limit.
    with selectors.DefaultSelector() as waiter:
        waiter.register(channel.fileno(), selectors.EVENT_READ)
        waiter.register(control.fileno(), selectors.EVENT_READ)
        return _collect_with(channel, connection, timeout, control, output, what, waiter)


def _collect_with(channel: paramiko.Channel, connection: _Connection, timeout: Optional[float],
                  control: _RunControl, output: _Output, what: str, waiter: selectors.BaseSelector) -> int:
    """The loop of :func:`_collect`; ``waiter`` wakes on output and on a stop."""
    deadline = None if timeout is None else time.monotonic() + timeout
    quiet_since: Optional[float] = None  # once the exit status is in: when output last came
    while True:
        if control.stop_requested:
            raise RunStoppedError("%s was stopped" % what)
        progressed = False
        for receive, stream in ((channel.recv, "stdout"), (channel.recv_stderr, "stderr")):
            try:
                data = receive(_READ_SIZE)
            except socket.timeout:
                continue
            if data:
                output.add(stream, data)
                progressed = True
        # A closed channel may still hold output that came before the close.
        ended = ((channel.eof_received or channel.closed)
                 and not channel.recv_ready() and not channel.recv_stderr_ready())
        if channel.closed and not _has_status(channel) and not connection.alive():
            # paramiko closes the channels of a connection that died.
            raise _ConnectionLost("the connection closed while %s ran" % what)
        if channel.exit_status_ready():
            if ended:
                break
            now = time.monotonic()
            if quiet_since is None or progressed:
                quiet_since = now
            elif now - quiet_since >= EXIT_GRACE:
                log.debug("%s has exited, but what it started holds its output open; not waiting for it", what)
                break
        if not connection.alive():
            raise _ConnectionLost("the connection closed while %s ran" % what)
        if progressed:
            continue
        wait = _POLL
        if deadline is not None:
            wait = deadline - time.monotonic()
            if wait <= 0:
                raise TargetTimeoutError("%s did not finish within %g s" % (what, timeout or 0.0))
            wait = min(wait, _POLL)
        if quiet_since is not None:
            wait = min(wait, max(0.0, quiet_since + EXIT_GRACE - time.monotonic()))
        if ended:  # the output is over; the exit status is still to come
            channel.status_event.wait(min(wait, _STATUS_POLL))
        else:
            waiter.select(wait)
    return _exit_status(channel)


# -- the lock --------------------------------------------------------------------------
#
# The board's lock is a kernel lock held by a process on the board: see
# varnik.targets.board_lock.


# -- the target ----------------------------------------------------------------------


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
        #: Why the last connection was given up, while no new one has been made.
        self.stopped_answering: Optional[str] = None
        #: Whether the last operation on the target failed.
        self._failed = False
        self._lock_store = BoardLock(self)
        self._lock = TargetLock(self._lock_store, self.name)
        #: Lines not yet sent, per normalised path.
        self._pending = PendingWrites(errors="surrogateescape")
        #: The runs in progress, for stop().
        self._runs: Set[_RunControl] = set()
        #: The last path given to write_to_file, and its key.
        self._written_path: Optional[str] = None
        self._written_key = ""
        #: Temporary files of uploads that a lost connection cut off: removed with the next upload.
        self._unfinished: Set[str] = set()

    @classmethod
    def from_text(cls, text: str, **options: Any) -> "SSHTarget":
        """The target named ``text`` (``ssh://[user@]host[:port]`` or an alias).

        ``options`` are those of :data:`varnik.targets.ssh_config.OPTIONS`.
        """
        ssh_config.hide_password(options)
        return cls(ahead.settings_for(text, options), name=text)

    def __repr__(self) -> str:
        return "SSHTarget(%r, %s)" % (self.name, self.settings.address)

    @property
    def login_user(self) -> str:
        """The user name that the target logs in as."""
        return self.settings.user or getpass.getuser()

    @property
    def identity(self) -> Tuple[str, ...]:
        return ("ssh", self.login_user, self.settings.hostname.lower(), str(self.settings.port))

    def lock(self, timeout: Optional[float] = DEFAULT_LOCK_TIMEOUT) -> ContextManager[None]:
        """Hold the board's lock, a kernel lock on :data:`LOCK_PATH` (see :meth:`Target.lock`)."""
        return self._lock.hold(timeout)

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
            self._lock_store.check_not_lost()  # a hold of the lock went with the old connection
            self._connection = _Connection(self.settings)
            self.stopped_answering = None
        return self._connection

    def _reconnect(self) -> _Connection:
        """Replace a connection that has dropped; say so if that fails."""
        log.info("connection to %s dropped; connecting again", self.settings.address)
        self._drop()
        try:
            return self._live_connection()
        except TargetError as exc:
            raise type(exc)("connection to %s was lost and cannot be made again: %s"
                            % (self.settings.address, exc.message), exit_status=exc.exit_status) from exc

    def _drop(self) -> None:
        self._lock_store.forget()
        if self._connection is not None:
            self.stopped_answering = self._connection.lost
            self._connection.close()
            self._connection = None

    def _call(self, what: str, action: "Callable[[_Connection], _T]") -> _T:
        """Do ``action`` on the connection (see :meth:`_call_once_more`); note whether it failed.

        Only the thread that uses the target calls this: it may replace the
        connection.
        """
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
                                  % (self.settings.address, what, exc.args[0])) from exc
        connection = self._reconnect()
        try:
            return self._attempt(what, connection, action)
        except _Dropped as exc:
            raise TargetError("connection to %s was lost during %s: %s"
                              % (self.settings.address, what, exc.args[0])) from exc

    def _attempt(self, what: str, connection: _Connection, action: "Callable[[_Connection], _T]") -> _T:
        """Do ``action`` once; a failure of the connection becomes _Dropped or _ConnectionLost."""
        try:
            return action(connection)
        except TargetError:
            raise
        except _ConnectionLost as exc:
            self._drop()
            raise TargetError("connection to %s was lost during %s: %s"
                              % (self.settings.address, what, connection.lost or exc)) from exc
        except _CONNECTION_LOST as exc:
            if connection.alive() and not isinstance(exc, EOFError):
                # The connection is fine: the operation itself failed.
                raise TargetError("%s on %s failed: %s" % (what, self.settings.address, error_text(exc))) from exc
            self._drop()
            raise _Dropped(connection.lost or error_text(exc)) from exc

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
            self._pending = PendingWrites(errors="surrogateescape")
            self._drop()

    # -- files --------------------------------------------------------------

    def _sftp_error(self, exc: IOError, doing: str, path: str) -> Exception:
        """``exc``, or for "permission denied" an error that says what the board needs."""
        if exc.errno != errno.EACCES:
            return exc
        directory = posixpath.dirname(posixpath.normpath(path)) or "."
        user = self.login_user
        return TargetError(
            "cannot %s %s on %s: Permission denied; the login user %s needs write access to %s (on the board, "
            "for instance: sudo setfacl -m u:%s:rwx %s && sudo chmod +t %s; see \"Preparing a board\" in "
            "pelm's README)"
            % (doing, path, self.name, user, directory, shlex.quote(user), shlex.quote(directory),
               shlex.quote(directory)))

    def delete_file(self, path: str) -> None:
        # The file goes away: lines still waiting for it need not be sent.
        self._pending.discard(_key(path))
        self._flush()

        def remove(connection: _Connection) -> None:
            sftp = connection.sftp()
            try:
                sftp.remove(path)
            except OSError as exc:
                if exc.errno == errno.ENOENT:
                    return
                if exc.errno != errno.EACCES:
                    # OpenSSH says "Failure" for a directory: say what is there.
                    kind = file_checks.refused_kind(_lstat_mode(sftp, path))
                    if kind is not None:
                        raise TargetError("cannot remove %s on %s: it is %s" % (path, self.name, kind)) from exc
                else:
                    kept = _kept_by_sticky_bit(sftp, path)
                    if kept is not None:
                        raise TargetError("cannot remove %s on %s: %s" % (path, self.name, kept)) from exc
                raise self._sftp_error(exc, "remove", path) from exc
        self._call("deleting %s" % path, remove)

    def create_file(self, path: str) -> None:
        key = _key(path)
        self._pending.discard(key)
        self._flush()

        # The file is put in place empty now, so that an error shows at this
        # call; the lines that follow are sent together later, replacing the
        # file again (which makes that write safe to repeat).
        self._call("creating %s" % path, functools.partial(self._send_lines, "creating", path, b"", True))
        self._pending.created(key)

    def write_to_file(self, path: str, line: str) -> None:
        # A script comes line after line to one path: it is normalised once.
        if type(path) is not str or path != self._written_path:
            self._written_key = _key(path)
            self._written_path = path if type(path) is str else None
        self._pending.add(self._written_key, line)

    def put_file(self, local_path: str, path: str) -> None:
        """Copy ``local_path`` of this machine to ``path`` on the board over SFTP (see :meth:`Target.put_file`).

        A relative ``path`` is taken from the login directory.  A file that
        cannot be read here raises TargetError with status 66 (EX_NOINPUT).
        """
        source = local_files.upload_source(local_path)
        with source:
            self._pending.discard(_key(path))
            self._flush()

            def upload(connection: _Connection) -> None:
                source.seek(0)  # again from the start when the call is made once more
                size = os.fstat(source.fileno()).st_size
                chunks = iter(functools.partial(source.read, 1 << 20), b"")
                try:
                    sftp_files.replace_file(connection.sftp(), path, chunks, size, self.name,
                                            login_user=self.login_user, unfinished=self._unfinished)
                except sftp_files.UploadError as exc:
                    raise self._upload_error(exc, "uploading %s to" % local_path, path) from None
            self._call("uploading %s to %s" % (local_path, path), upload)

    def _flush(self) -> None:
        """Send every line that waits, each file in checked writes of at most 32 KiB (see sftp_files).

        The lines of a file that cannot be written are dropped: sent later
        (at close, once the lock's release has made room), they would put
        in place a script that never ran.
        """
        for path, rewrite, data in self._pending.drain():
            if data:
                try:
                    self._call("writing %s" % path,
                               functools.partial(self._send_lines, "writing", path, data, rewrite))
                except BaseException:
                    self._pending.discard(path)
                    raise

    def _send_lines(self, doing: str, path: str, data: bytes, rewrite: bool, connection: _Connection) -> None:
        try:
            _send(connection.sftp(), path, data, rewrite, self.name, self.login_user, self._unfinished)
        except sftp_files.UploadError as exc:
            raise self._upload_error(exc, doing, path) from None

    def _upload_error(self, exc: "sftp_files.UploadError", doing: str, path: str) -> TargetError:
        """"DOING PATH on BOARD failed: why"; for "permission denied", what the board needs."""
        if isinstance(exc, sftp_files.Refused) and exc.errno == errno.EACCES:
            return cast(TargetError, self._sftp_error(OSError(errno.EACCES, exc.reason), "write", path))
        return TargetError("%s %s on %s failed: %s" % (doing, path, self.name, exc.why))

    # -- commands -------------------------------------------------------------

    def run(self, command: List[str], timeout: Optional[float] = None, *,
            env: Optional[Mapping[str, str]] = None, cwd: Optional[str] = None,
            on_line: Optional[LineCallback] = None, keep_output: bool = True) -> RunResult:
        """Run ``command`` on the target, every word quoted (see :meth:`Target.run`).

        The login shell is given only a fixed ``exec /bin/sh -c '...'``; the
        working directory, the variables and the command come as POSIX sh
        text on standard input (see :mod:`varnik.targets.run_text`), so that every
        value reaches the program as it is, whatever the login shell.  The
        shell replaces itself with the program (``exec``), so ``command``
        names a program, not a shell builtin.  ``env`` holds names of
        letters, digits and _, values anything but NUL; ``PYTHONUNBUFFERED=1``
        is added unless ``env`` names it.  ``cwd`` is a directory on the
        board, absolute or from the login directory (the default); one that
        is missing, is not a directory or that the login user cannot enter
        raises TargetError (status 74) naming it, and the program does not
        start.

        Returns "rc": the exit status, 128 + N for a command that signal N
        killed (-1 when the server names no signal that Linux knows).  A
        program that the shell does not find gives rc 127, except "python",
        whose absence raises :class:`NoPythonError`.  A command that
        outlives ``timeout`` (or the target's command timeout) is killed and
        raises :class:`TargetTimeoutError`; one stopped by :meth:`stop`
        raises :class:`RunStoppedError`; a lost connection raises
        TargetError.  Each of these errors holds in ``stdout`` and
        ``stderr`` what the command printed until then.  An exception of
        ``on_line`` kills the command and reaches the caller as it is.
        """
        token = run_text.new_token()
        # The script lock goes first, while the run holds the board's lock (see board_lock).
        text = run_text.run_input(command, env, cwd, token, self._lock_store.guard).encode("utf-8", "surrogateescape")
        what = " ".join(shlex.quote(str(word)) for word in command)  # without env: values may be secret
        limit = timeout if timeout is not None else self.settings.command_timeout
        output = _Output(keep_output, _without_token(on_line, token), run_text.started_line(token).encode("ascii"))
        control = _RunControl()
        self._runs.add(control)
        try:
            self._flush()
            rc = self._call("running %s" % command[0],
                            lambda connection: self._exec(connection, token, text, limit, control, output, what))
            output.finish()
        except _LineCallbackFailed as failed:
            raise failed.error from None
        except TargetError as exc:
            try:
                output.finish()
            except _LineCallbackFailed:
                pass  # the run's own error is the one to report
            exc.stdout, exc.stderr = output.text("stdout"), output.text("stderr")
            raise
        finally:
            self._runs.discard(control)
            control.close()
        self._lock_store.check_started(rc, output.stderr_tail())
        failure = run_text.setup_failure(rc, output.stderr_tail(), token)
        if failure is not None:
            error = TargetError(self._setup_error(failure, cwd))
            error.stdout = output.text("stdout")
            error.stderr = run_text.without_token_lines(output.text("stderr"), token)
            raise error
        if not output.started:
            error = TargetError(self._not_started(rc, output))
            error.stdout, error.stderr = output.text("stdout"), output.text("stderr")
            raise error
        if command[0] == PYTHON and rc == 127 and _not_found(PYTHON, output.stderr_tail()):
            raise NoPythonError('%s has no "python" on the PATH of its login shell (%s); install one '
                                "(on Debian and Raspberry Pi OS: python-is-python3)"
                                % (self.name, output.stderr_tail().strip().splitlines()[-1]))
        return {"rc": rc, "stdout": output.text("stdout"), "stderr": output.text("stderr")}

    def _setup_error(self, failure: Tuple[str, str], cwd: Optional[str]) -> str:
        """What a failed step before the program (see :func:`run_text.setup_failure`) says."""
        step, why = failure
        if step == "cwd":
            return "working directory %s on %s %s" % (cwd, self.name, run_text.CWD_FAILURES.get(why, why))
        if step == "text":
            return ("the run's text did not reach /bin/sh on %s, so the script did not start: a startup file of "
                    "the login shell (~/.bashrc, ~/.zshenv, ~/.config/fish/config.fish, ~/.tcshrc) reads standard "
                    "input; make it read none when the shell is not interactive (a command there: < /dev/null)"
                    % self.name)
        return "setting up the run on %s failed: %s %s" % (self.name, step, why)

    def _not_started(self, rc: int, output: _Output) -> str:
        """What a run says whose login shell ended (with ``rc``) without starting the program."""
        said = (output.stderr_tail().strip() or output.text("stdout").strip()).splitlines()
        return ("the script did not start on %s: the login shell of %s ran something else than pelm's command "
                "(is it nologin, or does a ForceCommand of the server take its place?) and ended with status %d%s"
                % (self.name, self.login_user, rc, ": " + said[-1] if said else ""))

    def stop(self) -> None:
        """Stop every run of this target in progress; safe in a signal handler and from any thread.

        Each run, woken at once, asks the server to kill its command (see
        :func:`_kill`), closes its channel and raises RunStoppedError; a run
        that has not started its command yet does not start it, and a wait
        for the board's lock ends.
        """
        self._lock.stop()
        for control in tuple(self._runs):
            control.stop()

    def _exec(self, connection: _Connection, token: str, text: bytes, timeout: Optional[float],
              control: _RunControl, output: _Output, what: str) -> int:
        if control.stop_requested:
            raise RunStoppedError("%s on %s was stopped before it started" % (what, self.name))
        _hear_exit_signals(connection.transport)
        # Opening the channel is where a connection that dropped since the
        # last call shows; the command has not started, so it may be retried.
        channel = connection.transport.open_session(timeout=self.settings.connect_timeout)
        try:
            channel.exec_command(run_text.login_line(token))
            try:
                channel.sendall(text)
            except OSError:
                if not connection.alive():
                    raise
                # The login shell ended without reading it: its status says how.
            return _collect(channel, connection, timeout, control, output, "%s on %s" % (what, self.name))
        except _CONNECTION_LOST as exc:
            if connection.alive() and not isinstance(exc, EOFError):
                _kill(channel)
                raise  # the connection is fine: the server refused the command
            # Once the request is sent the command may have started: it must
            # not run a second time.
            raise _ConnectionLost(error_text(exc)) from exc
        except BaseException:
            # Ended early (timeout, stop, interrupt, a failing callback): the
            # command must not go on without us.
            _kill(channel)
            raise
        finally:
            channel.close()


def _send(sftp: paramiko.SFTPClient, path: str, data: bytes, truncate: bool, machine: str, login_user: str,
          unfinished: Set[str]) -> None:
    """Put ``data`` at ``path`` in place of what is there (or append it), every write's reply read.

    The writes go out pipelined, so the round trips do not grow with the
    size; see :mod:`varnik.targets.sftp_files`.
    """
    try:
        if truncate:
            sftp_files.replace_file(sftp, path, [data], len(data), machine, login_user=login_user,
                                    unfinished=unfinished)
        else:
            sftp_files.write_file(sftp, path, data, machine, append=True)
    except _CONNECTION_LOST as exc:
        if truncate or not _is_lost(sftp, exc):
            raise
        # Part of the lines may have been appended: sending them again
        # would double them.
        raise _ConnectionLost(error_text(exc)) from exc


def _lstat_mode(sftp: paramiko.SFTPClient, path: str) -> int:
    """The mode of what is at ``path`` (not followed if a link), 0 when it cannot be looked up."""
    try:
        return sftp.lstat(path).st_mode or 0
    except OSError:
        return 0


def _kept_by_sticky_bit(sftp: paramiko.SFTPClient, path: str) -> Optional[str]:
    """Why a file that the login user may not remove stays, when it is another user's in a sticky directory.

    A refused removal says only "permission denied"; the login user is
    taken to be the owner of the login directory.
    """
    directory = posixpath.dirname(posixpath.normpath(path)) or "."
    try:
        there = sftp.lstat(path)
        held = sftp.stat(directory)
        ours = sftp.stat(".").st_uid
    except OSError:
        return None
    owner = there.st_uid
    if owner is None or owner == ours or held.st_uid == ours or not (held.st_mode or 0) & stat.S_ISVTX:
        return None
    return ("the file there belongs to another user (uid %d), and the sticky bit of %s keeps it from being "
            "removed; remove it on the board (sudo rm %s)" % (owner, directory, shlex.quote(path)))


def _is_lost(sftp: paramiko.SFTPClient, exc: BaseException) -> bool:
    channel = sftp.get_channel()
    transport = channel.get_transport() if channel is not None else None
    return isinstance(exc, EOFError) or transport is None or not transport.is_active()


def _key(path: str) -> str:
    return posixpath.normpath(path)
