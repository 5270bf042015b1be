"""Files of the local target put in place by a rename in their directory, every write checked.

An upload is written to a fresh name in the directory of its path
(``O_EXCL``, never following a link) and renamed over the path with
``os.replace`` through the directory's descriptor, so a hard link, a
FIFO or a link left at the path is replaced, never written through.
Lines added to a file that is there open it with ``O_NONBLOCK``, so a
FIFO fails at once instead of blocking.  Each write is checked to the
last byte; a full disk says how much room is left.
"""

import errno
import os
import posixpath
import stat
from typing import BinaryIO, Iterable, Optional

from varnik.exit_status import ExitStatus
from varnik.targets import file_checks
from varnik.targets.errors import TargetError

_NOFOLLOW = getattr(os, "O_NOFOLLOW", 0)
_CLOEXEC = getattr(os, "O_CLOEXEC", 0)
_NONBLOCK = getattr(os, "O_NONBLOCK", 0)
#: The errors of a file system without room, as opposed to one that refuses the file.
_NO_ROOM = frozenset(getattr(errno, name) for name in ("ENOSPC", "EDQUOT") if hasattr(errno, name))


def open_source(path: str) -> BinaryIO:
    """The file ``path`` of this machine, opened to be uploaded; OSError unless it is a regular file.

    It is opened with ``O_NONBLOCK``, so that a FIFO (``--put <(...)``, or
    one that nothing writes) is refused at once instead of blocking.
    """
    fd = os.open(path, os.O_RDONLY | _NONBLOCK | _CLOEXEC)
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.EINVAL, "not a regular file", path)
        return os.fdopen(fd, "rb")
    except BaseException:
        os.close(fd)
        raise


def upload_source(path: str) -> BinaryIO:
    """:func:`open_source`, with a file that cannot be uploaded refused by a TargetError (EX_NOINPUT).

    The one message for it, whether ``pelm run --put`` checks the file
    before any run or a host or target meets it when it uploads.
    """
    try:
        return open_source(path)
    except OSError as exc:
        raise TargetError("cannot read %s to upload it: %s" % (path, exc.strerror or exc),
                          ExitStatus.EX_NOINPUT) from None


def check_upload(path: str) -> None:
    """Raise the TargetError of :func:`upload_source` unless ``path`` can be uploaded now."""
    upload_source(path).close()


def write_all(fd: int, data: bytes) -> int:
    """Write every byte of ``data`` to ``fd`` (os.write may write fewer); returns how many."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]
    return len(data)


class _Writing:
    """One file being written at target path ``path`` (its last component ``leaf`` in ``dir_fd``)."""

    def __init__(self, dir_fd: int, leaf: str, path: str, machine: str, size: int) -> None:
        self.dir_fd = dir_fd
        self.leaf = leaf
        self.path = path
        self.machine = machine
        self.size = size

    def error(self, why: str) -> TargetError:
        return TargetError("cannot write %s on %s: %s" % (self.path, self.machine, why))

    def failed(self, exc: OSError) -> TargetError:
        why = exc.strerror or str(exc)
        if exc.errno in _NO_ROOM:
            try:
                space = os.fstatvfs(self.dir_fd)
            except OSError:
                space = None
            if space is not None:
                where = "%s on %s" % (posixpath.dirname(posixpath.normpath("/" + self.path)), self.machine)
                reason = file_checks.space_reason(where, space.f_bavail * space.f_frsize,
                                                  space.f_favail if space.f_files else None, self.size)
                if reason is not None:
                    why = "%s: %s" % (why, reason)
        return self.error(why)

    def existing(self) -> Optional[int]:
        """The mode of what is at the path (None: nothing); refused when it is no file to replace."""
        try:
            mode = os.stat(self.leaf, dir_fd=self.dir_fd, follow_symlinks=False).st_mode
        except FileNotFoundError:
            return None
        except OSError as exc:
            raise self.failed(exc) from None
        kind = file_checks.refused_kind(mode)
        if kind is not None:
            raise self.error("it is %s" % kind)
        return mode


def replace_at(dir_fd: int, leaf: str, chunks: Iterable[bytes], size: int, path: str, machine: str) -> None:
    """Put ``chunks`` (``size`` bytes, as far as known) at ``leaf`` in ``dir_fd`` in place of what is there."""
    writing = _Writing(dir_fd, leaf, path, machine, size)
    old = writing.existing()
    temporary = file_checks.temporary_name(leaf)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW | _CLOEXEC
    try:
        fd = os.open(temporary, flags, file_checks.replacement_mode(old), dir_fd=dir_fd)
    except OSError as exc:
        raise writing.failed(exc) from None
    placed = False
    try:
        try:
            written = sum(write_all(fd, chunk) for chunk in chunks)
            held = os.fstat(fd)
            if held.st_size != written:
                raise writing.error("the file system holds %d bytes of %d" % (held.st_size, written))
            os.close(fd)
            fd = -1
            os.replace(temporary, leaf, src_dir_fd=dir_fd, dst_dir_fd=dir_fd)
            placed = True
        except OSError as exc:
            if exc.errno == errno.EISDIR:
                raise writing.error("it is a directory") from None
            raise writing.failed(exc) from None
    finally:
        if fd >= 0:
            os.close(fd)
        if not placed:
            try:
                os.unlink(temporary, dir_fd=dir_fd)
            except OSError:
                pass


def append_at(dir_fd: int, leaf: str, data: bytes, path: str, machine: str) -> None:
    """Add ``data`` at the end of the regular file ``leaf`` in ``dir_fd`` (made when missing)."""
    writing = _Writing(dir_fd, leaf, path, machine, len(data))
    old = writing.existing()
    if old is None:
        replace_at(dir_fd, leaf, [data], len(data), path, machine)
        return
    if not stat.S_ISREG(old):
        raise writing.error("it is %s" % ("a FIFO" if stat.S_ISFIFO(old) else "not a regular file"))
    try:
        # Without O_NONBLOCK a FIFO put there since the look above would block the open.
        fd = os.open(leaf, os.O_WRONLY | os.O_APPEND | _NONBLOCK | _NOFOLLOW | _CLOEXEC, dir_fd=dir_fd)
    except OSError as exc:
        raise writing.failed(exc) from None
    try:
        try:
            held = os.fstat(fd)
            if not stat.S_ISREG(held.st_mode):
                raise writing.error("it is not a regular file")
            write_all(fd, data)
            if os.fstat(fd).st_size < held.st_size + len(data):
                raise writing.error("the file system holds fewer bytes than were written")
        except OSError as exc:
            raise writing.failed(exc) from None
    finally:
        os.close(fd)
