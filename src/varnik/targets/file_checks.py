"""What both targets check when they put a file in place: what may be replaced, who may swap it, why a write failed.

An upload is written under a temporary name in its directory and renamed
over its path, so whatever is at the path (a hard link, a FIFO, a
symbolic link) is replaced rather than written through.  A directory or a
device there is refused: replacing one is never what an upload means.
A directory that another user can write lets that user rename a file of
her own over the upload between its writing and its use; such a directory
is refused as OpenSSH's ``StrictModes`` refuses one, unless it has the
sticky bit (then only the owner of a file may replace it).
"""

import binascii
import os
import posixpath
import re
import stat
from typing import List, Optional

#: A file whose name has more bytes than this cannot be made on Linux.
_NAME_MAX = 255
#: What :func:`temporary_name` makes.
_TEMPORARY = re.compile(r"\..*\.pelm-[0-9a-f]{16}\Z", re.DOTALL)


def temporary_name(name: str) -> str:
    """A fresh hidden name beside ``name`` (a last component) for the file that will replace it."""
    suffix = ".pelm-" + binascii.hexlify(os.urandom(8)).decode("ascii")
    room = _NAME_MAX - len(suffix.encode("ascii")) - 1
    stem = name.encode("utf-8", "surrogateescape")[:room].decode("utf-8", "ignore")
    return "." + stem + suffix


def is_temporary_name(name: str) -> bool:
    """Whether ``name`` is one that :func:`temporary_name` makes."""
    return _TEMPORARY.match(name) is not None


def refused_kind(mode: int) -> Optional[str]:
    """What the file of ``mode`` at an upload's path is when an upload must not replace it, else None."""
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return None


def replacement_mode(old_mode: Optional[int]) -> int:
    """The permissions of a file that replaces one of ``old_mode`` (None: nothing was there).

    The old file's permissions without set-id bits and without write for
    others than the owner, else rw-r--r--.
    """
    if old_mode is not None and stat.S_ISREG(old_mode):
        return stat.S_IMODE(old_mode) & 0o755
    return 0o644


def unsafe_directory(path: str, mode: int, owner: int, uid: int) -> Optional[str]:
    """Why another user could replace a file of user ``uid`` in the directory ``path``, or None.

    As OpenSSH's ``StrictModes``: the directory belongs to root or to
    ``uid``, and neither its group nor others can write it, unless it has
    the sticky bit.
    """
    if owner not in (0, uid):
        return "%s belongs to another user (uid %d)" % (path, owner)
    if mode & 0o022 and not mode & stat.S_ISVTX:
        writers = " and ".join(who for bit, who in ((0o020, "its group"), (0o002, "every user")) if mode & bit)
        return "%s is writable by %s (mode %04o) and has no sticky bit" % (path, writers, stat.S_IMODE(mode))
    return None


def directories_up(directory: str) -> List[str]:
    """``directory`` (absolute, normalised) and each directory above it, up to /."""
    found = [directory]
    while found[-1] != "/":
        found.append(posixpath.dirname(found[-1]) or "/")
    return found


def size_text(size: int) -> str:
    """A number of bytes for a message: "0 bytes", "4.1 kB", "230 kB", "3.4 MB"."""
    if size < 1000:
        return "%d byte%s" % (size, "" if size == 1 else "s")
    units = ("kB", "MB", "GB", "TB")
    value = size / 1000.0
    index = 0
    while value >= 1000 and index < len(units) - 1:
        value /= 1000
        index += 1
    return ("%.1f %s" % (value, units[index])) if value < 10 else ("%d %s" % (round(value), units[index]))


def space_reason(where: str, free_bytes: int, free_inodes: Optional[int], needed: int) -> Optional[str]:
    """"/opt on board7 has 0 bytes free" when that file system has too little room for ``needed`` bytes, else None.

    ``where`` names the directory and the machine; ``free_inodes`` is None
    where the file system does not count them (it reports 0 files).
    """
    if free_inodes == 0:
        return "%s has no free inodes (no file can be made there)" % where
    if free_bytes < max(needed, 1):
        return "%s has %s free%s" % (where, size_text(free_bytes),
                                     ", the file needs %s" % size_text(needed) if needed else "")
    return None
