"""The exception with which a host reports a command that failed when it had to succeed."""

from typing import Sequence


class CommandFailedException(Exception):
    """A command run with a true "checkrc" ended with a non-zero exit status.

    The attributes keep what the run gave: ``command`` (the list that was
    run), ``rc``, ``stdout`` and ``stderr`` (str).
    """

    def __init__(self, command: Sequence[str], rc: int, stdout: str = "", stderr: str = "") -> None:
        self.command = list(command)
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        message = "command %s exited with status %d" % (" ".join(self.command), rc)
        last = stderr.strip().splitlines()[-1:] if stderr else []
        if last:
            message += ": " + last[0]
        super().__init__(message)
        self.message = message
