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
lock in /opt, held by a process on the board (:mod:`varnik.targets.ssh.lock`).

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

from varnik.targets.ssh.connection import _Connection
from varnik.targets.ssh.lock import LOCK_PATH
from varnik.targets.ssh.runs import EXIT_GRACE, _not_found, _Output
from varnik.targets.ssh.target import WRITE_CHUNK, SSHTarget
from varnik.targets.ssh_config import SSHSettings

__all__ = ["SSHTarget", "SSHSettings", "LOCK_PATH", "EXIT_GRACE", "WRITE_CHUNK", "_Connection", "_Output", "_not_found"]
