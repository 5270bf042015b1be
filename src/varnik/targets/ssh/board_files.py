"""A board's files over SFTP: the source that ``--get`` reads, and the steps of the SSH target's writes."""

import errno
import functools
import posixpath
import shlex
import stat
from typing import TYPE_CHECKING, List, Optional, Set, Tuple

from varnik.targets._paramiko import paramiko  # isort: split

from varnik.targets import fetch, sftp_files
from varnik.targets.errors import error_text
from varnik.targets.ssh.connection import _CONNECTION_LOST, _Connection, _ConnectionLost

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
                source.prefetch(size)  # the reads go out together: the round trips do not grow with the size
                return fetch.replace_from(dir_fd, leaf, iter(functools.partial(source.read, 1 << 20), b""),
                                          size, local_path, lambda: self.check_stopped(path))
        return self.target._call("copying %s" % path, copy)



def _send(sftp: paramiko.SFTPClient, path: str, data: bytes, truncate: bool, machine: str, login_user: str,
          unfinished: Set[str]) -> None:
    """Put ``data`` at ``path`` in place of what is there (or append it), every write's reply read.

    The writes go out pipelined, so the round trips do not grow with the
    size; see :mod:`varnik.targets.sftp_files`.
    """
    try:
        if truncate:
            sftp_files.replace_file(sftp, path, [data], len(data), machine, login_user=login_user,
                                    unfinished=unfinished)
        else:
            sftp_files.write_file(sftp, path, data, machine, append=True)
    except _CONNECTION_LOST as exc:
        if truncate or not _is_lost(sftp, exc):
            raise
        # Part of the lines may have been appended: sending them again
        # would double them.
        raise _ConnectionLost(error_text(exc)) from exc


def _lstat_mode(sftp: paramiko.SFTPClient, path: str) -> int:
    """The mode of what is at ``path`` (not followed if a link), 0 when it cannot be looked up."""
    try:
        return sftp.lstat(path).st_mode or 0
    except OSError:
        return 0


def _kept_by_sticky_bit(sftp: paramiko.SFTPClient, path: str) -> Optional[str]:
    """Why a file that the login user may not remove stays, when it is another user's in a sticky directory.

    A refused removal says only "permission denied"; the login user is
    taken to be the owner of the login directory.
    """
    directory = posixpath.dirname(posixpath.normpath(path)) or "."
    try:
        there = sftp.lstat(path)
        held = sftp.stat(directory)
        ours = sftp.stat(".").st_uid
    except OSError:
        return None
    owner = there.st_uid
    if owner is None or owner == ours or held.st_uid == ours or not (held.st_mode or 0) & stat.S_ISVTX:
        return None
    return ("the file there belongs to another user (uid %d), and the sticky bit of %s keeps it from being "
            "removed; remove it on the board (sudo rm %s)" % (owner, directory, shlex.quote(path)))


def _is_lost(sftp: paramiko.SFTPClient, exc: BaseException) -> bool:
    channel = sftp.get_channel()
    transport = channel.get_transport() if channel is not None else None
    return isinstance(exc, EOFError) or transport is None or not transport.is_active()
