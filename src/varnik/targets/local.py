"""The local target: this machine, with the target's filesystem below a root.

:class:`LocalTarget` lets a host run its jobs on the machine the framework
runs on, without root and without touching the machine's own system
directories.  It is not a container: it maps the *paths that the host hands
to it* below a root directory, and runs programs of this machine there.

Paths
    A target path such as ``/opt/custom_raspi_cmd.py`` names
    ``<root>/opt/custom_raspi_cmd.py``; a relative path is taken from the
    root as well (the root is the working directory of every run).  A path
    that would lead outside the root, through ``..`` or through a symbolic
    link, is refused with :class:`~varnik.targets.errors.PathEscapeError`.

Runs
    A command runs without a shell, with the root as its working directory,
    standard input closed (``/dev/null``) and standard output and standard
    error captured.  The program "python" is the interpreter given as
    ``python=``, else the one named by the environment variable
    ``PELM_PYTHON``, else the interpreter running the framework
    (``sys.executable``).  Other programs are found on this machine's PATH.

    An argument is a target path only where the run is about that file, so
    only these arguments are mapped below the root:

    * the script operand of a "python" command (its first argument that is
      not an interpreter option, unless ``-c``, ``-m`` or ``-`` come first),
      when it is absolute;
    * an argument, the program included, that is exactly a path that this
      target object created or wrote to (``create_file``, ``write_to_file``).

    Every other argument reaches the program unchanged: ``python -c
    "print('/x')"`` prints ``/x``, and ``python /opt/s.py /dev/null`` hands
    the script this machine's ``/dev/null``.  The program itself sees this
    machine's filesystem; an absolute path that a script opens by itself is
    a path of this machine, a relative one lies below the root.
"""

import os
import shutil
import signal
import subprocess
import sys
import threading
from typing import ContextManager, List, Optional, Sequence, Set, Tuple, Union

from varnik.targets.base import DEFAULT_LOCK_TIMEOUT, PYTHON, RunResult, Target
from varnik.targets.errors import NoPythonError, PathEscapeError, TargetTimeoutError
from varnik.targets.lock import LockStore, TargetLock

#: The lock file of a local target, in its root.
LOCK_NAME = ".pelm.lock"

# The runs of all local targets in progress, for kill_running().
_running_lock = threading.Lock()
_running: Set["subprocess.Popen[bytes]"] = set()


def _signal_kill(proc: "subprocess.Popen[bytes]") -> None:
    """Kill ``proc`` and, on POSIX, the session it leads (what it started)."""
    if os.name == "posix":
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except OSError:
            pass
    try:
        proc.kill()
    except OSError:
        pass


def kill_running() -> None:
    """Kill every run of a local target that is in progress in this process.

    Runs start in a session of their own (so that a timeout can end what
    they started), where the terminal's interrupt does not reach them; a
    program that catches the interrupt calls this to stop them.  Each
    ``run`` that waited for one returns with the status of a killed
    program (128 + 9).
    """
    with _running_lock:
        procs = list(_running)
    for proc in procs:
        _signal_kill(proc)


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


class _LockFile(LockStore):
    """The lock of a local target: a file in its root, made with O_EXCL, never followed if a link."""

    def __init__(self, root: str) -> None:
        self.path = os.path.join(root, LOCK_NAME)
        self.where = self.path

    def create(self, record: bytes) -> bool:
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW, 0o644)
        except FileExistsError:
            return False
        with os.fdopen(fd, "wb") as lock:
            lock.write(record)
        return True

    def read(self) -> Optional[bytes]:
        return self._read(self.path)

    def write(self, record: bytes) -> None:
        fd = os.open(self.path, os.O_WRONLY | _NOFOLLOW)
        with os.fdopen(fd, "wb") as lock:
            lock.truncate()
            lock.write(record)

    def remove(self) -> None:
        self._unlink(self.path)

    def move_aside(self, name: str) -> Optional[bytes]:
        aside = self._aside(name)
        try:
            os.rename(self.path, aside)
        except FileNotFoundError:
            return None
        return self._read(aside) or b""

    def put_back(self, name: str) -> None:
        try:
            os.link(self._aside(name), self.path)
        except FileExistsError:
            pass
        self.discard(name)

    def discard(self, name: str) -> None:
        self._unlink(self._aside(name))

    def _aside(self, name: str) -> str:
        return "%s.%s" % (self.path, name)

    @staticmethod
    def _read(path: str) -> Optional[bytes]:
        try:
            fd = os.open(path, os.O_RDONLY | _NOFOLLOW)
        except FileNotFoundError:
            return None
        with os.fdopen(fd, "rb") as lock:
            return lock.read(64 * 1024)

    @staticmethod
    def _unlink(path: str) -> None:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)


class LocalTarget(Target):
    """This machine, with the target's filesystem rooted at ``root``.

    ``root`` defaults to :func:`default_root` and is created when missing;
    ``python`` names the interpreter that runs for the program "python";
    ``timeout`` is the time in seconds a run may take when ``run`` is not
    given one (None: no limit).  See the module documentation for how paths
    and commands are mapped.

    ``write_to_file`` keeps the lines of the file being written in memory
    and writes them out in large pieces: when they reach
    :attr:`FLUSH_SIZE` bytes, and before any other operation of the target.
    """

    #: Bytes of buffered lines at which they are written out.
    FLUSH_SIZE = 256 * 1024

    def __init__(self, root: Optional[str] = None, python: Optional[str] = None,
                 timeout: Optional[float] = None, name: str = "local") -> None:
        self.root = os.path.realpath(os.path.abspath(root if root else default_root()))
        os.makedirs(self.root, exist_ok=True)
        self.python = python or os.environ.get("PELM_PYTHON") or sys.executable
        self.timeout = timeout
        self.name = name
        # The one file whose lines are buffered: its target path as given,
        # the encoded lines and their size.
        self._pending_path: Optional[str] = None
        self._pending: List[bytes] = []
        self._pending_size = 0
        #: Target paths, as given, that this target created or wrote to.
        self._known_paths: Set[str] = set()
        self._lock = TargetLock(_LockFile(self.root), name)

    def __repr__(self) -> str:
        return "LocalTarget(root=%r, python=%r)" % (self.root, self.python)

    @property
    def identity(self) -> Tuple[str, ...]:
        return ("local", self.root)

    def lock(self, timeout: Optional[float] = DEFAULT_LOCK_TIMEOUT) -> ContextManager[None]:
        return self._lock.hold(timeout)

    # -- paths ---------------------------------------------------------------

    def _inside_root(self, path: str) -> bool:
        root = os.path.normcase(self.root)
        try:
            return os.path.commonpath([root, os.path.normcase(path)]) == root
        except ValueError:  # another drive on Windows
            return False

    def host_path(self, path: str) -> str:
        """The path on this machine of the target path ``path``.

        Raises PathEscapeError when the path, its symbolic links followed,
        lies outside the root.  A symbolic link as the last component is
        kept (so that deleting it deletes the link), but where it points
        must lie below the root too.
        """
        if not isinstance(path, str):
            raise TypeError("a target path must be a str, not %s" % type(path).__name__)
        if "\0" in path:
            raise PathEscapeError("target path %r contains a NUL character" % path)
        candidate = os.path.join(self.root, *path.split("/"))
        parent, leaf = os.path.split(candidate)
        if leaf in ("", ".", ".."):
            parent, leaf = candidate, ""
        resolved_parent = os.path.realpath(parent)
        if not (self._inside_root(resolved_parent) and self._inside_root(os.path.realpath(candidate))):
            raise PathEscapeError("target path %r leads outside the local target's root %s" % (path, self.root))
        return os.path.join(resolved_parent, leaf) if leaf else resolved_parent

    # -- buffered writing ----------------------------------------------------

    def _flush(self) -> None:
        """Write out the buffered lines, if any."""
        if self._pending_path is None:
            return
        path, data = self._pending_path, b"".join(self._pending)
        self._pending_path, self._pending, self._pending_size = None, [], 0
        host = self.host_path(path)  # again: a link may have changed since the first line
        directory = os.path.dirname(host)
        if not os.path.isdir(directory):
            os.makedirs(directory, exist_ok=True)
        with open(host, "ab") as f:
            f.write(data)

    def _settle(self, path: str) -> None:
        """Before an operation that replaces or removes ``path``: drop the
        lines buffered for it (they would be lost anyway), write out others."""
        if self._pending_path == path:
            self._pending_path, self._pending, self._pending_size = None, [], 0
        else:
            self._flush()

    def delete_file(self, path: str) -> None:
        """Remove ``path`` below the root; a missing file is not an error."""
        self._settle(path)
        try:
            os.unlink(self.host_path(path))
        except FileNotFoundError:
            pass

    def create_file(self, path: str) -> None:
        """Create ``path`` below the root empty, with its missing parent directories."""
        self._settle(path)
        host = self.host_path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host, "wb"):
            pass
        self._known_paths.add(path)

    def write_to_file(self, path: str, line: str) -> None:
        """Append ``line`` and a line feed, encoded as UTF-8, to ``path``.

        A missing file (and its directories) is created when the lines are
        written out.  The line is checked and encoded at once, so a line
        that cannot be written fails this call, not a later one.
        """
        if not isinstance(line, str):
            raise TypeError("a line must be a str, not %s" % type(line).__name__)
        data = line.encode("utf-8") + b"\n"
        if self._pending_path != path:
            self._flush()
            self.host_path(path)  # refuse an escape at the first line, not at the flush
            self._pending_path = path
            self._known_paths.add(path)
        self._pending.append(data)
        self._pending_size += len(data)
        if self._pending_size >= self.FLUSH_SIZE:
            self._flush()

    def put_file(self, local_path: str, path: str) -> None:
        """Copy ``local_path`` of this machine to ``path`` below the root, with its missing directories."""
        self._settle(path)
        host = self.host_path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        shutil.copyfile(local_path, host)
        self._known_paths.add(path)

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

    def run(self, command: List[str], timeout: Union[float, None] = None) -> RunResult:
        """Run ``command`` below the root and wait for it.

        Returns "rc" (the exit status; 128 + N for a program killed by
        signal N), "stdout" and "stderr" (decoded as UTF-8 with
        replacement).  Programs are started with
        ``PYTHONIOENCODING=utf-8`` unless the environment sets it, so that
        Python writes its outputs in UTF-8 whatever the locale.  A
        program that does not exist gives rc 127 and one that cannot be
        executed rc 126, as in a shell, except for "python", whose absence
        raises NoPythonError.  A run that takes longer than ``timeout``
        (or the target's default) is killed, with the processes it started,
        and raises TargetTimeoutError.
        """
        self._flush()
        argv = self.host_command(command)
        if timeout is None:
            timeout = self.timeout
        env = dict(os.environ)
        env.setdefault("PYTHONIOENCODING", "utf-8")
        os.makedirs(self.root, exist_ok=True)
        try:
            proc = subprocess.Popen(argv, cwd=self.root, env=env, stdin=subprocess.DEVNULL,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=os.name == "posix")
        except OSError as exc:
            if command[0] == PYTHON:
                raise NoPythonError('cannot start "python" (%s) on the local target: %s; '
                                    "name another interpreter with PELM_PYTHON"
                                    % (self.python, exc.strerror or exc)) from exc
            missing = isinstance(exc, FileNotFoundError)
            return {"rc": 127 if missing else 126, "stdout": "",
                    "stderr": "%s: %s\n" % (command[0], "command not found" if missing else exc.strerror or exc)}
        with _running_lock:
            _running.add(proc)
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired as exc:
            self._kill(proc)
            raise TargetTimeoutError("%s did not finish within %g s on the local target"
                                     % (" ".join(command), exc.timeout)) from None
        except BaseException:
            self._kill(proc)
            raise
        finally:
            with _running_lock:
                _running.discard(proc)
        rc = proc.returncode
        return {"rc": 128 - rc if rc < 0 else rc,
                "stdout": out.decode("utf-8", "replace"),
                "stderr": err.decode("utf-8", "replace")}

    @staticmethod
    def _kill(proc: "subprocess.Popen[bytes]") -> None:
        """Kill ``proc`` with what it started, and reap it."""
        _signal_kill(proc)
        proc.communicate()

    def close(self) -> None:
        """Write out the buffered lines."""
        self._flush()
