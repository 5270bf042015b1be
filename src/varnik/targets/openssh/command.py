"""The command lines of OpenSSH's client for one target: fixed options of ours, then ``--``, the host, the command.

Nothing that comes from outside is ever read by ``ssh`` as an option: the
host stands after ``--``; a login name, a port, a key file and a config
file are the arguments of ``-l``, ``-p``, ``-i`` and ``-F``, which take the
next word whatever it is; a value of ``-o`` is one of ours, or a path in
double quotes that holds no double quote and no line end.  Host keys,
the user's configuration and keep-alives are OpenSSH's own business:
``StrictHostKeyChecking=yes`` (``accept-new`` when new keys are accepted),
``ServerAliveInterval`` and ``ServerAliveCountMax``.
"""

import collections
import hashlib
import math
import os
import re
import shutil
import stat
import subprocess
import tempfile
import threading
import time
from typing import Any, Callable, Deque, Dict, List, Optional, Sequence, Tuple

from varnik.exit_status import ExitStatus
from varnik.targets.errors import TargetError, error_text
from varnik.targets.options import (
    DEFAULT_CONNECT_TIMEOUT,
    DEFAULT_KEEPALIVE_COUNT_MAX,
    DEFAULT_KEEPALIVE_INTERVAL,
    SSHOptions,
)
from varnik.targets.ssh_config import parse_target

#: The oldest client that the transport is chosen for by default (``SSH_ASKPASS_REQUIRE`` came in 8.4).
OLDEST = (8, 4)

_version: Optional[Tuple[int, int]] = None

#: Seconds a master stays after its last session at the least (see :meth:`SSHCommand.master`).
ORPHAN_GRACE = 2


def client_version(ssh: Optional[str] = None) -> Optional[Tuple[int, int]]:
    """(major, minor) of the ``ssh`` on the PATH (or ``ssh``), None when there is none or it is not OpenSSH's.

    What ``ssh -V`` said is kept beside the masters' sockets, under the
    program's path, size, time and inode, for the next process: asking
    costs a one-shot run the start of one more ``ssh`` before its first.
    """
    global _version
    if ssh is None and _version is not None:
        return _version
    program = ssh or shutil.which("ssh")
    if program is None:
        return None
    kept, key = _kept_version(program)
    said = kept
    if said is None:
        try:
            said = subprocess.run([program, "-V"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, timeout=10).stdout.decode("utf-8", "replace")
        except (OSError, subprocess.SubprocessError):
            return None
    found = re.search(r"OpenSSH_(\d+)\.(\d+)", said)
    version = (int(found.group(1)), int(found.group(2))) if found else None
    if kept is None and key is not None:
        _keep_version(key, found.group(0) if found else "-")
    if ssh is None:
        _version = version
    return version


#: The file of the kept version, in the masters' directory.
_VERSION_FILE = "client-version"


def _kept_version(program: str) -> Tuple[Optional[str], Optional[str]]:
    """What ``ssh -V`` said of ``program`` when it was last asked, if it has not changed since; and its key."""
    from varnik.targets.openssh.master import control_directory  # which imports this module

    try:
        info = os.stat(program)
    except OSError:
        return None, None
    key = "%s\0%d\0%d\0%d\0%d" % (os.path.abspath(program), info.st_size, info.st_mtime_ns, info.st_dev,
                                   info.st_ino)
    try:
        # Never a FIFO's writer waited for, nor a link followed: what is there must be the file we wrote.
        fd = os.open(os.path.join(control_directory(), _VERSION_FILE),
                     os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_NOFOLLOW", 0))
        with open(fd, encoding="utf-8", errors="surrogateescape") as kept:
            if not stat.S_ISREG(os.fstat(fd).st_mode):
                return None, key
            kept_key, _, said = kept.read(4096).partition("\n")
    except (OSError, TargetError):
        return None, key
    return (said if kept_key == key and said else None), key


def _keep_version(key: str, said: str) -> None:
    """Keep what ``ssh -V`` said under ``key`` (see :func:`client_version`); a failure only costs the next run."""
    from varnik.targets.openssh.master import control_directory

    try:
        directory = control_directory()
        fd, temporary = tempfile.mkstemp(dir=directory, prefix=_VERSION_FILE + ".")
    except (OSError, TargetError):
        return
    try:
        with os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape") as out:
            out.write("%s\n%s" % (key, said))
        os.replace(temporary, os.path.join(directory, _VERSION_FILE))
    except OSError:
        try:
            os.unlink(temporary)
        except OSError:
            pass


def _quoted_path(name: str, path: Any) -> str:
    """``path`` as the value of an ``-o`` option: in double quotes, which ssh's option reader takes off."""
    text = str(path)
    if '"' in text or "\n" in text or "\r" in text or not text:
        raise TargetError("%s %r: a path for OpenSSH's client cannot hold a double quote or a line end" % (name, text),
                          ExitStatus.EX_USAGE)
    return '"%s"' % text


def _seconds(value: float) -> str:
    """Whole seconds for OpenSSH (which takes no fractions), at least 1."""
    return str(max(1, int(math.ceil(value))))


class SSHCommand:
    """How OpenSSH's client is called for one target text and its options."""

    def __init__(self, text: str, options: SSHOptions, program: str = "ssh") -> None:
        user, host, port = parse_target(text)
        if options.user is not None:
            user = str(options.user)
        if options.port is not None:
            port = int(options.port)
        #: The target's text, as messages name it.
        self.text = text
        #: The name that OpenSSH looks up in the config and connects to.
        self.host = host
        self.user = user
        self.port = port
        self.program = program
        self.config = None if options.ssh_config is None else str(options.ssh_config)
        self.connect_timeout = float(options.connect_timeout or DEFAULT_CONNECT_TIMEOUT)
        self.options = self._options(options)

    def _options(self, given: SSHOptions) -> List[str]:
        words: List[str] = []
        if self.config is not None:
            words += ["-F", self.config]
        if self.user is not None:
            words += ["-l", self.user]
        if self.port is not None:
            words += ["-p", str(self.port)]
        if given.identity is not None:
            words += ["-i", str(given.identity)]
            if given.look_for_keys is False:
                words += ["-o", "IdentitiesOnly=yes"]
        if given.allow_agent is False:
            words += ["-o", "IdentityAgent=none"]
        if given.known_hosts is not None:
            known_hosts = str(given.known_hosts)
            value = "none" if known_hosts == "none" else _quoted_path("known_hosts", known_hosts)
            words += ["-o", "UserKnownHostsFile=" + value]
        words += [
            # Of a user's config for other uses of ssh, nothing may add a command or forwardings of its own.
            "-o", "RemoteCommand=none", "-o", "ClearAllForwardings=yes",
            "-o", "StrictHostKeyChecking=" + ("accept-new" if given.accept_new_host_key else "yes"),
            "-o", "ConnectTimeout=" + _seconds(self.connect_timeout),
            "-o", "ServerAliveInterval=" + _seconds(float(given.keepalive_interval or DEFAULT_KEEPALIVE_INTERVAL)),
            "-o", "ServerAliveCountMax=%d" % int(given.keepalive_count_max or DEFAULT_KEEPALIVE_COUNT_MAX),
        ]
        return words

    def key(self) -> str:
        """A short name of the target's connection: the host, login name, port and config file that name it,
        and where OpenSSH's configuration says they lead now (``ssh -G``: the user, host name, port and proxy).

        Targets that come to the same name share one master (the first one's
        key and settings log it in), and ``pelm close TARGET`` finds it
        from the target's text alone.  A config changed since a master
        logged in (an alias moved to another board) names another master:
        the run goes where the config says now.
        """
        words = [self.program, self.host, self.user or "", str(self.port or ""), self.config or ""]
        leads = resolution(self, self.text)
        words += [leads.get(word, "") for word in _LEADS]
        return hashlib.sha256("\0".join(words).encode("utf-8", "surrogateescape")).hexdigest()[:16]

    def master(self, control_path: str, persist: float, password: bool) -> List[str]:
        """The command that opens the control master; it goes to the background once logged in.

        It ends ``persist`` seconds after its last session, and at least
        :data:`ORPHAN_GRACE` seconds after: a master that ``persist=0``
        keeps only for its target's lifetime is ended by the target's close,
        or soon after its last session when the process that made it was
        killed before it could close it.
        """
        words = [self.program, "-N", "-f"] + self.options + self._control(control_path)
        words += ["-o", "ControlMaster=yes", "-o", "ControlPersist=%ds" % max(ORPHAN_GRACE, math.ceil(persist))]
        words += ["-o", "LogLevel=ERROR"]  # what a login's failure is said in, whatever the user's level
        words += ["-o", "BatchMode=no", "-o", "NumberOfPasswordPrompts=1"] if password else ["-o", "BatchMode=yes"]
        return words + ["--", self.host]

    def client(self, control_path: str, subsystem: bool = False) -> List[str]:
        """A session on the master: the command (or with ``subsystem``, the subsystem's name) comes last.

        A client whose master has gone would connect on its own; its
        ``ProxyCommand`` ends at once instead (and it asks nobody for
        anything), so every session is one of the master's.
        """
        words = [self.program, "-T"] + self.options + self._control(control_path) + _as_asked(subsystem)
        words += ["-o", "ControlMaster=no", "-o", "ProxyCommand=false", "-o", "BatchMode=yes", "-o", "LogLevel=ERROR"]
        if subsystem:
            words.append("-s")
        return words + ["--", self.host]

    def control(self, control_path: str, request: str) -> List[str]:
        """``ssh -O request`` for the master at ``control_path``."""
        return ([self.program] + self.options + self._control(control_path) + _as_asked(False)
                + ["-O", request, "--", self.host])

    def resolved(self) -> List[str]:
        """``ssh -G``: what OpenSSH makes of the target with the user's configuration."""
        # -N: a config's ForkAfterAuthentication wants a command, which -G has not, else.
        return [self.program, "-G", "-N"] + self.options + ["--", self.host]

    @staticmethod
    def _control(control_path: str) -> List[str]:
        # ControlPath expands % tokens: a % of the directory's name is written %%.
        return ["-o", "ControlPath=" + _quoted_path("ControlPath", control_path.replace("%", "%%"))]


def _as_asked(subsystem: bool) -> List[str]:
    """Options for a session or a request: it runs what its command line says, in the foreground, on its input.

    A user's config may say otherwise (``SessionType``,
    ``ForkAfterAuthentication``, ``StdinNull``), on the clients that know
    those options (8.7 and later; an older one refuses them in a config too).
    """
    version = client_version()
    if version is None or version < (8, 7):
        return []
    return ["-o", "SessionType=" + ("subsystem" if subsystem else "default"),
            "-o", "ForkAfterAuthentication=no", "-o", "StdinNull=no"]


#: Most threads that run a fleet's ``ssh -G`` at once (see :func:`resolve_all`).
RESOLVERS = 8


class _Resolution:
    """``ssh -G`` for one command line: not started, running, or what it said (or the error)."""

    def __init__(self, argv: Tuple[str, ...]) -> None:
        self.argv = argv
        self.process: Optional[subprocess.Popen[bytes]] = None
        self.words: Optional[Dict[str, str]] = None
        self.error: Optional[TargetError] = None
        #: Held by the thread that starts or reads the process: others wait for what it read.
        self.lock = threading.Lock()

    def start(self) -> None:
        """Start the process unless it was started (the caller holds :attr:`lock`)."""
        if self.process is None and self.words is None and self.error is None:
            try:
                self.process = subprocess.Popen(self.argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                stderr=subprocess.PIPE)
            except OSError as exc:
                self.error = TargetError("cannot run OpenSSH's client: %s" % error_text(exc),
                                         ExitStatus.EX_UNAVAILABLE)

    def result(self, name: str, timeout: float) -> Dict[str, str]:
        """What the process said, read once (``name`` in messages); its error raised by every call.

        The waits are short and repeated: a signal that the kernel gives
        another thread (a resolver's) is handled by the main thread only
        between two of them.
        """
        while not self.lock.acquire(timeout=_WAKE):
            pass
        try:
            self.start()
            process = self.process
            if process is not None:
                out, err = _output_of(process, timeout)
                self.process = None
                try:
                    self.words = _read_resolution(name, process.returncode, out, err)
                except TargetError as exc:
                    self.error = exc
        finally:
            self.lock.release()
        if self.error is not None:
            raise TargetError(self.error.message, self.error.exit_status)
        assert self.words is not None
        return dict(self.words)


#: Longest wait of a resolution's reader between two looks at the signals that came.
_WAKE = 0.05


def _output_of(process: "subprocess.Popen[bytes]", timeout: float) -> Tuple[bytes, bytes]:
    """What ``process`` printed, on standard output and error, once it has ended; killed after ``timeout`` s."""
    deadline = time.monotonic() + timeout
    while True:
        try:
            out, err = process.communicate(timeout=min(_WAKE, max(0.0, deadline - time.monotonic())))
            return out or b"", err or b""
        except subprocess.TimeoutExpired:
            if time.monotonic() >= deadline:
                process.kill()
                out, err = process.communicate()
                return out or b"", err or b""


#: The resolutions asked for, by command line.
_resolutions: Dict[Tuple[str, ...], _Resolution] = {}
_table_lock = threading.Lock()


def _entry(command: SSHCommand) -> _Resolution:
    argv = tuple(command.resolved())
    with _table_lock:
        found = _resolutions.get(argv)
        if found is None:
            found = _resolutions[argv] = _Resolution(argv)
        return found


def begin_resolving(command: SSHCommand) -> None:
    """Start ``ssh -G`` for ``command`` now: it runs while the rest starts."""
    entry = _entry(command)
    with entry.lock:
        entry.start()
    if entry.error is not None:
        raise TargetError(entry.error.message, entry.error.exit_status)


def resolve_all(work: Sequence[Tuple[SSHCommand, Optional[Callable[[], None]]]]) -> None:
    """Resolve the commands of ``work`` (``ssh -G``) on up to :data:`RESOLVERS` threads, in order; returns at once.

    For a fleet: its targets are resolved once, several at a time (starting
    a process costs its maker a few milliseconds), and :func:`resolution`
    waits for the one it is asked for.  The callable beside a command, if
    any, is called in the resolver's thread before its resolution (to start
    the master's login beside it); what it raises is left for the target
    to meet.
    """
    waiting: Deque[Tuple[SSHCommand, Optional[Callable[[], None]], _Resolution]] = collections.deque()
    for command, first in work:
        entry = _entry(command)
        if entry.words is None and entry.error is None:
            waiting.append((command, first, entry))

    def resolve() -> None:
        while True:
            try:
                command, first, entry = waiting.popleft()  # one step: the threads share it without a lock
            except IndexError:
                return
            if first is not None:
                try:
                    first()
                except Exception:  # the target meets it again, and says it
                    pass
            try:
                entry.result(command.host, command.connect_timeout + 20)
            except TargetError:
                pass  # kept: the target's own call raises it

    for _ in range(min(RESOLVERS, len(waiting))):
        threading.Thread(target=resolve, name="pelm resolver", daemon=True).start()


#: What of ``ssh -G``'s answer says where a connection leads.
_LEADS = ("user", "hostname", "port", "proxyjump", "proxycommand")


def _read_resolution(name: str, rc: int, out: bytes, err: bytes) -> Dict[str, str]:
    if rc != 0:
        said = err.decode("utf-8", "replace").strip().splitlines()
        raise TargetError("OpenSSH's client refuses target %s: %s" % (name, said[-1] if said else "status %d" % rc),
                          ExitStatus.EX_CONFIG)
    words: Dict[str, str] = {}
    for line in out.decode("utf-8", "replace").splitlines():
        key, _, value = line.partition(" ")
        words.setdefault(key.lower(), value)  # the first value of a keyword is the one that counts
    return words


def resolution(command: SSHCommand, name: str) -> Dict[str, str]:
    """What ``ssh -G`` says of ``command``'s target (``name`` in messages), asked once per process."""
    return _entry(command).result(name, command.connect_timeout + 20)
