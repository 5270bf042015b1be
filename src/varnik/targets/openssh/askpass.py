"""A password for OpenSSH's client, handed over by a helper of ours through a private FIFO.

``ssh`` asks ``SSH_ASKPASS`` for the password (``SSH_ASKPASS_REQUIRE=force``,
even with a terminal): the helper is a two-line shell script in the
private directory (see :mod:`varnik.targets.openssh.master`) that copies a
FIFO beside it to its standard output, which ssh reads.  The secret is
written into the FIFO by this process, from memory, when the helper opens
it, and it exists nowhere else: not in an environment variable, not on a
command line, not in a file.  Both names are in the directory that only
we may enter; the FIFO is made 0600 and removed once the login is over.
"""

import errno
import os
import shlex
import stat
from typing import Dict, Optional

from varnik.targets.ssh_config import Secret


class PasswordFeed:
    """The helper and FIFO of one login, and the writes of the secret into it."""

    def __init__(self, directory: str, name: str, secret: Secret) -> None:
        self._secret = secret
        self.fifo = os.path.join(directory, name + ".pw")
        self.helper = os.path.join(directory, name + ".askpass")
        for path in (self.fifo, self.helper):
            _remove(path)
        os.mkfifo(self.fifo, 0o600)
        fd = os.open(self.helper, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o700)
        with os.fdopen(fd, "w") as helper:
            helper.write("#!/bin/sh\nexec cat -- %s\n" % shlex.quote(self.fifo))
        #: How many times the helper was given the secret.
        self.given = 0

    def environment(self, base: Optional[Dict[str, str]] = None) -> Dict[str, str]:
        """The environment of the ssh that logs in: the helper's name, never the secret."""
        env = dict(os.environ if base is None else base)
        env.update(SSH_ASKPASS=self.helper, SSH_ASKPASS_REQUIRE="force")
        env.setdefault("DISPLAY", ":0")  # clients before 8.4 look at it before they use SSH_ASKPASS
        return env

    def offer(self) -> None:
        """Hand the secret to a helper that has opened the FIFO; do nothing when none waits (never blocks)."""
        try:
            fd = os.open(self.fifo, os.O_WRONLY | os.O_NONBLOCK)
        except OSError as exc:
            if exc.errno in (errno.ENXIO, errno.ENOENT):  # no reader yet, or gone
                return
            raise
        try:
            os.set_blocking(fd, True)
            if not stat.S_ISFIFO(os.fstat(fd).st_mode):
                return
            data = self._secret.reveal().encode("utf-8") + b"\n"
            while data:
                data = data[os.write(fd, data):]
            self.given += 1
        except BrokenPipeError:
            pass
        finally:
            os.close(fd)

    def close(self) -> None:
        for path in (self.fifo, self.helper):
            _remove(path)


def _remove(path: str) -> None:
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass
