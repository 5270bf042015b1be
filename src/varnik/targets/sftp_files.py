"""Files written over SFTP with every reply read: replaced by a rename, their size and digest confirmed.

paramiko's pipelined writes file their replies under no file object, so
an error that the server answers to one of them (a full disk) is dropped;
its unpipelined writes wait one round trip per 32 KiB.  Here each request
goes out through paramiko's own request numbering (``_async_request``)
with an object of ours that takes its reply (``_async_response``, which
``_read_response`` calls), at most :data:`WINDOW` at a time: every reply
is read, and the first error stops the upload.  These private parts of
paramiko are named beside its version pin in pyproject.toml.

An upload (:func:`replace_file`) goes to a temporary name in its
directory, opened exclusively (so nothing left at that name is opened),
and is read back to compare its digest before it is renamed over its path
with ``posix-rename@openssh.com``; where the server says no more than
SFTP's generic "Failure" (OpenSSH's does for a full disk), the file
system's free space is asked with ``statvfs@openssh.com`` to say why.

Every error that the server answers is a :class:`Refused` (a
:class:`TargetError`, status 74) that names the path and the machine;
what a lost connection raises passes through unchanged.
"""

import collections
import errno
import hashlib
import posixpath
import shlex
import stat
from typing import Any, Deque, Dict, Iterable, List, Optional, Set, Tuple

from varnik.targets._paramiko import paramiko  # isort: split

from paramiko import sftp as protocol  # after the deferral above
from paramiko.sftp_attr import SFTPAttributes

from varnik.targets import file_checks
from varnik.targets.errors import TargetError

#: Bytes of one write or read request: what every SFTP server takes.
CHUNK = 32 * 1024
#: Requests in flight at most: 2 MiB of writes, far below the channel's window of replies.
WINDOW = 64

#: What the server's status codes mean, where they name a cause (else its text is all there is).
_ERRNO = {protocol.SFTP_NO_SUCH_FILE: errno.ENOENT, protocol.SFTP_PERMISSION_DENIED: errno.EACCES}


class UploadError(TargetError):
    """A file could not be written: ``why`` says why, the message names the path and the machine too."""

    def __init__(self, message: str, why: str) -> None:
        super().__init__(message)
        self.why = why


class Refused(UploadError):
    """The server answered a request with an error; ``errno`` where its code names one (ENOENT, EACCES)."""

    def __init__(self, message: str, why: str, code: int, reason: str) -> None:
        super().__init__(message, why)
        self.code = code
        self.errno = _ERRNO.get(code)
        #: The server's own words ("Failure", "No such file").
        self.reason = reason


class _Answer(Exception):
    """An error status, before it is told which path and which machine it is about (internal)."""

    def __init__(self, code: int, reason: str) -> None:
        super().__init__(reason)
        self.code = code
        self.reason = reason


class _Requests:
    """Our own requests on one SFTP session, and their replies as they come."""

    def __init__(self, sftp: paramiko.SFTPClient) -> None:
        self.sftp = sftp
        self._replies: Dict[int, Tuple[int, paramiko.Message]] = {}
        #: The requests sent whose replies nobody has taken yet.
        self._outstanding: Set[int] = set()

    def _async_response(self, kind: int, message: paramiko.Message, number: int) -> None:
        self._replies[number] = (kind, message)

    def send(self, kind: int, *args: Any) -> int:
        number = int(self.sftp._async_request(self, kind, *args))  # type: ignore[attr-defined]
        self._outstanding.add(number)
        return number

    def wait(self, number: int) -> Tuple[int, paramiko.Message]:
        """The reply to request ``number`` (taken once); an error status raises _Answer."""
        while number not in self._replies:
            self.sftp._read_response()  # type: ignore[attr-defined]
        self._outstanding.discard(number)
        kind, message = self._replies.pop(number)
        if kind == protocol.CMD_STATUS:
            code = message.get_int()
            reason = message.get_text()
            if code != protocol.SFTP_OK:
                raise _Answer(code, reason or "status %d" % code)
        return kind, message

    def call(self, kind: int, *args: Any) -> Tuple[int, paramiko.Message]:
        return self.wait(self.send(kind, *args))

    def lstat(self, path: str) -> Optional[SFTPAttributes]:
        return self.lstat_reply(self.send(protocol.CMD_LSTAT, path))

    def lstat_reply(self, number: int) -> Optional[SFTPAttributes]:
        """The attributes that an LSTAT request answered, None for a missing file."""
        try:
            return self.attributes(self.wait(number))
        except _Answer as answer:
            if answer.code == protocol.SFTP_NO_SUCH_FILE:
                return None
            raise

    def fstat(self, handle: bytes) -> SFTPAttributes:
        return self.attributes(self.call(protocol.CMD_FSTAT, handle))

    def realpath_reply(self, number: int) -> str:
        kind, message = self.wait(number)
        if kind != protocol.CMD_NAME or message.get_int() != 1:
            raise _Answer(protocol.SFTP_BAD_MESSAGE, "unexpected answer to realpath")
        return str(message.get_text())

    def send_open(self, path: str, flags: int, mode: Optional[int] = None) -> int:
        attributes = SFTPAttributes()
        if mode is not None:
            attributes.st_mode = mode
        return self.send(protocol.CMD_OPEN, path, flags, attributes)

    def open_reply(self, number: int) -> bytes:
        kind, message = self.wait(number)
        if kind != protocol.CMD_HANDLE:
            raise _Answer(protocol.SFTP_BAD_MESSAGE, "unexpected answer to open")
        return bytes(message.get_binary())

    def open(self, path: str, flags: int, mode: Optional[int] = None) -> bytes:
        return self.open_reply(self.send_open(path, flags, mode))

    def close(self, handle: bytes) -> None:
        self.call(protocol.CMD_CLOSE, handle)

    def close_quietly(self, handle: bytes) -> None:
        """Close ``handle`` while another error is on its way: whatever goes wrong here would hide that one."""
        try:
            self.close(handle)
        except Exception:  # noqa: BLE001  (a refusal, or the connection that the first error lost)
            pass

    def remove_quietly(self, path: str) -> bool:
        """Remove ``path``; whether it is gone (False: the server refused, or the connection is lost)."""
        try:
            self.call(protocol.CMD_REMOVE, path)
        except _Answer as answer:
            return answer.code == protocol.SFTP_NO_SUCH_FILE
        except Exception:  # noqa: BLE001  (as close_quietly)
            return False
        return True

    def remove_leftovers(self, unfinished: Set[str]) -> None:
        """Remove the files of ``unfinished`` (temporary files of uploads that a lost connection cut off).

        The removals go out together, so they cost one round trip; each one
        that is gone leaves the set.
        """
        sent = [(path, self.send(protocol.CMD_REMOVE, path)) for path in sorted(unfinished)]
        for path, number in sent:
            try:
                self.wait(number)
            except _Answer as answer:
                if answer.code != protocol.SFTP_NO_SUCH_FILE:
                    continue  # refused: it stays named, and is tried again with the next upload
            unfinished.discard(path)

    def write(self, handle: bytes, offset: int, chunks: Iterable[bytes], digest: Any) -> Tuple[int, SFTPAttributes]:
        """Write ``chunks`` from ``offset`` on, each reply read; the bytes written and the file's attributes then.

        The FSTAT goes out behind the last write, so it costs no round trip of its own.
        """
        waiting: Deque[int] = collections.deque()
        written = 0
        last: Optional[int] = None
        try:
            for chunk in chunks:
                for start in range(0, len(chunk), CHUNK):
                    piece = chunk[start:start + CHUNK]
                    if len(waiting) >= WINDOW:
                        self.wait(waiting.popleft())
                    waiting.append(self.send(protocol.CMD_WRITE, handle, protocol.int64(offset + written), piece))
                    written += len(piece)
                    digest.update(piece)
            last = self.send(protocol.CMD_FSTAT, handle)
            while waiting:
                self.wait(waiting.popleft())
        except _Answer:
            self.drain(list(waiting) + [last])
            raise
        return written, self.attributes(self.wait(last))

    def read_digest(self, handle: bytes, size: int, digest: Any) -> int:
        """Feed the first ``size`` bytes of the file to ``digest``; returns how many there were."""
        done = 0
        while done < size:
            waiting: Deque[Tuple[int, int]] = collections.deque()
            offset = done
            try:
                while offset < size or waiting:
                    while offset < size and len(waiting) < WINDOW:
                        length = min(CHUNK, size - offset)
                        waiting.append((self.send(protocol.CMD_READ, handle, protocol.int64(offset), length), length))
                        offset += length
                    number, length = waiting.popleft()
                    kind, message = self.wait(number)
                    data = bytes(message.get_binary()) if kind == protocol.CMD_DATA else b""
                    if not data:
                        return done
                    digest.update(data)
                    done += len(data)
                    if len(data) != length:
                        break  # a short read: what follows is asked again, from here
            except _Answer as answer:
                if answer.code != protocol.SFTP_EOF:
                    raise
                return done
            finally:
                self.drain(number for number, _ in waiting)
        return done

    def drain(self, numbers: Iterable[Optional[int]]) -> None:
        """Take the replies to those of ``numbers`` that are still to come, whatever they say."""
        for number in list(numbers):
            if number is not None and number in self._outstanding:
                try:
                    self.wait(number)
                except _Answer:
                    pass

    def statvfs(self, path: str) -> Optional[Tuple[int, Optional[int]]]:
        """(bytes free for users, inodes free or None) of the file system of ``path``; None if not told."""
        try:
            kind, message = self.call(protocol.CMD_EXTENDED, "statvfs@openssh.com", path)
        except _Answer:
            return None
        if kind != protocol.CMD_EXTENDED_REPLY:
            return None
        fields = [message.get_int64() for _ in range(8)]  # bsize frsize blocks bfree bavail files ffree favail
        files, favail = fields[5], fields[7]
        return fields[1] * fields[4], (favail if files else None)

    def listdir(self, path: str) -> List[Tuple[str, SFTPAttributes]]:
        """The names in the directory ``path`` and their attributes ("." and ".." among them)."""
        handle = self.open_reply(self.send(protocol.CMD_OPENDIR, path))
        found: List[Tuple[str, SFTPAttributes]] = []
        try:
            while True:
                try:
                    kind, message = self.call(protocol.CMD_READDIR, handle)
                except _Answer as answer:
                    if answer.code == protocol.SFTP_EOF:
                        return found
                    raise
                if kind != protocol.CMD_NAME:
                    raise _Answer(protocol.SFTP_BAD_MESSAGE, "unexpected answer to readdir")
                for _ in range(message.get_int()):
                    name = message.get_text()
                    message.get_text()  # the "ls -l" line
                    found.append((name, SFTPAttributes._from_msg(message)))  # type: ignore[attr-defined]
        finally:
            self.close_quietly(handle)

    @staticmethod
    def attributes(reply: Tuple[int, paramiko.Message]) -> SFTPAttributes:
        kind, message = reply
        if kind != protocol.CMD_ATTRS:
            raise _Answer(protocol.SFTP_BAD_MESSAGE, "unexpected answer to stat")
        attributes: SFTPAttributes = SFTPAttributes._from_msg(message)  # type: ignore[attr-defined]
        return attributes


def free_space(sftp: paramiko.SFTPClient, path: str) -> Optional[Tuple[int, Optional[int]]]:
    """(bytes free for users, inodes free or None) of the file system of ``path`` on the board; None if not told."""
    return _Requests(sftp).statvfs(path)


class _Upload:
    """The steps of one upload, and the messages they fail with."""

    def __init__(self, sftp: paramiko.SFTPClient, path: str, machine: str, size: int,
                 login_user: str = "<login user>") -> None:
        self.requests = _Requests(sftp)
        self.login_user = login_user
        self.path = path
        self.machine = machine
        self.size = size
        self.directory = posixpath.dirname(path) or "."
        #: This upload's own temporary file, once it has one.
        self.temporary: Optional[str] = None

    def refused(self, answer: _Answer, doing: str) -> Refused:
        why = answer.reason
        if answer.code == protocol.SFTP_FAILURE:
            space = self.requests.statvfs(self.directory)
            if space is not None:
                where = "%s on %s" % (self.directory, self.machine)
                short = file_checks.space_reason(where, space[0], space[1], self.size)
                if short is not None:
                    why = short + self.leftovers()
        return Refused("cannot %s %s on %s: %s" % (doing, self.path, self.machine, why), why, answer.code,
                       answer.reason)

    def leftovers(self) -> str:
        """For a directory without room: what earlier uploads that were cut off left there, and what to do."""
        try:
            names = self.requests.listdir(self.directory)
        except _Answer:
            return ""
        mine = posixpath.basename(self.temporary or "")
        left = sorted((name, attributes.st_size or 0) for name, attributes in names
                      if file_checks.is_temporary_name(name) and name != mine
                      and stat.S_ISREG(attributes.st_mode or 0))
        if not left:
            return ""
        shown = ", ".join("%s (%s)" % (name, file_checks.size_text(size)) for name, size in left[:3])
        more = " and %d more" % (len(left) - 3) if len(left) > 3 else ""
        paths = " ".join(shlex.quote(posixpath.join(self.directory, name)) for name, _ in left)
        return ("; %s there is held by temporary files that uploads cut off by a lost connection left (%s): "
                "remove them on the board (rm %s)"
                % (file_checks.size_text(sum(size for _, size in left)), shown + more, paths))

    def error(self, why: str) -> UploadError:
        return UploadError("cannot write %s on %s: %s" % (self.path, self.machine, why), why)

    def existing(self, looked: Optional[int] = None) -> Optional[SFTPAttributes]:
        """What is at the path now (None: nothing), or what LSTAT request ``looked`` answered; refused when it
        is no file to replace."""
        try:
            there = self.requests.lstat_reply(looked if looked is not None else
                                              self.requests.send(protocol.CMD_LSTAT, self.path))
        except _Answer as answer:
            raise self.refused(answer, "look up") from None
        kind = file_checks.refused_kind(there.st_mode or 0) if there is not None else None
        if kind is not None:
            raise self.error("it is %s" % kind)
        return there

    def check_directories(self, chain: List[str], found: List[SFTPAttributes], uid: int) -> None:
        """Refuse a directory on the way (``chain``, each ``found`` so) where another user could swap the file."""
        for path, attributes in zip(chain, found):
            why = file_checks.unsafe_directory(path, attributes.st_mode or 0, attributes.st_uid or 0, uid)
            if why is not None:
                why = ("refused: %s, so another user could put a file of hers in its place before it is "
                       "used; on the board, let the login user alone write it (sudo chmod go-w %s, or sudo "
                       "chown %s %s) or set its sticky bit (sudo chmod +t %s); see \"Preparing a board\" in "
                       "pelm's README" % (why, path, self.login_user, path, path))
                raise UploadError("cannot write %s on %s: %s" % (self.path, self.machine, why), why)

    def check_owner(self, uid: Optional[int]) -> None:
        """After a refused rename: say so when the file there is another user's (a sticky directory keeps it)."""
        try:
            there = self.requests.lstat(self.path)
        except _Answer:
            return
        if there is not None and there.st_uid is not None and there.st_uid != uid:
            raise self.error("the file there belongs to another user (uid %d), and the sticky bit of %s keeps "
                             "it from being replaced; remove it on the board (sudo rm %s)"
                             % (there.st_uid, self.directory, self.path))


def replace_file(sftp: paramiko.SFTPClient, path: str, chunks: Iterable[bytes], size: int, machine: str,
                 strict: bool = True, login_user: str = "<login user>",
                 unfinished: Optional[Set[str]] = None) -> None:
    """Put ``chunks`` (``size`` bytes in all) at ``path`` in place of what is there, by a rename.

    ``unfinished`` holds the temporary files of earlier uploads on this
    machine that a lost connection kept from being renamed or removed:
    they are removed first, and this upload's own is added to it until it
    is renamed or removed.

    With ``strict``, a directory on the way that another user could write
    (see :func:`file_checks.unsafe_directory`) is refused before the file
    is renamed into place.  After the rename the file at ``path`` is
    checked to be a file of ours of the size written.  Requests that do
    not wait for each other go out together: five round trips in all.
    """
    upload = _Upload(sftp, path, machine, size, login_user)
    requests = upload.requests
    if unfinished is None:
        unfinished = set()
    elif unfinished:
        requests.remove_leftovers(unfinished)
    looked = requests.send(protocol.CMD_LSTAT, path)
    resolved = requests.send(protocol.CMD_REALPATH, upload.directory) if strict else None
    try:
        old = upload.existing(looked)
        chain = (file_checks.directories_up(posixpath.normpath(requests.realpath_reply(resolved)))
                 if resolved is not None else [])
    except _Answer as answer:
        raise upload.refused(answer, "look up the directory of") from None
    finally:
        requests.drain([looked, resolved])
    temporary = posixpath.join(upload.directory, file_checks.temporary_name(posixpath.basename(path)))
    flags = protocol.SFTP_FLAG_READ | protocol.SFTP_FLAG_WRITE | protocol.SFTP_FLAG_CREATE | protocol.SFTP_FLAG_EXCL
    unfinished.add(temporary)
    upload.temporary = temporary
    opened = requests.send_open(temporary, flags, file_checks.replacement_mode(old.st_mode if old else None))
    statted = [requests.send(protocol.CMD_STAT, directory) for directory in chain]
    try:
        handle = requests.open_reply(opened)
    except _Answer as answer:
        unfinished.discard(temporary)  # the server answered: it made no file
        requests.drain(statted)
        if answer.code == protocol.SFTP_NO_SUCH_FILE:
            raise upload.error("there is no directory %s" % upload.directory) from None
        raise upload.refused(answer, "create a file beside") from None
    renamed = False
    try:
        try:
            found = [requests.attributes(requests.wait(number)) for number in statted]
            statted = []
            sent = hashlib.sha256()
            count, written = requests.write(handle, 0, chunks, sent)
            upload.check_directories(chain, found, written.st_uid or 0)
            if count != size:
                raise upload.error("the file was %s while it was read" % ("cut short" if count < size else "grew"))
            if written.st_size != count:
                raise upload.error("the board holds %s bytes of %d" % (written.st_size, count))
            back = hashlib.sha256()
            if requests.read_digest(handle, count, back) != count or back.digest() != sent.digest():
                raise upload.error("what the board holds differs from what was sent")
            # The content is checked: close, rename and look at the result in one round trip.
            closed = requests.send(protocol.CMD_CLOSE, handle)
            moved = requests.send(protocol.CMD_EXTENDED, "posix-rename@openssh.com", temporary, path)
            placed_at = requests.send(protocol.CMD_LSTAT, path)
            handle = b""
            try:
                requests.wait(closed)
                try:
                    requests.wait(moved)
                    renamed = True
                except _Answer as answer:
                    if answer.code == protocol.SFTP_PERMISSION_DENIED:
                        upload.check_owner(written.st_uid)
                    if answer.code != protocol.SFTP_OP_UNSUPPORTED:
                        raise
                placed = requests.lstat_reply(placed_at)
            finally:
                requests.drain([closed, moved, placed_at])
            if not renamed:
                # A server without the extension: SFTP's own rename does not replace a file.
                if old is not None:
                    requests.remove_quietly(path)
                requests.call(protocol.CMD_RENAME, temporary, path)
                renamed = True
                placed = requests.lstat(path)
        except _Answer as answer:
            raise upload.refused(answer, "write") from None
        if (placed is None or not stat.S_ISREG(placed.st_mode or 0) or placed.st_uid != written.st_uid
                or placed.st_size != count):
            raise upload.error("another file took its place as it was renamed there")
    finally:
        requests.drain(statted)
        if handle:
            requests.close_quietly(handle)
        if renamed or requests.remove_quietly(temporary):
            unfinished.discard(temporary)


def write_file(sftp: paramiko.SFTPClient, path: str, data: bytes, machine: str, append: bool = False) -> None:
    """Write ``data`` into the file at ``path`` itself (truncated first, or at its end with ``append``).

    For files that must keep their place (a lock's record) and for lines
    added to a file that is there.  Only a regular file is opened: SFTP
    cannot open without blocking, and a FIFO would block the open.
    """
    upload = _Upload(sftp, path, machine, len(data))
    requests = upload.requests
    old = upload.existing()
    if old is not None and not stat.S_ISREG(old.st_mode or 0):
        raise upload.error("it is %s" % ("a FIFO" if stat.S_ISFIFO(old.st_mode or 0) else "not a regular file"))
    flags = protocol.SFTP_FLAG_WRITE | protocol.SFTP_FLAG_CREATE
    flags |= protocol.SFTP_FLAG_APPEND if append else protocol.SFTP_FLAG_TRUNC
    try:
        handle = requests.open(path, flags)
    except _Answer as answer:
        raise upload.refused(answer, "open") from None
    try:
        try:
            start = (requests.fstat(handle).st_size or 0) if append else 0
            held = requests.write(handle, start, [data], hashlib.sha256())[1].st_size
            requests.close(handle)
            handle = b""
        except _Answer as answer:
            raise upload.refused(answer, "write") from None
        if held != start + len(data):
            raise upload.error("the board holds %s bytes of %d" % (held, start + len(data)))
    finally:
        if handle:
            requests.close_quietly(handle)
