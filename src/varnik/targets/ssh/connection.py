"""One logged-in SSH connection to a board, through its jump hosts, kept alive by keep-alives."""

import logging
import os
import shlex
import socket
import time
from typing import Any, List, Optional, cast

from varnik.targets._paramiko import paramiko  # isort: split

from varnik.targets import ahead
from varnik.targets.errors import (
    AuthenticationError,
    TargetError,
    TargetTimeoutError,
    UnreachableHostError,
    error_text,
)
from varnik.targets.keepalive import KeepAlive
from varnik.targets.ssh.known_hosts import _HostKeyPolicy, _KnownHosts
from varnik.targets.ssh_config import SSHSettings
from varnik.targets.ssh_config_file import local_user

log = logging.getLogger(__name__)

# What a dropped connection looks like when the next call runs into it.
_CONNECTION_LOST = (EOFError, OSError, paramiko.SSHException)


class _ConnectionLost(Exception):
    """The connection broke after the operation had an effect: no retry (internal)."""


class _Dropped(Exception):
    """The connection broke before the operation had an effect (internal)."""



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
                username=settings.user or local_user(),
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

