"""The SSH target: runs and files on a board over one connection, made again once when it has dropped."""

import errno
import functools
import getpass
import logging
import os
import posixpath
import shlex
import stat
from typing import Callable, ContextManager, List, Mapping, Optional, Set, Tuple, TypeVar, cast

from varnik.exit_status import ExitStatus
from varnik.targets import ahead, fetch, file_checks, local_files, run_text, sftp_files, ssh_config
from varnik.targets.base import DEFAULT_LOCK_TIMEOUT, PYTHON, LineCallback, RunResult, Target
from varnik.targets.buffers import PendingWrites, raw_receiver
from varnik.targets.errors import NoPythonError, RunStoppedError, TargetError, error_text
from varnik.targets.lock import TargetLock
from varnik.targets.options import SSHOptions
from varnik.targets.ssh.board_files import _SFTPSource
from varnik.targets.ssh.channels import _hear_exit_signals, _kill
from varnik.targets.ssh.connection import _CONNECTION_LOST, _Connection, _ConnectionLost, _Dropped
from varnik.targets.ssh.lock import BoardLock
from varnik.targets.ssh.remote_files import _kept_by_sticky_bit, _lstat_mode, _send
from varnik.targets.ssh.runs import _collect, _LineCallbackFailed, _not_found, _Output, _RunControl, _without_token
from varnik.targets.ssh_config import SSHSettings

log = logging.getLogger(__name__)

#: The largest SFTP write we send (see sftp_files).
WRITE_CHUNK = sftp_files.CHUNK

_T = TypeVar("_T")


def sudo_of(options: SSHOptions) -> Optional[run_text.Sudo]:
    """How the runs of a target with ``options`` go through sudo (None: they do not)."""
    if options.sudo_user is not None:
        return run_text.Sudo(options.sudo_user, options.sudo_password)
    if options.sudo_password is not None:
        raise TypeError("a password for sudo (sudo_password) is given, but no sudo_user")
    return None


class SSHTarget(Target):
    """A machine reached over SSH: exec channels for ``run``, SFTP for files.

    Lines given to :meth:`write_to_file` are kept in memory and sent, in
    writes of at most 32 KiB, before the next ``run`` or the next file
    operation on that path, so that writing a script costs a number of round
    trips that does not depend on its number of lines.
    """

    #: The name of the transport, as ``--ssh-transport`` and ``--json`` say it.
    transport = "paramiko"

    def __init__(self, settings: SSHSettings, name: Optional[str] = None,
                 sudo: Optional[run_text.Sudo] = None) -> None:
        self.settings = settings
        #: Runs go through sudo, as its user (None: as the login user).
        self.sudo = sudo
        self.name = name or settings.host
        self._connection: Optional[_Connection] = None
        #: Why the last connection was given up, while no new one has been made.
        self.stopped_answering: Optional[str] = None
        #: Whether the last operation on the target failed.
        self._failed = False
        self._lock_store = BoardLock(self, self._call, self._sftp_error)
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
    def from_text(cls, text: str, **options: object) -> "SSHTarget":
        """The target named ``text`` (``ssh://[user@]host[:port]`` or an alias).

        ``options`` are those of :data:`varnik.targets.ssh_config.OPTIONS`.
        """
        ssh_config.hide_password(options)
        return cls.from_options(text, SSHOptions.from_keywords(options))

    @classmethod
    def from_options(cls, text: str, options: SSHOptions) -> "SSHTarget":
        """The target named ``text``, with ``options``."""
        return cls(ahead.settings_for(text, options), name=text, sudo=sudo_of(options))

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
            log.info("%s: connecting (SSH transport: %s)", self.name, self.transport)
            self._connection = self._new_connection()
            self.stopped_answering = None
        return self._connection

    def _new_connection(self) -> _Connection:
        """A new connection to the target (the OpenSSH transport makes its own kind)."""
        return _Connection(self.settings)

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

    def get(self, path: str, local_path: str) -> "List[fetch.Fetched]":
        """Copy ``path`` on the board to ``local_path`` here over SFTP (see :meth:`Target.get`).

        A relative ``path`` is taken from the login directory.  Each file is
        one operation: a connection that dropped is made again once, and
        that file is copied again whole.  A file is read a few MiB at a time
        (:mod:`varnik.targets.ssh.reads`) up to its size when it was opened: one
        that grows meanwhile gives that many bytes, one that shrinks what it
        holds up to its new end.  (Another transport to the board
        gives its own :class:`~varnik.targets.fetch.TreeSource` in place of
        :class:`_SFTPSource`: the checks of names and local writes are
        :func:`~varnik.targets.fetch.fetch`'s.)
        """
        self._flush()
        return fetch.fetch(_SFTPSource(self), path, local_path)

    def check_room(self, directory: str, size: int) -> Optional[int]:
        """See :meth:`Target.check_room`: a probe file made exclusively over SFTP and removed, then statvfs."""
        where = "%s on %s" % (directory, self.name)

        def look(connection: _Connection) -> Optional[int]:
            sftp = connection.sftp()
            here = directory
            while True:  # the directories that an upload makes count by the nearest one there
                try:
                    if stat.S_ISDIR(sftp.stat(here).st_mode or 0):
                        break
                    raise TargetError("cannot write in %s: %s is not a directory" % (where, here),
                                      ExitStatus.EX_CANTCREAT)
                except OSError as exc:
                    parent = posixpath.dirname(posixpath.normpath(here))
                    if exc.errno != errno.ENOENT or parent == here or not here.strip("/."):
                        raise
                    here = parent or "."
            probe = posixpath.join(here, file_checks.temporary_name("pelm-check"))
            try:
                sftp.open(probe, "wx").close()
            except OSError as exc:
                if not connection.alive():
                    raise
                hint = ("; the login user %s needs write access to %s (see \"Preparing a board\" in pelm's "
                        "README)" % (self.login_user, here)) if exc.errno == errno.EACCES else ""
                raise TargetError("cannot write in %s: %s%s" % (where, error_text(exc), hint),
                                  ExitStatus.EX_CANTCREAT) from None
            sftp.remove(probe)
            space = sftp_files.free_space(sftp, here)
            if space is None:
                return None
            reason = file_checks.space_reason(where, space[0], space[1], size)
            if reason is not None:
                raise TargetError(reason, ExitStatus.EX_CANTCREAT)
            return space[0]
        return self._call("checking %s" % directory, look)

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
        token = self._new_run_token()
        # The script lock goes first, while the run holds the board's lock (see varnik.targets.ssh.lock).
        text = _RunText(self._run_input(command, env, cwd, token).encode("utf-8", "surrogateescape"))
        what = " ".join(shlex.quote(str(word)) for word in command)  # without env: values may be secret
        limit = timeout if timeout is not None else self.settings.timeout
        output = _Output(keep_output, _without_token(on_line, token), run_text.started_line(token).encode("ascii"),
                         raw_receiver(on_line))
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
        if not output.started and self.sudo is not None:
            status, why = run_text.sudo_failure(rc, output.stderr_tail(), self.sudo)
            error = TargetError("the script did not start on %s: %s" % (self.name, why), status)
            error.stdout, error.stderr = output.text("stdout"), output.text("stderr")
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

    def _new_run_token(self) -> str:
        """The token of the next run (see :mod:`varnik.targets.run_text`)."""
        return run_text.new_token()

    def _run_input(self, command: List[str], env: Optional[Mapping[str, str]], cwd: Optional[str], token: str) -> str:
        """What the run's login line reads on standard input (see :mod:`varnik.targets.run_text`)."""
        return run_text.run_input(command, env, cwd, token, self._lock_store.guard, self.sudo)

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

    @property
    def _kill_signal(self) -> str:
        """The signal that ends a run: TERM through sudo, which passes it on (see :func:`_kill`), else KILL."""
        return "KILL" if self.sudo is None else "TERM"

    def _exec(self, connection: _Connection, token: str, text: bytes, timeout: Optional[float],
              control: _RunControl, output: _Output, what: str) -> int:
        if control.stop_requested:
            raise RunStoppedError("%s on %s was stopped before it started" % (what, self.name))
        _hear_exit_signals(connection.transport)
        # Opening the channel is where a connection that dropped since the
        # last call shows; the command has not started, so it may be retried.
        channel = connection.transport.open_session(timeout=self.settings.connect_timeout)
        try:
            self.commands_sent += 1  # from here the command may start: a failure must not send it again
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
                _kill(channel, self._kill_signal)
                raise  # the connection is fine: the server refused the command
            # Once the request is sent the command may have started: it must
            # not run a second time.
            raise _ConnectionLost(error_text(exc)) from exc
        except BaseException:
            # Ended early (timeout, stop, interrupt, a failing callback): the
            # command must not go on without us.
            _kill(channel, self._kill_signal)
            raise
        finally:
            channel.close()


class _RunText(bytes):
    """A run's text, which may hold a password for sudo: not shown by ``repr`` (a traceback with locals)."""

    def __repr__(self) -> str:
        return "<the run's text, %d bytes>" % len(self)


def _key(path: str) -> str:
    return posixpath.normpath(path)
