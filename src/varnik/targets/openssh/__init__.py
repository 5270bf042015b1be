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

from varnik.targets.openssh.command import OLDEST, client_version
from varnik.targets.openssh.master import DEFAULT_PERSIST, MasterConnection, control_directory
from varnik.targets.openssh.target import OWN_OPTIONS, OpenSSHTarget

__all__ = ["OpenSSHTarget", "MasterConnection", "OWN_OPTIONS", "DEFAULT_PERSIST", "OLDEST", "client_version",
           "control_directory", "default_transport", "TRANSPORTS", "TRANSPORT_VARIABLE"]

#: The transports of SSH targets.
TRANSPORTS = ("openssh", "paramiko")


#: The environment variable that names the transport of SSH targets for which none is chosen.
TRANSPORT_VARIABLE = "PELM_SSH_TRANSPORT"


def default_transport() -> str:
    """The transport of an SSH target for which none is chosen.

    :data:`TRANSPORT_VARIABLE` when it names one; else ``openssh`` where
    OpenSSH's client is 8.4 or newer (the first with ``SSH_ASKPASS_REQUIRE``),
    else ``paramiko``.
    """
    named = os.environ.get(TRANSPORT_VARIABLE, "").strip().lower()
    if named in TRANSPORTS:
        return named
    version = client_version()
    return "openssh" if version is not None and version >= OLDEST else "paramiko"
