"""The TCP connection under an SSH login: the host name resolved, the socket tuned, reads acknowledged at once.

It imports nothing of the SSH library, so that the head start (:mod:`varnik.targets.ahead`) can open
the connection of a one-shot run while that library is still being imported; every other login opens
its connection here too (:mod:`varnik.targets.ssh.connection`).
"""

import os
import socket
from typing import Any, Optional, Union, cast

from varnik.targets.errors import RefusedConnectionError, TargetError, TargetTimeoutError, UnreachableHostError
from varnik.targets.ssh_config import SSHSettings


def tune_socket(sock: socket.socket, settings: SSHSettings) -> None:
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


_QUICKACK: Optional[int] = getattr(socket, "TCP_QUICKACK", None)


class _PromptAcks(socket.socket):
    """A TCP socket that acknowledges what it has read at once, not up to 40 ms later.

    The server's side of the connection delays a small write while an
    earlier one is unacknowledged (Nagle's algorithm), and the kernel here
    delays an acknowledgement in the hope of sending it with data; a server
    that writes twice in a row while the client only waits (OpenSSH says
    two things after the login, then answers the first channel request)
    stalls until the delayed acknowledgement goes out, about 40 ms on
    Linux.  So after each read the socket asks for a prompt acknowledgement
    (``TCP_QUICKACK``, which the kernel drops again by itself, hence after
    each read), which also sends one that is due.
    """

    def recv(self, bufsize: int, flags: int = 0) -> bytes:
        data = super().recv(bufsize, flags)
        try:
            self.setsockopt(socket.IPPROTO_TCP, cast(int, _QUICKACK), 1)
        except OSError:  # closed meanwhile, or the option refused: the read stands
            pass
        return data


def acking_promptly(sock: socket.socket) -> socket.socket:
    """``sock`` as a :class:`_PromptAcks` (the same connection and timeout), where the system has the option."""
    if _QUICKACK is None or sock.type != socket.SOCK_STREAM:
        return sock
    timeout = sock.gettimeout()
    fd = sock.detach()
    try:
        prompt = _PromptAcks(sock.family, sock.type, sock.proto, fileno=fd)
    except BaseException:
        os.close(fd)
        raise
    prompt.settimeout(timeout)
    return prompt


def resolver_name(hostname: str) -> Union[str, bytes]:
    """``hostname`` as the socket module hands it to the resolver, without importing the IDNA codec when it can.

    The socket module encodes a host name given as text with the IDNA
    codec, which for an ASCII name gives its ASCII bytes, or refuses it for
    an empty or overlong label; importing the codec (and the Unicode tables
    below it) costs more than the connection on a local network.  So an
    ASCII name that the codec would take goes as those bytes; any other is
    left to the codec, and to its error.
    """
    try:
        data = hostname.encode("ascii")
    except UnicodeEncodeError:
        return hostname
    labels = data.split(b".")
    if not data or not all(labels[:-1]) or any(len(label) >= 64 for label in labels):
        return hostname
    return data


def connect(settings: SSHSettings, hop: bool) -> socket.socket:
    """The TCP connection to the SSH port of ``settings`` (a jump host's when ``hop``), tuned."""
    where = "%s port %d" % (settings.hostname, settings.port)
    if hop:
        where = "jump host %s (%s)" % (settings.host, where)
    error: Optional[TargetError] = None
    try:
        # The resolver takes bytes too, which the type stubs do not say.
        address: Any = (resolver_name(settings.hostname), settings.port)
        sock = socket.create_connection(address, timeout=settings.connect_timeout)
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
    tune_socket(sock, settings)
    return acking_promptly(sock)
