"""The lock of a board: kernel locks on files in /opt, held by a process that the run's SSH session keeps open.

Taking the lock starts a holder on the board, on an exec channel of its
own.  The login shell is given :func:`holder_line`, a fixed text of safe
characters that every login shell (sh, bash, dash, zsh, fish, tcsh) reads
the same, a random token its only variable part.  The login shell's
startup files (bash's ``~/.bashrc``, zsh's ``~/.zshenv``, fish's
``config.fish``, tcsh's ``~/.tcshrc``) run before it and may print text or
read standard input: so that text reads the channel's lines as data up to
the token's line and only then starts ``sh -s`` on what follows, and the
holder begins each of its own lines with the token, which no startup file
knows: a line without it is passed over.  ``sh`` reads one line, which
starts the board's ``python3`` (no user value ever passes through a
shell); python3 says it is ready and reads the holder's program and its
parameters (the record) from the channel.  A holder that never says it is
ready (a startup file read its token) is given up after the connect
timeout.  The holder

1. takes an exclusive ``flock`` on :data:`LOCK_PATH`, the session lock;
2. then on :data:`SCRIPT_LOCK_PATH`, the script lock, which the script of
   an earlier run may still hold (its controller vanished while it ran):
   it waits until that script has ended;
3. writes the record of the run beside them (:data:`RECORD_PATH`, renamed
   into place), lets go of the script lock and says it holds the lock;
4. holds the session lock until its standard input ends: when the run
   releases the lock (closes the channel), or when the run's SSH session
   dies, however the controller vanished.  The kernel lets go then.  A
   holder ends, removing its record, as soon as it finds that no one
   reads what it says, too.

A run that gives up waiting ends its holder and sees it end (for a second
at most) before it goes on: else the holder, still waiting, would take the
lock once it is free, for no one, and the next run would find the board busy.

Each script of the run takes the script lock as it starts (:meth:`BoardLock.guard`
puts ``exec 9>>SCRIPT_LOCK_PATH && flock -n 9`` before its command line)
and holds it, through that descriptor, for as long as it runs, whatever
becomes of its controller.  Only a holder of the session lock waits for the
script lock, so no later run starts beside a script that still runs.

While it waits, the holder reports the record it finds, read without
blocking and with a size cap (a FIFO put in its place is not opened for
good), for the busy message.  A lock file that is not a regular file is
replaced; a holder checks after locking that the file it locked is still
the one at the path, so that a replaced file never splits the lock.

An ``/opt/.pelm.lock`` directory is the lock of an older pelm: it is junk
now, and the holder says so.
"""

import errno
import json
import logging
import posixpath
import selectors
import time
from typing import TYPE_CHECKING, Any, Callable, List, Optional

from varnik.exit_status import ExitStatus
from varnik.targets import file_checks, sftp_files
from varnik.targets.errors import NoPythonError, TargetBusyError, TargetError
from varnik.targets.holder_line import holder_line, new_token
from varnik.targets.lock import RECORD_LIMIT, LockBusy, LockStore

if TYPE_CHECKING:  # pragma: no cover
    from varnik.targets.ssh.connection import _Connection
    from varnik.targets.ssh.target import SSHTarget

    #: Does an action on the target's connection, saying what it does (see :class:`BoardLock`).
    Call = Callable[[str, Callable[[_Connection], Any]], Any]
    #: The target's error for a write that the board refused: (the error, what was done, the path).
    Refused = Callable[[OSError, str, str], Exception]

log = logging.getLogger(__name__)

#: The session lock of a board: held by the holder process while the run's session lives.
LOCK_PATH = "/opt/.pelm-lock"
#: The script lock: taken by each script of the run as it starts, held while it runs.
SCRIPT_LOCK_PATH = "/opt/.pelm-lock.script"
#: The record of the holder, information only.
RECORD_PATH = "/opt/.pelm-lock.holder"
#: The lock directory of pelm versions before the kernel lock.
OLD_LOCK_PATH = "/opt/.pelm.lock"

#: The holder for a board without python3, in sh with flock(1): it reads the wait flag and the
#: record once it has said it is ready (sh reads ahead of what it runs, so nothing may come earlier).
#: It refuses a lock file that is not a regular file rather than replace it (it cannot check, as
#: the python3 holder does, that the file it locked is still the one at the path).  It says that it
#: holds the lock from a subshell, which a closed channel's SIGPIPE ends in its place: it then
#: removes its record.
_SH_HOLDER = (
    "R=%(record)s; "
    "seen() { if [ -f $R ] && [ ! -h $R ]; then h=$(head -c %(over)d $R | od -An -tx1 -v | tr -d ' \\n'); "
    "echo ${h:--}; else echo -; fi; }; "
    "take() { if ! flock -n $1; then echo \"@MARK@ $2 $(seen)\"; [ \"$w\" = 1 ] || exit 0; "
    "until flock -w 1 $1; do echo @MARK@ waiting; done; fi; }; "
    "for f in %(session)s %(script)s; do if [ -h $f ] || { [ -e $f ] && [ ! -f $f ]; }; then "
    "echo @MARK@ error - $f not a regular file: remove it; exit 1; fi; done; "
    "exec 3>>%(session)s 4>>%(script)s || exit 1; echo @MARK@ ready-sh; read -r w; read -r rec; "
    "[ -d %(old)s ] && echo @MARK@ old; take 3 busy; take 4 script; "
    "printf '%%s\\n' \"$rec\" > $R.$$ && mv -f $R.$$ $R || { echo @MARK@ error - $R cannot write; exit 1; }; "
    "flock -u 4; exec 4>&-; (echo @MARK@ held flock) || { rm -f $R; exit 1; }; "
    "while read -r l; do :; done; rm -f $R; exit\n"
) % {"record": RECORD_PATH, "session": LOCK_PATH, "script": SCRIPT_LOCK_PATH, "old": OLD_LOCK_PATH,
     "over": RECORD_LIMIT + 1}
#: What a script's shell says when the script lock is not free as it starts.
LOST_MARK = "pelm: the board's lock was lost before the script started"
#: The status of a script's shell that did not get the script lock.
_LOST_STATUS = 75
#: Shortest time given to a holder to say that it has started (python3 on a slow board).
_BOOT_WAIT = 20.0
#: Longest time a release waits for the holder to end.
_RELEASE_WAIT = 10.0
#: Longest time a run that gives up waiting waits for its holder to end, past its lock timeout.
_GIVE_UP_WAIT = 1.0
#: Longest time a wait goes without looking whether it was stopped.
_POLL = 0.1

#: The holder's program (see the module documentation), for the board's python3 (3.5 or later).
HOLDER_PROGRAM = """\
import errno, fcntl, json, os, shutil, stat, sys, threading
SESSION, SCRIPT, RECORD, OLD = %(session)r, %(script)r, %(record)r, %(old)r
MARK = '@MARK@'
LIMIT = %(limit)d
said = threading.Lock()
# The record is written, and the holder ends, under this lock: a holder that ends removes the
# record it wrote, whichever thread ends it and however late its controller's going is seen.
ending = threading.Lock()
mine = []

def leave():
    with ending:
        if mine:
            try:
                os.unlink(RECORD)
            except OSError:
                pass
        os._exit(0)

def say(*words):
    try:
        with said:
            sys.stdout.write(MARK + ' ' + ' '.join(words) + chr(10))
            sys.stdout.flush()
    except OSError:
        leave()  # no one reads what the holder says: its controller has gone

def watch():
    while sys.stdin.readline():
        pass
    leave()

def recorded():
    try:
        fd = os.open(RECORD, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return '-'
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return '-'
        data = os.read(fd, LIMIT + 1)
    except OSError:
        return '-'
    finally:
        os.close(fd)
    return data.hex() if data and len(data) <= LIMIT else '-'

def replace(path, data):
    new = '%%s.%%d' %% (path, os.getpid())
    fd = os.open(new, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW, 0o644)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
        os.close(fd)
        os.rename(new, path)
    except BaseException as exc:
        try:
            os.unlink(new)
        except OSError:
            pass
        if isinstance(exc, OSError) and not exc.filename:
            raise OSError(exc.errno, exc.strerror, path)
        raise

def lock_file(path):
    while True:
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK, 0o644)
        except OSError as exc:
            if exc.errno not in (errno.ELOOP, errno.ENXIO, errno.EISDIR, errno.EOPNOTSUPP):
                raise
            fd = -1
        if fd >= 0 and stat.S_ISREG(os.fstat(fd).st_mode):
            return fd
        if fd >= 0:
            os.close(fd)
        replace(path, b'')

def attempt(fd, block):
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | (0 if block else fcntl.LOCK_NB))
    except OSError as exc:
        if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
            return False
        raise
    return True

def reporter(what, seen):
    done = threading.Event()
    def look(last):
        while not done.wait(0.5):
            now = recorded()
            if now != last:
                say(what, now)
                last = now
    threading.Thread(target=look, args=(seen,), daemon=True).start()
    return done

def take(path, what, wait):
    while True:
        fd = lock_file(path)
        if not attempt(fd, False):
            seen = recorded()
            say(what, seen)
            if not wait:
                return None
            done = reporter(what, seen)
            attempt(fd, True)
            done.set()
        try:
            there = os.lstat(path)
        except OSError:
            there = None
        here = os.fstat(fd)
        if there is not None and (there.st_dev, there.st_ino) == (here.st_dev, here.st_ino):
            return fd
        os.close(fd)

def main():
    params = json.loads(sys.stdin.readline())
    threading.Thread(target=watch, daemon=True).start()
    if os.path.isdir(OLD):
        say('old')
    if take(SESSION, 'busy', params['wait']) is None:
        return
    script = take(SCRIPT, 'script', params['wait'])
    if script is None:
        return
    with ending:
        replace(RECORD, params['record'].encode('utf-8'))
        mine.append(True)
    os.close(script)
    say('held', 'flock' if shutil.which('flock') else 'python3')
    threading.Event().wait()

try:
    main()
except Exception as exc:
    code = errno.errorcode.get(getattr(exc, 'errno', None) or 0, '-')
    path = getattr(exc, 'filename', None) or '-'
    text = getattr(exc, 'strerror', None) or str(exc)
    say('error', code, str(path).replace(' ', '?'), ' '.join(text.split()) or type(exc).__name__)
leave()
""" % {"session": LOCK_PATH, "script": SCRIPT_LOCK_PATH, "record": RECORD_PATH, "old": OLD_LOCK_PATH,
       "limit": RECORD_LIMIT}



#: How a script's shell takes the script lock, by the tool the holder found on the board.
_GUARDS = {
    "flock": "flock -n 9",
    "python3": 'python3 -c "import fcntl;fcntl.flock(9,fcntl.LOCK_EX|fcntl.LOCK_NB)" 2>/dev/null',
}


class BoardLock(LockStore):
    """The lock of one board, held by a holder process on a channel of the target's connection."""

    def __init__(self, target: "SSHTarget", call: "Call", refused: "Refused") -> None:
        """The lock of ``target``, which it reaches through ``call`` and whose refusals ``refused`` words.

        ``call(what, action)`` does ``action`` on the target's connection
        (connecting again once, as every operation of the target does);
        ``refused(error, doing, path)`` is the error that the target raises
        when the board refuses to let it write ``path``.
        """
        self.target = target
        self._call = call
        self._refused = refused
        self.where = "%s on %s" % (LOCK_PATH, target.name)
        self._channel: Any = None
        self._connection: Optional[_Connection] = None
        self._tool = "flock"
        #: Why the hold was lost with its connection, until the run lets go of it.
        self._lost: Optional[str] = None
        self._warned_old = False
        #: The record of the run being taken, for the room it needs.
        self._record = b""

    # -- taking ----------------------------------------------------------------

    def take(self, record: bytes, deadline: Optional[float], check: Callable[[], None],
             waiting: Callable[[Optional[bytes]], None]) -> None:
        self._lost = None
        self._record = record
        started: List[Any] = []

        def start(connection: "_Connection") -> Any:
            # A connection may have started a holder already, while the command started up.
            ahead = getattr(connection, "holder_started_ahead", None)
            taken = ahead() if ahead is not None else None
            if taken is not None:
                token, channel = taken
            else:
                token = new_token()
                channel = connection.transport.open_session(timeout=self.target.settings.connect_timeout)
                channel.exec_command(holder_line(token))
            started[:] = [connection, token]
            return channel
        channel = self._call("taking the lock %s" % LOCK_PATH, start)
        connection, token = started
        talk = _Talk(self, channel, token, record, wait=deadline is None or deadline > time.monotonic(),
                     waiting=waiting)
        try:
            self._talk(talk, connection, deadline, check)
        except BaseException:
            # A holder still waiting would take the lock once it is free, for a run that has given
            # up: it is ended, and its end seen (for a moment at most), before the run goes on (one that
            # never started has nothing to take).  The sh holder does not read its input while it waits; the channel's
            # close ends it at its next line.
            _end_holder(channel, connection, _GIVE_UP_WAIT if talk.started and not talk.in_sh else 0.0)
            raise
        self._channel, self._connection = channel, connection

    def _talk(self, talk: "_Talk", connection: "_Connection", deadline: Optional[float],
              check: Callable[[], None]) -> None:
        """Read the holder's lines until it holds the lock; LockBusy at ``deadline``."""
        channel = talk.channel
        boot_limit = max(self.target.settings.connect_timeout or 0.0, _BOOT_WAIT)
        boot_deadline = time.monotonic() + boot_limit
        with selectors.DefaultSelector() as selector:
            selector.register(channel.fileno(), selectors.EVENT_READ)
            while True:
                check()
                for line in talk.lines():
                    if talk.heard(line):
                        return
                if talk.ended():
                    raise talk.ending_error(connection)
                if not connection.alive():
                    raise TargetError("taking the lock %s failed: %s"
                                      % (self.where, connection.lost or "the connection was lost"))
                # The deadline counts once the holder has found the lock taken: until then
                # (python3 starting on a slow board) there is nothing to wait for but its word.
                now = time.monotonic()
                if not talk.started and now >= boot_deadline:
                    raise TargetError(
                        "taking the lock %s failed: its holder did not start within %g s (does a startup file "
                        "of the login shell of %s read standard input? it must not, for a command of sshd's)"
                        % (self.where, boot_limit, self.target.login_user), ExitStatus.EX_IOERR)
                if talk.waited and deadline is not None and now >= deadline:
                    raise LockBusy(talk.found, talk.note)
                selector.select(_POLL if deadline is None or not talk.waited
                                else max(0.0, min(_POLL, deadline - now)))

    def _error(self, words: List[str]) -> Exception:
        """The error that the holder reported: its errno's name, the file, the system's words."""
        code, path = (words + ["-", "-"])[:2]
        text = " ".join(words[2:]) or "an error without words"
        number = getattr(errno, code, None) if code.startswith("E") else None
        if number == errno.EACCES and path != "-":
            return self._refused(OSError(number, text, path), "create", path)
        if number in (errno.ENOSPC, errno.EDQUOT) or path.startswith(RECORD_PATH):
            # A write that failed: say, as an upload does, how much room the board has.
            space = self._space_reason(posixpath.dirname(path) if path != "-" else posixpath.dirname(LOCK_PATH))
            if space is not None:
                return TargetError("taking the lock %s failed: %s" % (self.where, space), ExitStatus.EX_IOERR)
        where = " (%s)" % path if path != "-" else ""
        return TargetError("taking the lock %s failed: %s%s" % (self.where, text, where))

    def _space_reason(self, directory: str) -> Optional[str]:
        """"/opt on board7 has 0 bytes free" when that is why the record could not be written, else None."""
        try:
            space = self._call("asking the free space of %s" % directory,
                               lambda connection: sftp_files.free_space(connection.sftp(), directory))
        except (OSError, TargetError):
            return None
        if space is None:
            return None
        return file_checks.space_reason("%s on %s" % (directory, self.target.name), space[0], space[1],
                                        len(self._record) + 1)

    def _say_old(self) -> None:
        if not self._warned_old:
            self._warned_old = True
            log.warning("%s on %s is the lock directory of an older pelm: it is junk now (remove it); the lock "
                        "is taken beside it, %s", OLD_LOCK_PATH, self.target.name, LOCK_PATH)

    # -- holding -----------------------------------------------------------------

    def guard(self, line: str) -> str:
        """``line`` (a POSIX shell's text) preceded by taking the script lock, while the lock is held.

        The script's shell opens the script lock as descriptor 9 and locks
        it without waiting; the program that the line starts inherits the
        descriptor and holds the lock until it (and whatever inherited it
        from it) has ended.  A shell that does not get the lock runs nothing
        and ends with 75, saying :data:`LOST_MARK`.
        """
        if self._channel is None:
            return line
        return "exec 9>>%s && %s || { echo \"%s\" >&2; exit %d; }; %s" % (
            SCRIPT_LOCK_PATH, _GUARDS[self._tool], LOST_MARK, _LOST_STATUS, line)

    def check_started(self, rc: int, stderr_tail: str) -> None:
        """Raise TargetBusyError when a guarded command's shell did not get the script lock."""
        if self._channel is not None and rc == _LOST_STATUS and LOST_MARK in stderr_tail:
            raise TargetBusyError("%s: %s: %s is held by another process (one that an earlier script left "
                                  "running, or another run)" % (self.target.name, LOST_MARK, SCRIPT_LOCK_PATH))

    def forget(self) -> None:
        """The target's connection is going away: a hold on it goes with it."""
        if self._channel is not None and self._lost is None:
            connection = self._connection
            self._lost = ("the connection to %s was lost while this run held its lock (%s)%s"
                          % (self.target.name, LOCK_PATH,
                             ": " + connection.lost if connection is not None and connection.lost else ""))

    def check_not_lost(self) -> None:
        """Refuse to go on over a new connection after the run's hold went with the old one."""
        if self._lost is not None:
            raise TargetError(self._lost, ExitStatus.EX_IOERR)

    def release(self) -> None:
        channel, connection = self._channel, self._connection
        self._channel = self._connection = None
        self._lost = None
        if channel is not None:
            # A board that answers lets go at once; one that does not is waited for no longer than a login.
            _end_holder(channel, connection, min(_RELEASE_WAIT, self.target.settings.connect_timeout or _RELEASE_WAIT))


def _end_holder(channel: Any, connection: "Optional[_Connection]", wait: float) -> None:
    """End the holder on ``channel``: its standard input ends, it lets go and ends; see it end.

    The wait lasts while the board answers, and ``wait`` seconds at most;
    then the channel's close ends the holder when it reaches the board.
    """
    try:
        if wait > 0 and connection is not None and connection.alive() and not channel.closed:
            channel.shutdown_write()
            deadline = time.monotonic() + wait
            while not channel.exit_status_ready() and not channel.closed and time.monotonic() < deadline:
                if not connection.alive():
                    break
                channel.status_event.wait(_POLL)
    finally:
        channel.close()


class _Talk:
    """What the controller and a holder that is taking the lock say to each other (see :meth:`BoardLock._talk`)."""

    def __init__(self, lock: BoardLock, channel: Any, token: str, record: bytes, wait: bool,
                 waiting: Callable[[Optional[bytes]], None]) -> None:
        self.lock, self.channel, self.token, self.record, self.wait = lock, channel, token, record, wait
        #: Whether the holder has said that it started (the login shell's startup is behind it).
        self.started = False
        #: Whether the holder is the one in sh (the board has no python3).
        self.in_sh = False
        self._waiting = waiting
        self._pending = b""
        self._stderr = b""
        self._no_python = False
        #: The record that the holder last found, and what it waits for besides the holder.
        self.found: Optional[bytes] = None
        self.note = ""
        #: Whether the holder has found the lock taken (and waits, unless told not to).
        self.waited = False

    def lines(self) -> List[List[str]]:
        """The holder's complete lines that came since the last call, as words; others are passed over."""
        channel = self.channel
        while channel.recv_ready():
            self._pending += channel.recv(1 << 16)
        while channel.recv_stderr_ready():
            self._stderr = (self._stderr + channel.recv_stderr(1 << 16))[-4096:]
        *complete, self._pending = self._pending.split(b"\n")
        words = [line.decode("utf-8", "replace").split() for line in complete]
        return [line[1:] for line in words if len(line) >= 2 and line[0] == self.token]  # not the login shell's

    def heard(self, words: List[str]) -> bool:
        """Act on one line of the holder; True once it holds the lock."""
        kind, rest = words[0], words[1:]
        if kind in ("ready", "sh"):
            self.started = True
        if kind == "ready":
            parameters = {"record": self.record.decode("utf-8"), "wait": self.wait}
            program = HOLDER_PROGRAM.replace("@MARK@", self.token)
            self.channel.sendall(("exec(%r)\n%s\n" % (program, json.dumps(parameters))).encode())
        elif kind == "sh":
            self.in_sh = True
            self.channel.sendall(_SH_HOLDER.replace("@MARK@", self.token).encode("ascii"))
        elif kind == "ready-sh":
            self.channel.sendall(("%d\n%s\n" % (self.wait, self.record.decode("utf-8").rstrip("\n"))).encode())
        elif kind == "held":
            self.lock._tool = rest[0] if rest and rest[0] in _GUARDS else "flock"
            return True
        elif kind in ("busy", "script"):
            self._busy(kind, rest)
        elif kind == "old":
            self.lock._say_old()
        elif kind == "nopython":
            self._no_python = True
        elif kind == "none":
            raise self._nothing_to_hold_with()
        elif kind == "error":
            raise self.lock._error(rest)
        return False

    def _busy(self, kind: str, rest: List[str]) -> None:
        self.found = _record_of(rest)
        self.note = "its script is still running" if kind == "script" else ""
        if not self.waited:
            self._waiting(self.found)
            self.waited = True
        if not self.wait:
            raise LockBusy(self.found, self.note)

    def _nothing_to_hold_with(self) -> TargetError:
        name = self.lock.target.name
        if self._no_python:
            return NoPythonError('%s has no "python" on the PATH of its login shell, nor python3 '
                                 "(on Debian and Raspberry Pi OS: python-is-python3)" % name)
        return TargetError("cannot take the lock of %s: the board has neither python3 nor flock(1) "
                           "to hold it with (install python3)" % name)

    def ended(self) -> bool:
        """Whether the holder has ended, and everything it said has been read."""
        channel = self.channel
        return ((channel.exit_status_ready() or channel.closed or channel.eof_received)
                and not channel.recv_ready() and not channel.recv_stderr_ready())

    def ending_error(self, connection: "_Connection") -> Exception:
        """Why the holder ended without holding the lock."""
        if not self.wait and self.found is not None:
            return LockBusy(self.found, self.note)
        where = self.lock.where
        if not connection.alive():
            return TargetError("taking the lock %s failed: %s" % (where, connection.lost or "the connection was lost"))
        said = self._stderr.decode("utf-8", "replace").strip().splitlines()
        return TargetError("taking the lock %s failed: its holder ended%s" % (where, ": " + said[-1] if said else ""))


def _record_of(words: List[str]) -> Optional[bytes]:
    if not words or words[0] == "-":
        return None
    try:
        return bytes.fromhex(words[0])
    except ValueError:
        return None
