"""The interface between a host of the framework and the machine it drives.

A :class:`~varnik.host.linux.linux.Linux` host never touches a machine itself:
it hands every file operation and every command to its ``Target``.  The local
target runs on this machine below a root directory; the SSH target reaches a
board over one SSH connection.
"""

import abc
import re
from typing import Callable, ContextManager, Dict, List, Mapping, Optional, Tuple, Union

#: The program name with which the Pelm host runs its scripts; each target
#: decides which interpreter it stands for.
PYTHON = "python"

#: What ``Target.run`` returns: at least "rc" (int), "stdout" and "stderr" (str).
RunResult = Dict[str, Union[int, str]]

#: Called with each line of a run's output as it arrives: the stream
#: ("stdout" or "stderr") and the line, decoded, without its line end.
LineCallback = Callable[[str, str], None]

#: Seconds a run waits for another run's lock on the same target by default.
DEFAULT_LOCK_TIMEOUT = 60.0

#: The names of environment variables that a run may set: those a shell can set (and that
#: an SSH server's shell could take as nothing else).
_ENV_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")


def check_env_name(name: str) -> None:
    """Refuse with ValueError a name that a run may not give an environment variable (see :data:`_ENV_NAME`).

    One rule for every target, so that a script that runs on one runs on
    the others; the host and ``pelm run --env`` refuse the same names first.
    """
    if not _ENV_NAME.match(name):
        raise ValueError("%r is not a name of an environment variable (letters, digits and _, "
                         "not starting with a digit)" % (name,))


class Target(abc.ABC):
    """A machine that a host writes files on and runs commands on."""

    #: A short name of the target, for messages and for the command-line tool.
    name: str = "target"

    @property
    @abc.abstractmethod
    def identity(self) -> Tuple[str, ...]:
        """What the target's text resolves to, so that two texts of one machine compare equal.

        The local target: ``("local", <real path of the root>)``; an SSH
        target: ``("ssh", user, host name, port)`` after the config is applied.
        """

    # -- files ---------------------------------------------------------------

    @abc.abstractmethod
    def delete_file(self, path: str) -> None:
        """Remove the file at ``path``; a missing file is not an error."""

    @abc.abstractmethod
    def create_file(self, path: str) -> None:
        """Put an empty file at ``path``, in place of one that exists."""

    @abc.abstractmethod
    def write_to_file(self, path: str, line: str) -> None:
        """Append ``line`` and a line feed to the file at ``path``.

        A target may buffer the lines; they are on the machine before the
        next ``run`` or file operation on that path starts.
        """

    @abc.abstractmethod
    def put_file(self, local_path: str, path: str) -> None:
        """Copy the file ``local_path`` of this machine to ``path`` on the target, replacing one there."""

    # -- commands ------------------------------------------------------------

    @abc.abstractmethod
    def run(self, command: List[str], timeout: Optional[float] = None, *,
            env: Optional[Mapping[str, str]] = None, cwd: Optional[str] = None,
            on_line: Optional[LineCallback] = None, keep_output: bool = True) -> RunResult:
        """Run ``command`` (program and arguments, no shell) and wait for it.

        Returns a dict with "rc", "stdout" and "stderr"; outputs are decoded
        as UTF-8 with replacement.  ``env`` adds variables to the program's
        environment (names as :func:`check_env_name` allows them, on every
        target), ``cwd`` is its working directory on the target (a
        target path; default: the target's own).  ``on_line`` receives each
        line of output as it arrives; with ``keep_output`` false the outputs
        are not kept, and "stdout" and "stderr" of the result are empty.
        An exception that ``on_line`` raises stops the run (the command is
        killed) and is raised by ``run``.  A run that cannot be carried out
        raises a :class:`~varnik.targets.errors.TargetError`, which holds in
        its ``stdout`` and ``stderr`` what the command printed until then
        (when ``keep_output`` is true).

        A run ends when the command has ended; a timeout kills it.  A
        target does not wait for ever for the end of the outputs of a
        command that has ended: processes that it left behind holding them
        do not hold up the run.
        """

    def stop(self) -> None:
        """Stop every run of this target in progress; safe to call from any thread or a signal handler.

        A run that is stopped raises :class:`~varnik.targets.errors.RunStoppedError`
        (with what it printed until then), and so do the runs started later
        and the waits for the target's lock: a stopped target runs nothing
        more.  This is how a program that is told to end (an interrupt,
        SIGTERM) ends the work of its targets; so that a signal handler may
        call it, it must not wait for a lock that the thread it interrupts
        may hold (set flags that the runs look at, send signals).
        """

    # -- sharing the target ----------------------------------------------------

    @abc.abstractmethod
    def lock(self, timeout: Optional[float] = DEFAULT_LOCK_TIMEOUT) -> ContextManager[None]:
        """Hold the target's exclusive lock for the ``with`` block.

        The lock lives on the target itself, so it keeps out runs from
        other processes and other machines too, and a record beside it says
        who holds it and since when.  Taking it waits up to ``timeout``
        seconds for another holder (0: not at all; None: without limit),
        then raises :class:`~varnik.targets.errors.TargetBusyError` naming
        the holder.  The programs that a run starts while it holds the lock
        hold it too, until they have ended (see :mod:`varnik.targets.lock`).
        """

    # -- lifetime --------------------------------------------------------------

    def close(self) -> None:
        """Release what the target holds open (connections, buffers)."""

    def __enter__(self) -> "Target":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
