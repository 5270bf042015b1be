"""The SSH target's file operations over SFTP: a checked send, and what a refused removal means."""

import posixpath
import shlex
import stat
from typing import Optional, Set

from varnik.targets._paramiko import paramiko  # isort: split

from varnik.targets import sftp_files
from varnik.targets.errors import error_text
from varnik.targets.ssh.connection import _CONNECTION_LOST, _ConnectionLost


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
