"""Errors of targets: the machine could not be reached or could not do the job.

Every error of this module is a :class:`TargetError`, which carries the exit
status that the ``pelm`` command ends with when the error stops it.  The
statuses follow the BSD ``sysexits`` numbers where one fits, and the shells'
127 (command not found) and ``timeout``'s 124 otherwise, so that a caller of
``pelm`` can tell the causes apart.

An error of the script itself is not a target error: the script's exit status
comes back in the run result.
"""

from typing import Optional

from varnik.exit_status import ExitStatus
from varnik.printable import printable


class TargetError(Exception):
    """The target failed to carry out an operation.

    ``message`` is one line that says what went wrong and, where it helps,
    what to do about it; it is the exception's ``str()``.  Much of it may
    come from the target (a file name, its server's words), so its control
    characters are escaped (see :func:`varnik.printable.printable`).
    ``exit_status`` overrides the status of the class for this one error.
    """

    #: The exit status of ``pelm`` when this error stops it (EX_IOERR).
    exit_status: int = ExitStatus.EX_IOERR

    #: What a run printed before the error stopped it (decoded), where a run failed.
    stdout = ""
    stderr = ""

    def __init__(self, message: str, exit_status: Optional[int] = None) -> None:
        message = printable(message)
        super().__init__(message)
        self.message = message
        if exit_status is not None:
            self.exit_status = exit_status


class UnreachableHostError(TargetError):
    """The host name does not resolve, or no route leads to the host (EX_NOHOST)."""

    exit_status: int = ExitStatus.EX_NOHOST


class RefusedConnectionError(TargetError):
    """The host answered, but nothing listens on the port (EX_UNAVAILABLE)."""

    exit_status: int = ExitStatus.EX_UNAVAILABLE


class AuthenticationError(TargetError):
    """The target did not accept any of the credentials offered (EX_NOPERM)."""

    exit_status: int = ExitStatus.EX_NOPERM


class HostKeyError(TargetError):
    """The target's host key could not be trusted.

    ``fingerprint`` is the fingerprint of the key that the host showed, in
    the form ``SHA256:...``, where it is known.
    """

    def __init__(self, message: str, fingerprint: Optional[str] = None,
                 exit_status: Optional[int] = None) -> None:
        super().__init__(message, exit_status)
        self.fingerprint = fingerprint


class UnknownHostKeyError(HostKeyError):
    """The host's key is in no known_hosts file (EX_CONFIG)."""

    exit_status: int = ExitStatus.EX_CONFIG


class ChangedHostKeyError(HostKeyError):
    """The host showed a key other than the one recorded for it (EX_PROTOCOL)."""

    exit_status: int = ExitStatus.EX_PROTOCOL


class RevokedHostKeyError(HostKeyError):
    """The host showed a key that a known_hosts file marks ``@revoked`` (EX_PROTOCOL)."""

    exit_status: int = ExitStatus.EX_PROTOCOL


class NoPythonError(TargetError):
    """The target has no interpreter under the name "python" (as a shell's 127)."""

    exit_status: int = ExitStatus.NOT_FOUND


class TargetTimeoutError(TargetError):
    """Connecting or running took longer than allowed (as ``timeout``'s 124)."""

    exit_status: int = ExitStatus.TIMEOUT


class TargetBusyError(TargetError):
    """Another run holds the target's lock, and it was not released in time (EX_TEMPFAIL)."""

    exit_status: int = ExitStatus.EX_TEMPFAIL


class RunStoppedError(TargetError):
    """A run was stopped from outside (an interrupt or a signal to pelm) before it ended.

    Its exit status is that of the signal that stopped it (130 by default).
    """

    exit_status: int = ExitStatus.INTERRUPTED


class PathEscapeError(TargetError):
    """A target path would lead outside the directory that holds the target (EX_CANTCREAT)."""

    exit_status: int = ExitStatus.EX_CANTCREAT


def error_text(exc: BaseException) -> str:
    """One line for ``exc``: an OSError's reason (and file name), else its text or its class's name."""
    if isinstance(exc, OSError) and exc.strerror:
        return exc.strerror + (" (%s)" % exc.filename if exc.filename else "")
    return str(exc) or type(exc).__name__
