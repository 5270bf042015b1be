"""One control master per target: the connection that every run, upload and lock of the target shares.

The master's socket lies in a private directory, ``pelm-ssh`` under
``$XDG_RUNTIME_DIR`` (or under the user's cache directory, or ``/tmp`` when
that name is too long for a socket), which must be ours and closed to
group and others (0700): whoever can reach the socket can run commands on
the board as us.  A master that another run left (``persist``) is used as
it is; else one is started, under a lock file beside the socket, so that
two runs that start at once make one.

``persist`` seconds: the master goes to the background once logged in and
ends by itself that long after its last session (OpenSSH's
``ControlPersist``), so that the next ``pelm run`` of the target pays no
handshake.  ``persist=0``: the target's :meth:`~MasterConnection.close`
ends it; so does OpenSSH, a moment after its last session, when this
process was killed before it could close it.
"""

import atexit
import errno
import logging
import os
import re
import signal
import stat
import subprocess
import tempfile
import time
from typing import IO, Any, Dict, List, Optional, Tuple, cast

from varnik.exit_status import ExitStatus
from varnik.targets.errors import (
    AuthenticationError,
    ChangedHostKeyError,
    RefusedConnectionError,
    RevokedHostKeyError,
    TargetError,
    TargetTimeoutError,
    UnknownHostKeyError,
    UnreachableHostError,
)
from varnik.targets.openssh.askpass import PasswordFeed
from varnik.targets.openssh.command import SSHCommand
from varnik.targets.openssh.early import EarlySessions, Started, sftp_process
from varnik.targets.openssh.pipes import ProcessChannel, SFTPPipe
from varnik.targets.ssh_config import Secret

log = logging.getLogger(__name__)

#: Seconds a master stays after its last session unless told otherwise.
DEFAULT_PERSIST = 60.0
#: Longest socket path we make: sun_path is 108 bytes, and ssh adds a random suffix of 17 while it binds.
_SOCKET_ROOM = 90
#: Pause between two looks at a master that is logging in, or that was asked to end: short, as every
#: run waits for the one and a run that does not persist for the other.
_START_POLL = 0.002
#: Pause between two tries of a master's lock that another holds (a login in progress, here or elsewhere).
_LOCK_POLL = 0.01


def _checked_directory(path: str) -> str:
    """``path``, made if missing, after checking that it is a directory of ours closed to everyone else."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    info = os.lstat(path)
    if not stat.S_ISDIR(info.st_mode):
        raise TargetError("%s, the directory of pelm's SSH connections, is not a directory; remove it" % path,
                          ExitStatus.EX_CANTCREAT)
    if info.st_uid != os.geteuid():
        raise TargetError("%s, the directory of pelm's SSH connections, belongs to another user (uid %d); "
                          "remove it" % (path, info.st_uid), ExitStatus.EX_CANTCREAT)
    if stat.S_IMODE(info.st_mode) & 0o077:
        raise TargetError("%s, the directory of pelm's SSH connections, is open to others (mode %04o): whoever "
                          "reaches its sockets runs commands on the boards; chmod 700 %s"
                          % (path, stat.S_IMODE(info.st_mode), path), ExitStatus.EX_CANTCREAT)
    return path


def control_directory() -> str:
    """The private directory of the masters' sockets (see the module documentation)."""
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime and os.path.isabs(runtime) and os.path.isdir(runtime):  # not one that a gone session left named
        base = runtime
    else:
        cache = os.environ.get("XDG_CACHE_HOME")
        base = cache if cache and os.path.isabs(cache) else os.path.join(os.path.expanduser("~"), ".cache")
        os.makedirs(base, 0o700, exist_ok=True)
    path = os.path.join(base, "pelm-ssh")
    if len(path) + 1 + 16 > _SOCKET_ROOM:
        path = os.path.join(tempfile.gettempdir(), "pelm-ssh-%d" % os.geteuid())
    return _checked_directory(path)


def _clear(path: str) -> None:
    """Remove what a killed run left at ``path`` (a socket, a file, a FIFO, a link); a directory is named."""
    if os.path.isdir(path) and not os.path.islink(path):
        raise TargetError("%s, where pelm keeps an SSH connection's files, is a directory; remove it" % path,
                          ExitStatus.EX_CANTCREAT)
    if os.path.lexists(path):
        os.unlink(path)


def _lock_file(path: str) -> IO[str]:
    """The lock file ``path`` beside a socket, opened without following a link or waiting for a FIFO's writer.

    Whatever else is there is replaced by a file: the directory is ours
    alone, and an open that blocked on a FIFO would hang every later run.
    """
    flags = os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    while True:
        try:
            fd = os.open(path, flags, 0o600)
        except OSError as exc:
            if exc.errno not in (errno.ELOOP, errno.EISDIR, errno.ENXIO):
                raise
        else:
            if stat.S_ISREG(os.fstat(fd).st_mode):
                return os.fdopen(fd, "r")
            os.close(fd)
        _clear(path)


def _flock(lock: IO[str], wait: bool) -> None:
    """Lock ``lock`` exclusively; without ``wait``, BlockingIOError when another holds it."""
    import fcntl  # POSIX, as OpenSSH's client is for us: the module is imported on Windows too

    fcntl.flock(lock.fileno(), fcntl.LOCK_EX | (0 if wait else fcntl.LOCK_NB))


def _spawn(command: SSHCommand, socket: str, persist: float, feed: Optional[PasswordFeed],
           said: IO[bytes]) -> "subprocess.Popen[bytes]":
    """Start the master of ``command`` at ``socket``; what it says goes to ``said``."""
    _clear(socket)  # a master that was killed leaves its socket: ssh would not bind in its place
    argv = command.master(socket, persist, password=feed is not None)
    # A session of its own: the terminal's interrupt is pelm's to handle, and a persisting master outlives us.
    return subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=said,
                            env=feed.environment() if feed is not None else None, start_new_session=True)


#: A master started ahead of its target (see :func:`begin`): the process, what it says, the lock file held
#: until the target takes it over, (persist, no password), which the target must match, and its command.
_Ahead = Tuple["subprocess.Popen[bytes]", IO[bytes], IO[str], Tuple[float, bool], SSHCommand]
#: Masters started ahead of their target, by socket.
_ahead: Dict[str, _Ahead] = {}
#: What :func:`begin` started on a master that was there already, by socket: its ``ssh -O check``, and
#: the sessions of a one-shot run.
_standing: Dict[str, Tuple["subprocess.Popen[bytes]", EarlySessions]] = {}


def command_socket(command: SSHCommand) -> str:
    """Where the master of ``command`` has its socket."""
    return os.path.join(control_directory(), command.key())


def begin(command: SSHCommand, persist: float) -> None:
    """Start the master of ``command`` now, before its target is made: a one-shot run logs in while it imports.

    When a master may be there already (its socket exists), it is asked
    whether it answers and the run's sessions are started on it (see
    :func:`_begin_on_standing`); nothing is started when another process
    is starting one.  A login with a password waits for its target, which
    hands it over.
    """
    try:
        socket = os.path.join(control_directory(), command.key())
    except (OSError, TargetError):
        return  # said by the target when it connects
    if socket in _ahead or socket in _standing:
        return
    if os.path.exists(socket):
        _begin_on_standing(command, socket)
        return
    try:
        lock = _lock_file(socket + ".lock")
    except (OSError, TargetError):
        return  # said by the target when it connects
    try:
        _flock(lock, wait=False)
        if os.path.exists(socket):
            raise BlockingIOError("a master came meanwhile")
    except OSError:
        lock.close()
        return
    said = tempfile.TemporaryFile()
    try:
        process = _spawn(command, socket, persist, None, said)
    except OSError:
        said.close()
        lock.close()
        return
    _note_ahead()
    _ahead[socket] = (process, said, lock, (persist, True), command)


def _note_ahead() -> None:
    if not _ahead and not _standing:
        atexit.register(_drop_all_ahead)


def _begin_on_standing(command: SSHCommand, socket: str) -> None:
    """Ask the master at ``socket`` whether it answers, and start a one-shot run's sessions on it, side by side.

    With a master that persists, what a run waits for is these: they start
    on the board while the command still imports (see
    :mod:`varnik.targets.openssh.early`).
    """
    try:
        check = subprocess.Popen(command.control(socket, "check"), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    except OSError:
        return
    sessions = EarlySessions(command, socket)
    sessions.start(holder=True, sftp=True, run=True)
    _note_ahead()
    _standing[socket] = (check, sessions)


def _drop_standing(standing: Tuple["subprocess.Popen[bytes]", EarlySessions]) -> None:
    """End what :func:`_begin_on_standing` started and no target took."""
    check, sessions = standing
    if check.poll() is None:
        check.kill()
    check.communicate()
    sessions.close()


def _drop_ahead(ahead: _Ahead) -> None:
    """End a master started ahead that no target took: kill its login, or end it unless it is to persist."""
    process, said, lock, (persist, _), command = ahead
    if process.poll() is None:
        # The login may have put its master in the background a moment ago, in a process of its own
        # that this kill does not reach: that one is asked to end too, unless it is to persist.
        process.kill()
        process.wait()
        if not persist:
            end_master(command, command_socket(command))
    elif process.returncode == 0 and not persist:
        end_master(command, command_socket(command))
    said.close()
    lock.close()


def _locked_unless_ahead(lock: IO[str], socket: str) -> Optional[_Ahead]:
    """Lock ``lock`` (waiting while another holds it), or take out the master of ``socket`` started ahead.

    A fleet's first logins start on other threads of this process
    (:func:`begin`): one that has the lock and has not yet put its master
    in :data:`_ahead` holds it until a target takes that master over, so
    a target that came first must not wait for the lock alone.
    """
    while True:
        try:
            _flock(lock, wait=False)
            return None
        except BlockingIOError:
            ahead = _ahead.pop(socket, None)
            if ahead is not None:
                return ahead
            time.sleep(_LOCK_POLL)


def _drop_all_ahead() -> None:
    """At exit: a master started ahead that no target took must not stay behind."""
    while _ahead:
        _drop_ahead(_ahead.popitem()[1])
    while _standing:
        _drop_standing(_standing.popitem()[1])


def _login_error(address: str, said: str, rc: int) -> TargetError:
    """The error of a master that could not log in, from what ssh said."""
    last = said.strip().splitlines()[-1] if said.strip() else "ssh ended with status %d" % rc
    text = "cannot connect to %s: %s" % (address, last)
    if "REMOTE HOST IDENTIFICATION HAS CHANGED" in said or "Host key for" in said and "has changed" in said:
        return ChangedHostKeyError("cannot connect to %s: its host key has changed (OpenSSH: %s)" % (address, last))
    if "revoked by file" in said or "REVOKED HOST KEY" in said:
        return RevokedHostKeyError("cannot connect to %s: its host key is revoked (OpenSSH: %s)"
                                   % (address, said.strip().splitlines()[0]))
    if "Host key verification failed" in said or "host key is known" in said:
        return UnknownHostKeyError("cannot connect to %s: its host key is not known (OpenSSH: %s); accept it "
                                   "with accept_new_host_key (--accept-new-host-key)" % (address, last))
    if "Permission denied" in said or "Too many authentication failures" in said:
        return AuthenticationError(text)
    if "Connection refused" in said:
        return RefusedConnectionError(text)
    if "timed out" in said:
        return TargetTimeoutError(text)
    if "Could not resolve hostname" in said or "No route to host" in said or "Network is unreachable" in said:
        return UnreachableHostError(text)
    return TargetError(text)


class MasterConnection:
    """The control master of one target, and sessions on it: what the SSH target's code calls a connection.

    ``transport.open_session()`` gives a :class:`ProcessChannel` (one
    ``ssh -T`` on the master), :meth:`sftp` paramiko's SFTP client over
    ``ssh -s … sftp``.
    """

    def __init__(self, command: SSHCommand, address: str, persist: float = DEFAULT_PERSIST,
                 password: Optional[Secret] = None, directory: Optional[str] = None) -> None:
        self.command = command
        self.address = address
        self.persist = persist
        self.directory = directory or control_directory()
        self.socket = os.path.join(self.directory, command.key())
        #: Why the connection was given up, when it was.
        self.lost: Optional[str] = None
        self._pid: Optional[int] = None
        #: The ``ssh -O check`` asked as the master logged in, until its answer is needed.
        self._pid_asked: Optional[subprocess.Popen[bytes]] = None
        self._sftp: Any = None
        #: Sessions started as soon as the master is up: the sftp session gets going beside the lock's,
        #: and a one-shot run's (see :func:`begin`) lock and run find theirs waiting.
        self._early = EarlySessions(command, self.socket)
        self._closed = False
        #: Whether this connection started the master (rather than finding one).
        self.started = False
        self._establish(password)
        self._early.start(sftp=True)

    def _establish(self, password: Optional[Secret]) -> None:
        """Take over the master started ahead, or find one that answers, or start one."""
        ahead = _ahead.pop(self.socket, None)
        if ahead is not None and self._took_over(ahead, password):
            return
        standing = _standing.pop(self.socket, None)
        try:
            with _lock_file(self.socket + ".lock") as lock:
                ahead = _locked_unless_ahead(lock, self.socket)
                if ahead is None:
                    self._master_pid = self.check(standing[0] if standing is not None else None)
                    if self._master_pid is not None and standing is not None:
                        self._early, standing = standing[1], None
                    if self._master_pid is None:
                        self._start(password)
                        self.started = True
        finally:
            if standing is not None:  # the master it was started on does not answer
                _drop_standing(standing)
        if ahead is not None and not self._took_over(ahead, password):
            self._establish(password)  # (that master is out of the table: the next look finds none ahead)

    def _took_over(self, ahead: "_Ahead", password: Optional[Secret]) -> bool:
        """Take over the master that ``ahead`` started; whether it stands (else it is dropped, or it ended)."""
        if ahead[3] != (self.persist, password is None):
            _drop_ahead(ahead)
            return False
        process, said, lock, _, _ = ahead
        try:
            self._await(process, said, None)
        finally:
            said.close()
            lock.close()
        self._early.start(holder=True, sftp=True, run=True)  # a one-shot run's: the holder, asked for next, first
        if self._master_pid is not None:
            self.started = True
            return True
        # It logged in, then ended, idle past its ControlPersist before its target came: again.
        self.lost = None
        self._early.close()
        self._early = EarlySessions(self.command, self.socket)
        return False

    @property
    def transport(self) -> "MasterConnection":
        return self

    # -- the master ----------------------------------------------------------------

    def check(self, asked: "Optional[subprocess.Popen[bytes]]" = None) -> Optional[int]:
        """The pid of the master that answers on the socket (``ssh -O check``), None when none does.

        ``asked``: that ``ssh -O check`` started already, whose answer this reads.
        """
        if asked is None:
            if not os.path.exists(self.socket):
                return None
            asked = subprocess.Popen(self.command.control(self.socket, "check"), stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        with asked:
            try:
                _, said = asked.communicate(timeout=self.command.connect_timeout)
            except subprocess.TimeoutExpired:
                # A master that does not answer (stopped, or hung) is as good as none: a new one takes its place.
                asked.kill()
                log.warning("the SSH connection's master at %s did not answer within %g s: passed over", self.socket,
                            self.command.connect_timeout)
                return None
            except BaseException:
                asked.kill()
                raise
        found = re.search(rb"pid=(\d+)", said)
        return int(found.group(1)) if asked.returncode == 0 and found else None

    def holder_started_ahead(self) -> Optional[Started]:
        """The board lock's holder started early and its token, once; else None."""
        return self._early.take_holder()

    def claim_run_token(self) -> Optional[str]:
        """The token of a run's shell started early that waits for its text, once (see :meth:`run_session_ahead`)."""
        return self._early.claim_run_token()

    def run_session_ahead(self, token: str, on_stderr: Any = None) -> Optional[ProcessChannel]:
        """The run's shell started early with ``token``, once, its standard error read through ``on_stderr``."""
        channel = self._early.take_run(token)
        if channel is not None:
            channel.read_stderr_through(on_stderr)
        return channel

    def _start(self, password: Optional[Secret]) -> None:
        feed = PasswordFeed(self.directory, self.command.key(), password) if password is not None else None
        try:
            with tempfile.TemporaryFile() as said:
                process = _spawn(self.command, self.socket, self.persist, feed, said)
                self._await(process, said, feed)
        finally:
            if feed is not None:
                feed.close()

    def _await(self, process: "subprocess.Popen[bytes]", said: IO[bytes], feed: Optional[PasswordFeed]) -> None:
        """Wait for the master ``process`` to log in (handing it the password), or raise why it did not."""
        # ssh gives up by itself after ConnectTimeout for each step; this is the last resort.
        limit = 3 * self.command.connect_timeout + 5
        deadline = time.monotonic() + limit
        try:
            while True:
                if feed is not None:
                    feed.offer()
                rc = process.poll()
                if rc is not None:
                    break  # logged in and gone to the background, or failed
                if time.monotonic() > deadline:
                    raise TargetTimeoutError("cannot connect to %s: no login within %g s" % (self.address, limit))
                time.sleep(_START_POLL)
        except BaseException:
            if process.poll() is None:
                process.kill()
                process.wait()
            raise
        said.seek(0)
        text = said.read().decode("utf-8", "replace")
        if rc != 0:
            raise _login_error(self.address, text, rc)
        # The master's pid is asked for now and read when needed: the first sessions start meanwhile.
        self._pid_asked = subprocess.Popen(self.command.control(self.socket, "check"), stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    @property
    def _master_pid(self) -> Optional[int]:
        """The pid of the master (None: none answered), once what was asked as it logged in has come."""
        asked, self._pid_asked = self._pid_asked, None
        if asked is not None:
            self._pid = self.check(asked)
            if self._pid is None:
                self.lost = ("the SSH connection to %s ended: ssh logged in, but its master does not answer on %s"
                             % (self.address, self.socket))
        return self._pid

    @_master_pid.setter
    def _master_pid(self, pid: Optional[int]) -> None:
        self._pid = pid

    def alive(self) -> bool:
        """Whether the master still runs (a server that stopped answering its keep-alives ends it)."""
        if self.lost is not None or self._closed:
            return False
        if self._pid_asked is not None and self._pid_asked.poll() is None:
            return os.path.exists(self.socket)  # logged in a moment ago: its pid is on its way
        pid = self._master_pid
        if pid is None or not _running(pid) or not os.path.exists(self.socket):
            self.lost = "the SSH connection to %s ended (its master is gone)" % self.address
            return False
        return True

    def answers(self) -> bool:
        """Whether the master answers on its socket now: a real look, for when a session's end is in doubt."""
        return self.alive() and self.check() is not None

    # -- sessions on it -------------------------------------------------------------

    def open_session(self, timeout: Optional[float] = None,
                     on_stderr: Any = None) -> ProcessChannel:
        if not self.alive():
            raise EOFError(self.lost or "the connection is closed")
        return ProcessChannel(self.command.client(self.socket), on_stderr=on_stderr)

    def run_quietly(self, line: str, timeout: float) -> Optional[int]:
        """Run the login ``line`` on the master and wait for it; its status, None when it did not end in time."""
        channel = self.open_session()
        try:
            channel.exec_command(line)
            channel.shutdown_write()
            return channel.exit_status if channel.status_event.wait(timeout) else None
        finally:
            channel.close()

    def sftp(self) -> Any:
        """paramiko's SFTP client over ``ssh -s … sftp`` on the master, made at the first call."""
        if self._sftp is None:
            if not self.alive():
                raise EOFError(self.lost or "the connection is closed")
            from varnik.targets._paramiko import paramiko

            process = self._early.take_sftp() or sftp_process(self.command, self.socket)
            pipe = SFTPPipe(process, "sftp on %s" % self.address, self.alive)
            try:
                self._sftp = paramiko.SFTPClient(cast(Any, pipe))  # a channel to it in all it asks of one
            except BaseException:
                pipe.close()
                raise
        return self._sftp

    # -- the end ----------------------------------------------------------------------

    def close(self) -> None:
        """Close the sessions of ours; end the master when it does not persist."""
        if self._closed:
            return
        self._closed = True
        if self._sftp is not None:
            try:
                self._sftp.close()
            except Exception:
                pass
            self._sftp = None
        self._early.close()
        pid = self._master_pid  # (what was asked at the login is read: no process is left behind)
        if self.persist:
            return
        if pid is not None and _running(pid) and os.path.exists(self.socket):
            try:
                os.kill(pid, signal.SIGTERM)  # it ends as on ``ssh -O exit``, its socket removed, without one more ssh
            except OSError:
                pass  # gone meanwhile
        elif not end_master(self.command, self.socket):
            return
        if pid is not None:
            _wait_gone(pid, 5.0)  # it ends on its own time after the request: not after our return


def _running(pid: int) -> bool:
    """Whether process ``pid`` runs: it exists and, where /proc says, is no zombie waiting for its reaper.

    A master in the background is not our child: whoever reaps it may take
    its time (a container's init), and it has ended all the same.
    """
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # the pid went to another user's process: ours is gone
        return False
    try:
        with open("/proc/%d/stat" % pid, "rb") as stat_file:
            state = stat_file.read().rpartition(b")")[2].split()[:1]
    except OSError:
        return True  # no /proc: the signal's answer stands
    return state != [b"Z"]


def _wait_gone(pid: int, limit: float) -> None:
    """Wait up to ``limit`` seconds for the process ``pid`` to end (not our child: it is looked at)."""
    deadline = time.monotonic() + limit
    while _running(pid) and time.monotonic() < deadline:
        time.sleep(_START_POLL)


def end_master(command: SSHCommand, socket: str) -> bool:
    """Ask the master at ``socket`` to end (``ssh -O exit``); whether one was there."""
    if not os.path.exists(socket):
        return False
    done = _ask_master(command, socket, "exit", subprocess.DEVNULL)
    return done is not None and done.returncode == 0


def _ask_master(command: SSHCommand, socket: str, request: str,
                stderr: int) -> "Optional[subprocess.CompletedProcess[bytes]]":
    """``ssh -O request`` to the master at ``socket``; None when it does not answer within the connect timeout.

    A master that does not answer (stopped, or hung) is as good as none:
    a new one takes its socket's place.
    """
    try:
        return subprocess.run(command.control(socket, request), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=stderr, timeout=command.connect_timeout)
    except subprocess.TimeoutExpired:
        log.warning("the SSH connection's master at %s did not answer within %g s: passed over", socket,
                    command.connect_timeout)
        return None


def masters(directory: Optional[str] = None) -> List[str]:
    """The sockets of the masters in the private directory."""
    where = directory or control_directory()
    return sorted(os.path.join(where, name) for name in os.listdir(where)
                  if re.match(r"[0-9a-f]{16}\Z", name) and stat.S_ISSOCK(os.lstat(os.path.join(where, name)).st_mode))


