"""A board's files over SFTP as ``--get`` reads them: the SSH target's source for :func:`varnik.targets.fetch.fetch`."""

import errno
import stat
from typing import TYPE_CHECKING, List, Optional, Tuple

from varnik.targets import fetch
from varnik.targets.errors import error_text
from varnik.targets.ssh import reads
from varnik.targets.ssh.connection import _Connection

if TYPE_CHECKING:
    from varnik.targets.ssh.target import SSHTarget


class _SFTPSource(fetch.TreeSource):
    """The files of a board as :func:`varnik.targets.fetch.fetch` reads them, each look one call of the target."""

    def __init__(self, target: "SSHTarget") -> None:
        self.target = target
        self.machine = target.name

    def stopped(self) -> bool:
        return self.target._lock.stopped

    def mode(self, path: str, follow: bool) -> Optional[int]:
        def look(connection: _Connection) -> Optional[int]:
            sftp = connection.sftp()
            try:
                return (sftp.stat(path) if follow else sftp.lstat(path)).st_mode or 0
            except OSError as exc:
                if exc.errno == errno.ENOENT:
                    return None
                raise
        return self.target._call("looking at %s" % path, look)

    def entries(self, path: str) -> List[Tuple[str, int]]:
        def listing(connection: _Connection) -> List[Tuple[str, int]]:
            try:
                return [(entry.filename, entry.st_mode or 0) for entry in connection.sftp().listdir_attr(path)]
            except OSError as exc:
                if not connection.alive():
                    raise
                raise fetch.ItemFailed("cannot list %s on %s: %s" % (path, self.machine, error_text(exc))) from None
        return self.target._call("listing %s" % path, listing)

    def copy_file(self, path: str, dir_fd: int, leaf: str, local_path: str) -> int:
        def copy(connection: _Connection) -> int:
            try:
                source = connection.sftp().open(path, "rb")
            except OSError as exc:
                if not connection.alive():
                    raise
                raise fetch.ItemFailed("cannot read %s on %s: %s" % (path, self.machine, error_text(exc))) from None
            with source:
                held = source.stat()  # what was opened, not what the name leads to now
                if not stat.S_ISREG(held.st_mode or 0):
                    raise fetch.ItemFailed("%s on %s is not a regular file" % (path, self.machine))
                size = held.st_size or 0
                return fetch.replace_from(dir_fd, leaf, reads.windows(source, size), size, local_path,
                                          lambda: self.check_stopped(path))
        return self.target._call("copying %s" % path, copy)
