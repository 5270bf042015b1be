"""The local target: this machine, with the target's filesystem below a root.

:class:`LocalTarget` lets a host run its jobs on the machine the framework
runs on, without root and without touching the machine's own system
directories.  It is not a container: it maps the *paths that the host hands
to it* below a root directory, and runs programs of this machine there.  It
needs a POSIX system.

Paths
    A target path such as ``/opt/custom_raspi_cmd.py`` names
    ``<root>/opt/custom_raspi_cmd.py``; a relative path is taken from the
    root as well (the root is the working directory of every run unless the
    run names another).  A path that would lead outside the root, through
    ``..`` or through a symbolic link, is refused with
    :class:`~varnik.targets.errors.PathEscapeError`.  Paths are walked one
    directory at a time, each opened without following a symbolic link
    (``O_NOFOLLOW``, ``O_DIRECTORY``) below the one before; a link is read
    and followed by the same walk, so that what is checked is what is used
    even while another process changes the directories.

Runs
    A command runs without a shell, with the root as its working directory,
    standard input closed (``/dev/null``) and standard output and standard
    error captured, in a session (and process group) of its own.  The
    program "python" is the interpreter given as ``python=``, else the one
    named by the environment variable ``PELM_PYTHON``, else the interpreter
    running the framework (``sys.executable``).  Other programs are found on
    this machine's PATH.

    A run ends when its program has ended and its output pipes have reached
    their end, or :attr:`LocalTarget.EXIT_GRACE` seconds after the program
    ended, whichever comes first: a process that the program left behind
    holding the pipes does not hold up the run, and what it prints later is
    not read.  A timeout or :meth:`LocalTarget.stop` kills the program's
    process group; a process that left the group (``setsid``, ``setpgid``)
    is not killed.

    An argument is a target path only where the run is about that file, so
    only these arguments are mapped below the root:

    * the script operand of a "python" command (its first argument that is
      not an interpreter option, unless ``-c``, ``-m`` or ``-`` come first),
      when it is absolute;
    * an argument, the program included, that is exactly a path that this
      target object created or wrote to (``create_file``, ``write_to_file``,
      ``put_file``).

    Every other argument reaches the program unchanged: ``python -c
    "print('/x')"`` prints ``/x``, and ``python /opt/s.py /dev/null`` hands
    the script this machine's ``/dev/null``.  The program itself sees this
    machine's filesystem; an absolute path that a script opens by itself is
    a path of this machine, a relative one lies below the root.
"""

import errno
import functools
import os
import posixpath
import selectors
import signal
import subprocess
import sys
import threading
import time
from typing import IO, ContextManager, Dict, List, Mapping, Optional, Sequence, Set, Tuple, Union

from varnik.targets import fetch, local_files
from varnik.targets.base import DEFAULT_LOCK_TIMEOUT, PYTHON, LineCallback, RunResult, Target, check_env_name
from varnik.targets.buffers import OutputLines, PassThrough, PendingWrites, line_splitters
from varnik.targets.errors import (
    NoPythonError,
    RunStoppedError,
    TargetError,
    TargetTimeoutError,
)
from varnik.targets.local_lock import LOCK_NAME as LOCK_NAME  # named from here too
from varnik.targets.local_lock import _LockFile
from varnik.targets.local_root import RootPaths, RootSource
from varnik.targets.lock import TargetLock
from varnik.targets.run_text import DEFAULT_ENV

#: Bytes read from an output pipe at a time.
_READ_SIZE = 64 * 1024
#: Seconds between two looks at whether a program has ended, where the
#: system cannot tell (no process file descriptors).
_POLL_INTERVAL = 0.05


#: The errors of starting a process that say this machine is out of something
#: (files, processes, memory), not that the program is missing or cannot run.
_OUT_OF_RESOURCES = frozenset(getattr(errno, name) for name in ("EMFILE", "ENFILE", "EAGAIN", "ENOMEM")
                              if hasattr(errno, name))


class _Run:
    """One program that a local target runs: its process and whether it was stopped."""

    def __init__(self, proc: "subprocess.Popen[bytes]") -> None:
        self.proc = proc
        self.stopped = False

    def stop(self) -> None:
        self.stopped = True
        _signal_kill(self.proc)


def _signal_kill(proc: "subprocess.Popen[bytes]") -> None:
    """Kill ``proc`` and the process group it leads (what it started and kept in its group)."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass
    try:
        proc.kill()
    except OSError:
        pass


def default_root() -> str:
    """The root directory of the local target when none is given.

    ``PELM_ROOT`` when it is set; otherwise a per-user state directory:
    ``$XDG_STATE_HOME/pelm/root`` (``~/.local/state/pelm/root`` when
    ``XDG_STATE_HOME`` is unset or not absolute), or on Windows
    ``%LOCALAPPDATA%\\pelm\\root``.
    """
    explicit = os.environ.get("PELM_ROOT")
    if explicit:
        return explicit
    if os.name == "nt":
        base = os.environ.get("LOCALAPPDATA") or os.path.expanduser(os.path.join("~", "AppData", "Local"))
    else:
        base = os.environ.get("XDG_STATE_HOME", "")
        if not os.path.isabs(base):
            base = os.path.expanduser(os.path.join("~", ".local", "state"))
    return os.path.join(base, "pelm", "root")


def python_script_index(argv: Sequence[str]) -> Optional[int]:
    """The index of the script operand in a Python command line, or None.

    ``argv[0]`` is the interpreter.  Options are skipped as the interpreter
    reads them (``-W`` and ``-X`` take a value, glued or as the next word;
    ``-c``, ``-m`` and ``-`` mean there is no script file); the first other
    word, or the word after ``--``, is the script.
    """
    i = 1
    while i < len(argv):
        arg = argv[i]
        if arg == "--":
            return i + 1 if i + 1 < len(argv) else None
        if arg == "-":
            return None
        if arg.startswith("--"):
            i += 2 if arg == "--check-hash-based-pycs" else 1
            continue
        if arg.startswith("-"):
            for pos, flag in enumerate(arg[1:], 1):
                if flag in "cm":
                    return None
                if flag in "WX":
                    if pos == len(arg) - 1:
                        i += 1  # the value is the next word
                    break
            i += 1
            continue
        return i
    return None



def _open_pidfd(pid: int) -> Optional[int]:
    """A descriptor that becomes readable when process ``pid`` ends, where the system has them."""
    pidfd_open = getattr(os, "pidfd_open", None)
    if pidfd_open is None:
        return None
    try:
        fd: int = pidfd_open(pid)
    except OSError:
        return None
    return fd


def _target_key(path: str) -> str:
    """The one spelling of a target path, for buffering (relative paths start at the root)."""
    # normpath keeps two leading slashes (POSIX leaves "//" to the system): "/" + "/opt" would be "//opt".
    return posixpath.normpath("/" + path.lstrip("/"))


class LocalTarget(RootPaths, Target):
    """This machine, with the target's filesystem rooted at ``root``.

    ``root`` defaults to :func:`default_root` and is created when missing
    (a leading ``~`` is expanded as a shell would); ``python`` names the
    interpreter that runs for the program "python"; ``timeout`` is the time
    in seconds a run may take when ``run`` is not given one (None: no
    limit).  See the module documentation for how paths and commands are
    mapped.

    ``write_to_file`` keeps the lines of the files being written in memory
    and writes them out in large pieces: when they reach
    :attr:`FLUSH_SIZE` bytes, and before any other operation of the target.
    """

    #: Bytes of buffered lines at which they are written out.
    FLUSH_SIZE = 256 * 1024
    #: Seconds a run waits, once its program has ended, for the output pipes to reach their end.
    EXIT_GRACE = 0.5

    def __init__(self, root: Optional[str] = None, python: Optional[str] = None,
                 timeout: Optional[float] = None, name: str = "local") -> None:
        given = root if root else default_root()
        if given.startswith("~"):
            given = os.path.expanduser(given)
        self.root = os.path.realpath(os.path.abspath(given))
        if os.path.lexists(self.root) and not os.path.isdir(self.root):
            raise TargetError("the local target's root %s is not a directory" % self.root)
        os.makedirs(self.root, exist_ok=True)
        self.python = python or os.environ.get("PELM_PYTHON") or sys.executable
        self.timeout = timeout
        self.name = name
        self._pending = PendingWrites()
        #: Target paths, as given, that this target created or wrote to.
        self._known_paths: Set[str] = set()
        self._lock_file = _LockFile(self.root)
        self._lock = TargetLock(self._lock_file, name)
        self._runs: Set[_Run] = set()
        self._runs_lock = threading.Lock()
        self._stopped = False

    def __repr__(self) -> str:
        return "LocalTarget(root=%r, python=%r)" % (self.root, self.python)

    @property
    def identity(self) -> Tuple[str, ...]:
        return ("local", self.root)

    def lock(self, timeout: Optional[float] = DEFAULT_LOCK_TIMEOUT) -> ContextManager[None]:
        return self._lock.hold(timeout)

    # -- paths ---------------------------------------------------------------
    # -- buffered writing ----------------------------------------------------

    def _flush(self) -> None:
        """Write out the buffered lines, if any; the lines of a file that cannot be written are dropped."""
        for path, rewrite, data in self._pending.drain():
            if rewrite and not data:
                continue  # created empty, and nothing came since
            try:
                self._in_place(path, [data], len(data), append=not rewrite)
            except BaseException:
                self._pending.discard(path)
                raise

    def _settle(self, path: str) -> None:
        """Before an operation that replaces or removes ``path``: drop the
        lines buffered for it (they would be lost anyway), write out others."""
        self._pending.discard(_target_key(path))
        self._flush()

    def delete_file(self, path: str) -> None:
        """Remove ``path`` below the root; a missing file is not an error."""
        self._settle(path)
        try:
            fd, leaf, here = self._walk(path, follow_leaf=False, create=False)
        except FileNotFoundError:
            self.host_path(path)  # a path that leads outside is refused even where it is missing
            return
        try:
            if not leaf:
                raise IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), path)
            self._check_leaf_link(path, fd, leaf, here)
            try:
                os.unlink(leaf, dir_fd=fd)
            except FileNotFoundError:
                pass
        finally:
            os.close(fd)

    def create_file(self, path: str) -> None:
        """Create ``path`` below the root empty, with its missing parent directories."""
        self._settle(path)
        self._in_place(path, [], 0)
        # The lines that follow replace the file again, whole: never a part of them in place.
        self._pending.created(_target_key(path))
        self._known_paths.add(path)

    def write_to_file(self, path: str, line: str) -> None:
        """Append ``line`` and a line feed, encoded as UTF-8, to ``path``.

        A missing file (and its directories) is created when the lines are
        written out.  The line is checked and encoded at once, so a line
        that cannot be written fails this call, not a later one.
        """
        if not isinstance(line, str):
            raise TypeError("a line must be a str, not %s" % type(line).__name__)
        key = _target_key(path) if isinstance(path, str) else path
        if key not in self._pending:
            self.host_path(path)  # refuse an escape at the first line, not at the flush
            self._known_paths.add(path)
        self._pending.add(key, line)
        if self._pending.size >= self.FLUSH_SIZE:
            self._flush()

    def put_file(self, local_path: str, path: str) -> None:
        """Copy ``local_path`` of this machine to ``path`` below the root, with its missing directories."""
        self._settle(path)
        source = local_files.upload_source(local_path)
        with source:
            size = os.fstat(source.fileno()).st_size
            self._in_place(path, iter(functools.partial(source.read, 1 << 20), b""), size)
        self._known_paths.add(path)

    def get(self, path: str, local_path: str) -> "List[fetch.Fetched]":
        """Copy ``path`` below the root to ``local_path`` (see :meth:`Target.get`); links never lead out of the root."""
        self._flush()
        return fetch.fetch(RootSource(self, lambda: self._stopped), path, local_path)

    def check_room(self, directory: str, size: int) -> Optional[int]:
        """See :meth:`Target.check_room`; the directories that a write would make count by their nearest parent."""
        return self.room_below(directory, size)

    # -- running -------------------------------------------------------------

    def host_command(self, command: Sequence[str]) -> List[str]:
        """The command line that runs on this machine for the target's ``command``."""
        if isinstance(command, (str, bytes)) or not command:
            raise ValueError("a command is a non-empty list of program and arguments, not %r" % (command,))
        argv = list(command)
        for arg in argv:
            if not isinstance(arg, str):
                raise TypeError("command arguments must be str, not %s" % type(arg).__name__)
        mapped = {i for i, arg in enumerate(argv) if arg in self._known_paths}
        if argv[0] == PYTHON:
            mapped.discard(0)
            argv[0] = self.python
            script = python_script_index(argv)
            if script is not None and argv[script].startswith("/"):
                mapped.add(script)
        for i in sorted(mapped):
            argv[i] = self.host_path(argv[i])
        return argv

    def program_path(self, path: str) -> str:
        """The path on this machine of the target path ``path`` (see :meth:`host_path`)."""
        return self.host_path(path)

    @staticmethod
    def _environment(env: Optional[Mapping[str, str]]) -> Dict[str, str]:
        child = dict(os.environ)
        child.setdefault("PYTHONIOENCODING", "utf-8")
        for name, value in DEFAULT_ENV.items():
            child.setdefault(name, value)
        for name, value in (env or {}).items():
            if not isinstance(name, str) or not isinstance(value, str):
                raise TypeError("environment variables are str names and values, not %r=%r" % (name, value))
            check_env_name(name)
            if "\0" in value:
                raise ValueError("the value of the environment variable %s contains a NUL character" % name)
            child[name] = value
        return child

    def run(self, command: List[str], timeout: Optional[float] = None, *,
            env: Optional[Mapping[str, str]] = None, cwd: Optional[str] = None,
            on_line: Optional[LineCallback] = None, keep_output: bool = True) -> RunResult:
        """Run ``command`` below the root and wait for it (see :meth:`varnik.targets.base.Target.run`).

        Returns "rc" (the exit status; 128 + N for a program killed by
        signal N), "stdout" and "stderr" (decoded as UTF-8 with
        replacement).  Programs are started with
        ``PYTHONIOENCODING=utf-8`` unless the environment sets it, so that
        Python writes its outputs in UTF-8 whatever the locale, and with
        ``PYTHONUNBUFFERED=1`` unless it sets that, so that each line comes
        when it is printed.  A working directory that is missing, is not a
        directory or cannot be entered raises TargetError before anything
        starts.  A
        program that does not exist gives rc 127 and one that cannot be
        executed rc 126, as in a shell, except for "python", whose absence
        raises NoPythonError.  A run that takes longer than ``timeout``
        (or the target's default) is killed with its process group and
        raises TargetTimeoutError; one that :meth:`stop` ends raises
        RunStoppedError.  Both hold what the program printed until then.
        """
        self._flush()
        argv = self.host_command(command)
        limit = timeout if timeout is not None else self.timeout
        if limit is not None and not limit >= 0:
            raise ValueError("a timeout is a number of seconds, not %r" % (limit,))
        child_env = self._environment(env)
        workdir = self.root if cwd is None else self._directory(cwd)
        with self._runs_lock:
            if self._stopped:
                raise RunStoppedError("%s was stopped: no more runs on it" % self.name)
            self.commands_sent += 1
            try:
                # The program holds the lock with the run (inherited): see _LockFile.
                proc = subprocess.Popen(argv, cwd=workdir, env=child_env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0,
                                        start_new_session=True, pass_fds=self._lock_file.inherited())
            except OSError as exc:
                if cwd is not None and not os.access(workdir, os.X_OK):
                    raise self._cannot_enter(cwd) from None  # changed since it was looked at
                if exc.errno in _OUT_OF_RESOURCES:
                    # Not the program's fault: this machine could not start a process now.
                    raise TargetError("cannot start %s on the local target: %s"
                                      % (command[0], exc.strerror or exc)) from exc
                if command[0] == PYTHON:
                    raise NoPythonError('cannot start "python" (%s) on the local target: %s; '
                                        "name another interpreter with PELM_PYTHON"
                                        % (self.python, exc.strerror or exc)) from exc
                missing = isinstance(exc, FileNotFoundError)
                return {"rc": 127 if missing else 126, "stdout": "",
                        "stderr": "%s: %s\n" % (command[0], "command not found" if missing else exc.strerror or exc)}
            run = _Run(proc)
            self._runs.add(run)
        try:
            return self._follow(run, command, limit, on_line, keep_output)
        finally:
            with self._runs_lock:
                self._runs.discard(run)

    def _follow(self, run: _Run, command: List[str], limit: Optional[float],
                on_line: Optional[LineCallback], keep_output: bool) -> RunResult:
        """Read the outputs of ``run`` as they come until it ends; see the module documentation."""
        proc = run.proc
        assert proc.stdout is not None and proc.stderr is not None
        kept: Dict[str, List[bytes]] = {"stdout": [], "stderr": []}
        splitters: Dict[str, Union[OutputLines, PassThrough]] = dict(line_splitters(on_line) or {})
        selector = selectors.DefaultSelector()
        pipes: Dict[int, Tuple[str, IO[bytes]]] = {}
        for stream, pipe in (("stdout", proc.stdout), ("stderr", proc.stderr)):
            selector.register(pipe.fileno(), selectors.EVENT_READ, stream)
            pipes[pipe.fileno()] = (stream, pipe)
        pidfd = _open_pidfd(proc.pid)
        if pidfd is not None:
            selector.register(pidfd, selectors.EVENT_READ, None)
        deadline = None if limit is None else time.monotonic() + limit
        ended_at: Optional[float] = None
        why: Optional[str] = None  # "timeout" or "stopped", once the program was killed for it
        try:
            while True:
                now = time.monotonic()
                if ended_at is None and proc.poll() is not None:
                    ended_at = now
                if why is None and (run.stopped or self._stopped):
                    run.stop()
                    why = "stopped"
                elif why is None and deadline is not None and now >= deadline and ended_at is None:
                    why = "timeout"
                    _signal_kill(proc)
                if ended_at is not None and (not pipes or now >= ended_at + self.EXIT_GRACE):
                    break
                waits = []
                if ended_at is not None:
                    waits.append(ended_at + self.EXIT_GRACE - now)
                elif pidfd is None or not pipes:
                    waits.append(_POLL_INTERVAL)
                if why is None and deadline is not None and ended_at is None:
                    waits.append(deadline - now)
                wait = max(0.0, min(waits)) if waits else None
                for key, _ in selector.select(wait):
                    stream = key.data
                    if stream is None:  # the process file descriptor: the program has ended
                        selector.unregister(key.fd)
                        continue
                    data = os.read(key.fd, _READ_SIZE)
                    if not data:
                        selector.unregister(key.fd)
                        pipes.pop(key.fd)
                        if stream in splitters:
                            splitters[stream].finish()
                        continue
                    if keep_output:
                        kept[stream].append(data)
                    if stream in splitters:
                        splitters[stream].feed(data)
            for stream, _ in pipes.values():
                if stream in splitters:
                    splitters[stream].finish()  # the last line, though its end did not come
        except BaseException:
            _signal_kill(proc)
            proc.wait()
            raise
        finally:
            selector.close()
            for pipe in (proc.stdout, proc.stderr):
                pipe.close()
            if pidfd is not None:
                os.close(pidfd)
        rc = proc.wait()
        result: RunResult = {"rc": 128 - rc if rc < 0 else rc,
                             "stdout": b"".join(kept["stdout"]).decode("utf-8", "replace"),
                             "stderr": b"".join(kept["stderr"]).decode("utf-8", "replace")}
        if why is None and run.stopped:
            why = "stopped"
        if why == "timeout":
            error: TargetError = TargetTimeoutError("%s did not finish within %g s on the local target"
                                                    % (" ".join(command), limit or 0))
        elif why == "stopped":
            error = RunStoppedError("%s was stopped on %s" % (" ".join(command), self.name))
        else:
            return result
        error.stdout, error.stderr = str(result["stdout"]), str(result["stderr"])
        raise error

    def stop(self) -> None:
        """Kill the process groups of the runs in progress; later runs raise RunStoppedError at once.

        It takes no lock, so that a signal handler may call it whatever the
        thread it interrupts holds: a run that is being started as it is
        called sees the target stopped within moments and is killed then.
        """
        self._stopped = True
        self._lock.stop()
        while True:
            try:
                runs = list(self._runs)
                break
            except RuntimeError:  # the set changed while it was copied: copy again
                continue
        for run in runs:
            run.stop()

    def close(self) -> None:
        """Write out the buffered lines."""
        self._flush()
