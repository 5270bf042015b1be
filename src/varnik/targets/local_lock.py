"""The lock of a local target: ``flock`` on a file in its root, held by the run and the programs it starts."""

import errno
import os
import stat
import time
from typing import Callable, Optional, Tuple

from varnik.targets import local_files
from varnik.targets.errors import TargetError, error_text
from varnik.targets.local_files import _CLOEXEC, _NOFOLLOW, _NONBLOCK
from varnik.targets.lock import RECORD_LIMIT, LockBusy, LockStore

#: The lock file of a local target, in its root.
LOCK_NAME = ".pelm.lock"
#: Longest pause between two tries of a run that waits for the lock.
_LOCK_POLL = 0.05


class _LockFile(LockStore):
    """The lock of a local target: ``flock`` on the file :data:`LOCK_NAME` in its root.

    The run holds it through a descriptor of its own, which the programs it
    runs inherit (see :meth:`inherited`): the lock stays taken while any of
    them is alive, and the kernel lets go when the last one has ended,
    however it ended.  The record of the holder is written into the lock
    file itself, in place: a reader that catches it half written finds an
    unknown holder, nothing worse.  The file stays when the lock is
    released (removing it would split the lock between the old file, still
    held by a program the run left behind, and a new one).
    """

    def __init__(self, root: str) -> None:
        self.path = os.path.join(root, LOCK_NAME)
        self.where = self.path
        self._fd: Optional[int] = None

    def take(self, record: bytes, deadline: Optional[float], check: Callable[[], None],
             waiting: Callable[[Optional[bytes]], None]) -> None:
        fd = self._open()
        try:
            pause, said = 0.002, False
            while not self._try_lock(fd):
                check()
                found = _read_record(self.path)
                if not said:
                    waiting(found)
                    said = True
                now = time.monotonic()
                if deadline is not None and now >= deadline:
                    raise LockBusy(found)
                wait = pause if deadline is None else min(pause, deadline - now)
                time.sleep(max(0.0, min(wait, _LOCK_POLL)))
                pause = min(pause * 2, _LOCK_POLL)
            os.lseek(fd, 0, os.SEEK_SET)
            local_files.write_all(fd, record)
            os.ftruncate(fd, len(record))
        except OSError as exc:
            os.close(fd)
            raise TargetError("taking the lock %s failed: %s" % (self.path, error_text(exc))) from exc
        except BaseException:
            os.close(fd)
            raise
        self._fd = fd

    def release(self) -> None:
        fd, self._fd = self._fd, None
        if fd is None:
            return
        try:
            os.ftruncate(fd, 0)  # the record goes; the lock stays while a program of the run holds it
        finally:
            os.close(fd)

    def inherited(self) -> Tuple[int, ...]:
        """The descriptors that a program of the run inherits, to hold the lock while it runs."""
        return () if self._fd is None else (self._fd,)

    def _open(self) -> int:
        """The lock file, opened for reading and writing; anything but a regular file is an error."""
        try:
            fd = os.open(self.path, os.O_RDWR | os.O_CREAT | _NOFOLLOW | _CLOEXEC | _NONBLOCK, 0o644)
        except OSError as exc:
            raise TargetError("cannot open the lock %s: %s" % (self.path, error_text(exc))) from exc
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            os.close(fd)
            raise TargetError("the lock %s is not a regular file: remove it" % self.path)
        return fd

    @staticmethod
    def _try_lock(fd: int) -> bool:
        import fcntl  # POSIX only, as the local target is; imported here, so that importing this module is not

        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as exc:
            if exc.errno in (errno.EWOULDBLOCK, errno.EAGAIN, errno.EACCES):
                return False
            raise
        return True


def _read_record(path: str) -> Optional[bytes]:
    """At most RECORD_LIMIT + 1 bytes of the record at ``path``; None if it is missing or no regular file."""
    try:
        fd = os.open(path, os.O_RDONLY | _NOFOLLOW | _CLOEXEC | _NONBLOCK)
    except OSError:
        return None
    try:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            return None
        return os.read(fd, RECORD_LIMIT + 1)
    except OSError:
        return None
    finally:
        os.close(fd)

