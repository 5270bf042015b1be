"""Sessions started on a master before they are asked for: the board lock's holder, the sftp server, a run's shell.

A one-shot run knows what it will ask of its master: the lock, an upload,
one run.  Each session is started as soon as the master is there (while
the command still imports, when one stands), so that what the run waits for
is the board's answer, not the start of one more ``ssh``.  None of them does
anything before it is spoken to: the holder waits for its program, the sftp
server for its first packet, the run's login shell for the text behind its
token (see :mod:`varnik.targets.run_text`).  Each is taken once; those left
are ended with :meth:`EarlySessions.close`, and with their input's end
whatever becomes of this process.
"""

import subprocess
from typing import Callable, Optional, Tuple

from varnik.targets import run_text
from varnik.targets.holder_line import holder_line, new_token
from varnik.targets.openssh.command import SSHCommand
from varnik.targets.openssh.pipes import ProcessChannel

#: A session started with a token of its own, and the token.
Started = Tuple[str, ProcessChannel]


def sftp_process(command: SSHCommand, socket: str) -> "subprocess.Popen[bytes]":
    """``ssh -s … sftp`` on the master at ``socket``, its pipes ours."""
    return subprocess.Popen(command.client(socket, subsystem=True) + ["sftp"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            start_new_session=True)


class EarlySessions:
    """The sessions started early on one master (see the module documentation)."""

    def __init__(self, command: SSHCommand, socket: str) -> None:
        self.command = command
        self.socket = socket
        self._holder: Optional[Started] = None
        self._sftp: Optional[subprocess.Popen[bytes]] = None
        self._run: Optional[Started] = None
        self._run_claimed = False

    def start(self, holder: bool = False, sftp: bool = False, run: bool = False) -> None:
        """Start the sessions named; one that cannot start is left to be started when asked for."""
        if holder and self._holder is None:
            self._holder = self._started(new_token(), holder_line)
        if sftp and self._sftp is None:
            try:
                self._sftp = sftp_process(self.command, self.socket)
            except OSError:
                pass
        if run and self._run is None:
            self._run = self._started(run_text.new_token(), run_text.login_line)

    def _started(self, token: str, line: Callable[[str], str]) -> Optional[Started]:
        channel = ProcessChannel(self.command.client(self.socket))
        try:
            channel.exec_command(line(token))
        except OSError:
            return None
        return token, channel

    def take_holder(self) -> Optional[Started]:
        """The board lock's holder and its token, once."""
        taken, self._holder = self._holder, None
        return taken

    def take_sftp(self) -> "Optional[subprocess.Popen[bytes]]":
        """The sftp server's ``ssh``, once."""
        taken, self._sftp = self._sftp, None
        return taken

    def claim_run_token(self) -> Optional[str]:
        """The token of the run's shell that waits, once: the one run that claims it is written with it."""
        if self._run is None or self._run_claimed:
            return None
        self._run_claimed = True
        return self._run[0]

    def take_run(self, token: str) -> Optional[ProcessChannel]:
        """The run's shell that waits with the claimed ``token``, once; None for another token."""
        if self._run is None or not self._run_claimed or self._run[0] != token:
            return None
        channel = self._run[1]
        self._run = None
        return channel

    def close(self) -> None:
        """End the sessions that were not taken."""
        holder, sftp, run = self._holder, self._sftp, self._run
        self._holder = self._sftp = self._run = None
        for started in (holder, run):
            if started is not None:
                started[1].close()
        if sftp is not None:
            sftp.kill()
            sftp.communicate()
