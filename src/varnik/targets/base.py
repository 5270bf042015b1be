"""The interface between a host of the framework and the machine it drives.

A :class:`~varnik.host.linux.linux.Linux` host never touches a machine itself:
it hands every file operation and every command to its ``Target``.  The local
target runs on this machine below a root directory; the SSH target reaches a
board over one SSH connection.
"""

import abc
from typing import Dict, List, Union

#: The program name with which the Pelm host runs its scripts; each target
#: decides which interpreter it stands for.
PYTHON = "python"

#: What ``Target.run`` returns: at least "rc" (int), "stdout" and "stderr" (str).
RunResult = Dict[str, Union[int, str]]


class Target(abc.ABC):
    """A machine that a host writes files on and runs commands on."""

    #: A short name of the target, for messages and for the command-line tool.
    name: str = "target"

    @abc.abstractmethod
    def delete_file(self, path: str) -> None:
        """Remove the file at ``path``; a missing file is not an error."""

    @abc.abstractmethod
    def create_file(self, path: str) -> None:
        """Create an empty file at ``path``, truncating one that exists."""

    @abc.abstractmethod
    def write_to_file(self, path: str, line: str) -> None:
        """Append ``line`` and a line feed to the file at ``path``.

        A target may buffer the lines; they are on the machine before the
        next ``run`` or file operation on that path starts.
        """

    @abc.abstractmethod
    def run(self, command: List[str], timeout: Union[float, None] = None) -> RunResult:
        """Run ``command`` (program and arguments, no shell) and wait for it.

        Returns a dict with "rc", "stdout" and "stderr"; outputs are decoded
        as UTF-8 with replacement.
        """

    def close(self) -> None:
        """Release what the target holds open (connections, buffers)."""

    def __enter__(self) -> "Target":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
