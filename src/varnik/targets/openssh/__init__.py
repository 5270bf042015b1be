"""The SSH target over OpenSSH's own client, ``ssh``, with one control master per target.

Every run is one ``ssh -T`` session on the target's master, given the same
fixed login line and the run's text on standard input as over paramiko
(:mod:`varnik.targets.run_text`); files go over SFTP, paramiko's client
speaking over the pipes of ``ssh -s … sftp``; the board's lock is the same
holder process, on a session of its own.  OpenSSH reads the user's whole
configuration, checks host keys (``StrictHostKeyChecking=yes``, or
``accept-new``) and sends the keep-alives (``ServerAliveInterval``,
``ServerAliveCountMax``).

OpenSSH's client reports a command's exit status but not the signal that
killed one, so a run's shell waits for its program and ends with its
status, 128 + N for signal N, as the paramiko transport reports it.  A 255
is the script's when the master still answers afterwards; else the
connection went.  Stopping a run kills its process group on the board
over another session (the shell's first line names it).

Passwords reach ``ssh`` through ``SSH_ASKPASS`` (:mod:`varnik.targets.openssh.askpass`).
"""

import os
from typing import TYPE_CHECKING, Any

from varnik.targets.openssh.command import OLDEST, SSHCommand, client_version
from varnik.targets.openssh.master import DEFAULT_PERSIST, MasterConnection, control_directory

__all__ = ["OpenSSHTarget", "MasterConnection", "DEFAULT_PERSIST", "OLDEST", "client_version",
           "control_directory", "default_transport", "begin", "TRANSPORTS", "TRANSPORT_VARIABLE"]

if TYPE_CHECKING:
    from varnik.targets.openssh.target import OpenSSHTarget
    from varnik.targets.options import SSHOptions


def __getattr__(name: str) -> Any:
    # The target imports the SSH library (for SFTP): not before a one-shot run's master is on its way.
    if name == "OpenSSHTarget":
        from varnik.targets.openssh.target import OpenSSHTarget

        return OpenSSHTarget
    raise AttributeError("module %r has no attribute %r" % (__name__, name))

#: The transports of SSH targets.
TRANSPORTS = ("openssh", "paramiko")


#: The environment variable that names the transport of SSH targets for which none is chosen.
TRANSPORT_VARIABLE = "PELM_SSH_TRANSPORT"


def default_transport() -> str:
    """The transport of an SSH target for which none is chosen.

    :data:`TRANSPORT_VARIABLE` when it names one; else ``openssh`` on a
    POSIX system whose OpenSSH client is 8.4 or newer (the first with
    ``SSH_ASKPASS_REQUIRE``), else ``paramiko``.
    """
    named = os.environ.get(TRANSPORT_VARIABLE, "").strip().lower()
    if named in TRANSPORTS:
        return named
    if os.name != "posix":
        return "paramiko"  # the transport's pipes and FIFOs are POSIX ones
    version = client_version()
    return "openssh" if version is not None and version >= OLDEST else "paramiko"


def begin(text: str, options: "SSHOptions") -> None:
    """Start what the target of ``text`` will need (``ssh -G``, its master's login) before it is made.

    For the one target of a one-shot run, while the libraries import.  A
    text or an option that the target would refuse starts nothing: the
    target says so itself.  A login with a password waits for the target.
    """
    from varnik.targets.errors import TargetError
    from varnik.targets.openssh import command as commands
    from varnik.targets.openssh import master

    try:
        command = SSHCommand(text, options)
        persist = float(options.persist) if options.persist is not None else DEFAULT_PERSIST
        commands.begin_resolving(command)
    except (TargetError, TypeError, ValueError):
        return
    if persist >= 0 and all(value is None for value in (options.password, options.password_env, options.password_file)):
        master.begin(command, persist)
