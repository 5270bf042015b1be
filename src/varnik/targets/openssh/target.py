"""The SSH target over OpenSSH's own client: the SSH target's runs, files and lock, on a control master."""

from typing import Any, List, Mapping, Optional, Tuple

from varnik.exit_status import ExitStatus
from varnik.targets import run_text, ssh_config
from varnik.targets.errors import RunStoppedError, TargetError, error_text
from varnik.targets.openssh.command import SSHCommand, resolution
from varnik.targets.openssh.master import DEFAULT_PERSIST, MasterConnection
from varnik.targets.options import SSHOptions
from varnik.targets.ssh.connection import _CONNECTION_LOST, _ConnectionLost
from varnik.targets.ssh.runs import _collect, _Output, _RunControl
from varnik.targets.ssh.target import SSHTarget, sudo_of
from varnik.targets.ssh_config import SSHSettings


class _PidLine:
    """Takes the run's first line, ``TOKEN pid N``, out of standard error, and keeps N.

    The run's shell is the leader of the command's process group: killing
    the group ends the command and what it started, which is how a run is
    stopped (OpenSSH's client has no request to signal a command).
    """

    def __init__(self, token: str) -> None:
        self._mark = (token + " pid ").encode("ascii")
        self._held = b""
        self.pid: Optional[int] = None

    def __call__(self, data: bytes, ended: bool) -> bytes:
        if self.pid is not None:
            return data
        data, self._held = self._held + data, b""
        passed = 0
        while True:
            end = data.find(b"\n", passed)
            if end < 0:
                rest = data[passed:]
                if not ended and (self._mark.startswith(rest) or rest.startswith(self._mark)):
                    self._held = rest
                    return data[:passed]
                return data
            line = data[passed:end]
            if line.startswith(self._mark) and line[len(self._mark):].isdigit():
                pid = int(line[len(self._mark):])
                self.pid = pid if pid > 1 else None  # never -1 nor -0 as a group: every process, or ours
                return data[:passed] + data[end + 1:]
            passed = end + 1


class OpenSSHTarget(SSHTarget):
    """A board reached through OpenSSH's client (``ssh``), every session on one control master per target.

    The user's whole configuration, known_hosts and keys are read by
    OpenSSH itself; pelm reads none of them on this path.
    """

    #: The name of the transport, as ``--ssh-transport`` and ``--json`` say it.
    transport = "openssh"

    def __init__(self, text: str, options: SSHOptions) -> None:
        self.command = SSHCommand(text, options)
        self.persist = DEFAULT_PERSIST if options.persist is None else float(options.persist)
        if self.persist < 0:
            raise TargetError("persist must be 0 or more seconds, not %r" % (options.persist,), ExitStatus.EX_USAGE)
        self._password = ssh_config._password(options)
        settings = SSHSettings(host=text, hostname=self.command.host, port=self.command.port or 22,
                               user=self.command.user, connect_timeout=self.command.connect_timeout,
                               timeout=options.timeout)
        super().__init__(settings, name=text, sudo=sudo_of(options))
        self._resolved: Optional[Mapping[str, str]] = None

    @classmethod
    def from_options(cls, text: str, options: SSHOptions) -> "OpenSSHTarget":
        """The target named ``text``, with ``options`` (its configuration is OpenSSH's to read)."""
        return cls(text, options)

    def __repr__(self) -> str:
        return "OpenSSHTarget(%r)" % self.name

    # -- what OpenSSH makes of the target -------------------------------------------------

    def _resolve(self) -> Mapping[str, str]:
        """``ssh -G`` for the target: the user, host name and port that OpenSSH's configuration gives."""
        if self._resolved is None:
            self._resolved = resolution(self.command, self.name)
        return self._resolved

    @property
    def login_user(self) -> str:
        return self.command.user or self._resolve().get("user") or super().login_user

    @property
    def identity(self) -> Tuple[str, ...]:
        words = self._resolve()
        return ("ssh", self.login_user, words.get("hostname", self.command.host).lower(),
                words.get("port", str(self.command.port or 22)))

    # -- the connection -----------------------------------------------------------------------

    def _new_connection(self) -> Any:
        return MasterConnection(self.command, self.settings.address, self.persist, self._password)

    # -- runs -----------------------------------------------------------------------------------

    def _new_run_token(self) -> str:
        # A one-shot run's shell may be waiting on the master already, started with a token of its own.
        claim = getattr(self._connection, "claim_run_token", None)
        token = claim() if claim is not None else None
        return token if token is not None else super()._new_run_token()

    def _run_input(self, command: List[str], env: Optional[Mapping[str, str]], cwd: Optional[str], token: str) -> str:
        """The run's text, first saying the shell's pid (see :class:`_PidLine`); the shell waits for the program."""
        own = run_text.run_text(command, env, cwd, token, self.sudo, exec_program=False)
        return "%s\nprintf '%%s pid %%s\\n' %s \"$$\" >&2\n%s" % (token, token, self._lock_store.guard(own))

    def _exec(self, connection: Any, token: str, text: bytes, timeout: Optional[float],
              control: _RunControl, output: _Output, what: str) -> int:
        if control.stop_requested:
            raise RunStoppedError("%s on %s was stopped before it started" % (what, self.name))
        pid = _PidLine(token)
        channel = connection.run_session_ahead(token, on_stderr=pid) if connection.alive() else None
        if channel is None:
            channel = connection.open_session(on_stderr=pid)  # an EOFError here: the master is gone, retried
        try:
            self.commands_sent += 1  # from here the command may start: a failure must not send it again
            try:
                if channel.process is None:  # (one started early waits for its text)
                    channel.exec_command(run_text.login_line(token))
            except OSError as exc:
                raise TargetError("cannot run OpenSSH's client: %s" % error_text(exc),
                                  ExitStatus.EX_UNAVAILABLE) from None
            try:
                channel.sendall(text)
            except OSError:
                pass  # ssh or the login shell ended without reading it: its status says how
            rc = _collect(channel, connection, timeout, control, output, "%s on %s" % (what, self.name))
        except _ConnectionLost:
            raise
        except _CONNECTION_LOST as exc:
            raise _ConnectionLost(error_text(exc)) from exc
        except BaseException:
            # Ended early (timeout, stop, interrupt, a failing callback): the command must not go on without us.
            self._kill(connection, pid.pid)
            raise
        finally:
            channel.close()
        if rc == 255 and not connection.answers():
            # ssh's own 255: the connection went during the run (the script's 255 leaves the master standing).
            raise _ConnectionLost("the connection closed while %s ran" % what)
        return int(rc)

    def _kill(self, connection: Any, pid: Optional[int]) -> None:
        """Kill the run's process group on the board, over a session of its own.

        Through sudo the signal is TERM, which sudo passes on to the
        command out of the login user's reach (a KILL would end sudo alone).
        """
        if pid is None or not connection.alive():
            return
        try:
            status = connection.run_quietly("exec /bin/sh -c 'kill -%s -%d 2>/dev/null'" % (self._kill_signal, pid),
                                            self.command.connect_timeout)
        except (OSError, EOFError):  # the connection went: so did the session's processes' controller
            return
        if status is None:
            # A board that does not answer within the connect timeout is given up: what is left to do on
            # it (the lock's release) would wait for it again.
            connection.lost = "%s did not answer within %g s" % (self.name, self.command.connect_timeout)


__all__ = ["OpenSSHTarget"]
