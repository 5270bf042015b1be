"""Ways to be given a password: a file of one's own, a prompt on the terminal, an environment variable.

A file is read only when nobody else can read it or put it there: it must be
ours and grant nothing to group or others (mode 0600 or stricter), as
OpenSSH demands of a private key.  The prompt reads from the terminal
itself, without echo, and refuses to run without one.

An environment variable is the weak way: on Linux any process of the same
user may read another's initial environment from ``/proc/PID/environ``
(a local target's script among them), and removing the variable from
``os.environ`` does not change that block.  :func:`take_from_environment`
therefore overwrites the value in place, in the block and wherever the C
library's ``environ`` points, before it removes the variable.
"""

import os
import stat
import sys
from typing import List, Tuple

from varnik.exit_status import ExitStatus
from varnik.targets.errors import TargetError
from varnik.targets.options import Secret

__all__ = ["read_password_file", "ask_password", "take_from_environment"]


def _secret(text: str) -> Secret:
    return Secret(text)


def read_password_file(path: str) -> "Secret":
    """The first line of the file at ``path`` (without its line end), if the file is ours alone.

    Refused with 64 when another user owns it or it grants group or others
    any access, with 66 when it cannot be read.
    """
    path = os.path.expanduser(str(path))
    try:
        fd = os.open(path, os.O_RDONLY | getattr(os, "O_NOCTTY", 0))
    except OSError as exc:
        raise TargetError("cannot read the password file %s: %s" % (path, exc.strerror or exc),
                          ExitStatus.EX_NOINPUT) from None
    with os.fdopen(fd, "rb") as source:
        # What was opened is checked, not the name: it cannot be swapped in between.
        info = os.fstat(source.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise TargetError("password file %s is not a regular file" % path, ExitStatus.EX_NOINPUT)
        if hasattr(os, "geteuid") and info.st_uid != os.geteuid():
            raise TargetError("password file %s belongs to another user (uid %d); it must be yours: "
                              "chown it, or write your own" % (path, info.st_uid), ExitStatus.EX_USAGE)
        if os.name == "posix" and info.st_mode & 0o077:
            raise TargetError("password file %s is readable or writable by others (mode %04o); it must be "
                              "0600 or stricter: chmod 600 %s" % (path, stat.S_IMODE(info.st_mode), path),
                              ExitStatus.EX_USAGE)
        data = source.readline()
    text = data.decode("utf-8", "surrogateescape").rstrip("\r\n")
    if not text:
        raise TargetError("password file %s holds no password on its first line" % path, ExitStatus.EX_USAGE)
    return _secret(text)


def ask_password(prompt: str) -> "Secret":
    """Ask for a password on the terminal, without echo; refused (64) where there is no terminal."""
    import getpass
    import warnings

    if os.name == "posix":
        try:
            os.close(os.open("/dev/tty", os.O_RDWR | os.O_NOCTTY))
        except OSError:
            raise TargetError("no terminal to ask for the password on; give it with --password-file FILE",
                              ExitStatus.EX_USAGE) from None
    with warnings.catch_warnings():
        # getpass falls back to reading standard input with echo: never here.
        warnings.simplefilter("error", getpass.GetPassWarning)
        try:
            text = getpass.getpass(prompt)
        except getpass.GetPassWarning:
            raise TargetError("cannot turn off echo on the terminal to ask for the password; give it with "
                              "--password-file FILE", ExitStatus.EX_USAGE) from None
        except EOFError:
            raise TargetError("no password was typed (end of input)", ExitStatus.EX_USAGE) from None
    return _secret(text)


def take_from_environment(name: str) -> "Secret":
    """The value of the environment variable ``name``, which is then cleared and removed (KeyError if unset).

    The bytes of the value are overwritten with NULs wherever this process
    holds them for others to read: in its initial environment block (what
    ``/proc/self/environ`` shows) and in the strings that the C library's
    ``environ`` points to.  Then the variable is removed, so that no child
    process inherits it.
    """
    secret = _secret(os.environ[name])
    if sys.platform.startswith("linux"):
        _clear_c_environment(name)
        _clear_initial_block(name)
    os.environ.pop(name, None)
    return secret


def _clear_c_environment(name: str) -> None:
    """Overwrite the value of ``name`` in every string that libc's ``environ`` lists."""
    import ctypes

    prefix = name.encode("utf-8", "surrogateescape") + b"="
    try:
        environ = ctypes.POINTER(ctypes.c_void_p).in_dll(ctypes.CDLL(None), "environ")
    except (OSError, ValueError):
        return  # no C library environ to reach: the block below is still cleared
    index = 0
    while environ[index]:
        address = environ[index]
        entry = ctypes.string_at(address)
        if entry.startswith(prefix) and len(entry) > len(prefix):
            ctypes.memset(address + len(prefix), 0, len(entry) - len(prefix))
        index += 1


def _block_bounds() -> Tuple[int, int]:
    """Where this process's initial environment lies in its memory (``env_start``, ``env_end`` of proc(5))."""
    with open("/proc/self/stat", "rb") as status:
        fields: List[bytes] = status.read().rpartition(b")")[2].split()
    # Fields 50 and 51 of the line; those after the command name start at 3.
    return int(fields[50 - 3]), int(fields[51 - 3])


def _clear_initial_block(name: str) -> None:
    """Overwrite the value of ``name`` in the initial environment block, through ``/proc/self/mem``.

    libc's strings are that block's as long as nothing set the variable
    again; when something did, the old value is still in the block, which
    is what ``/proc/PID/environ`` shows.
    """
    prefix = name.encode("utf-8", "surrogateescape") + b"="
    try:
        start, end = _block_bounds()
        with open("/proc/self/mem", "r+b", buffering=0) as memory:
            memory.seek(start)
            block = memory.read(end - start)
            offset = 0
            for entry in block.split(b"\0"):
                if entry.startswith(prefix) and len(entry) > len(prefix):
                    memory.seek(start + offset + len(prefix))
                    memory.write(b"\0" * (len(entry) - len(prefix)))
                offset += len(entry) + 1
    except (OSError, ValueError, IndexError):
        pass  # no such file (a kernel without it, a sandbox): libc's strings were cleared above
