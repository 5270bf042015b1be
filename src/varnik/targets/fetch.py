"""Files and directories copied from a target to this machine: names from the target checked, each file put whole.

:func:`fetch` copies what a target path names, a regular file or a
directory with everything below it, into a path of this machine, as
``cp -r`` would: into an existing directory under its own name, else to
that path.  Below the directory only regular files and directories are
copied; a symbolic link on the target is never followed (it could lead
out of the tree, or round in a loop), and what is neither file nor
directory (a FIFO, a device, a socket) is left out with a record that
says so.  A name that the target lists is used only when it is one
component (not empty, ``.`` or ``..``, no ``/`` and no NUL): a hostile
server cannot make a copy land outside the destination.

Every file is written by :func:`varnik.targets.local_files.replace_at`
beside its path and renamed over it, in directories opened without
following links: a link or a FIFO that someone put at a destination
path here is replaced, never written through or blocked on.

A copy looks at :meth:`TreeSource.stopped` before each file and each
chunk: a target that was stopped (an interrupt, SIGTERM) ends the copy
with RunStoppedError, the file being written removed, however large
the file or the tree.
"""

import abc
import errno
import os
import posixpath
import stat
from dataclasses import dataclass
from typing import Callable, Dict, Iterable, Iterator, List, Optional, Tuple, Union

from varnik.exit_status import ExitStatus
from varnik.targets import local_files
from varnik.targets.errors import RunStoppedError, TargetError
from varnik.targets.local_files import _CLOEXEC, _NOFOLLOW

_DIRECTORY = getattr(os, "O_DIRECTORY", 0)
#: What a machine is called in the messages of the files written here.
HERE = "this machine"


class ItemFailed(TargetError):
    """One file or directory of a tree cannot be copied, read there or written here; the copy goes on without it."""


@dataclass(frozen=True)
class Fetched:
    """One item of a copy from a target (see :func:`fetch`).

    ``path`` is the target path, ``local_path`` the path here; ``kind`` is
    "file" or "directory" for what was copied (``size``: the file's
    bytes), "skipped" for what is not copied by design (a symbolic link, a
    FIFO, a name that is not one component), "failed" for a file or
    directory that could not be copied, with ``reason`` saying why.
    """

    path: str
    local_path: str
    kind: str
    size: int = 0
    reason: Optional[str] = None

    def as_record(self) -> Dict[str, Union[str, int, None]]:
        """The item as a JSON record: remote, local, kind, size, error."""
        return {"remote": self.path, "local": self.local_path, "kind": self.kind, "size": self.size,
                "error": self.reason}


class TreeSource(abc.ABC):
    """What :func:`fetch` needs of a target: looks at its paths, lists directories, copies one file."""

    #: The target's name, for messages.
    machine: str

    def stopped(self) -> bool:
        """Whether the target was stopped (see :meth:`varnik.targets.base.Target.stop`): the copy ends then."""
        return False

    def check_stopped(self, path: str) -> None:
        """Raise RunStoppedError when the target was stopped while ``path`` was being copied."""
        if self.stopped():
            raise RunStoppedError("copying %s from %s was stopped" % (path, self.machine))

    @abc.abstractmethod
    def mode(self, path: str, follow: bool) -> Optional[int]:
        """The mode of what is at ``path`` (a link followed when ``follow``), None when nothing is."""

    @abc.abstractmethod
    def entries(self, path: str) -> List[Tuple[str, int]]:
        """The names in directory ``path`` (without ``.`` and ``..``), each with its mode, links not followed.

        :class:`ItemFailed` when the directory cannot be listed.
        """

    @abc.abstractmethod
    def copy_file(self, path: str, dir_fd: int, leaf: str, local_path: str) -> int:
        """Copy the regular file ``path`` to ``leaf`` in ``dir_fd`` (see :func:`local_files.replace_at`); its size.

        :class:`ItemFailed` when the file cannot be opened, or what it
        opened is not a regular file; any other error ends the copy.
        """


def one_component(name: str) -> bool:
    """Whether ``name``, as a target listed it, names one entry of its directory and nothing else."""
    return bool(name) and name not in (".", "..") and "/" not in name and "\0" not in name


def _open_directory(parent: int, name: str, shown: str) -> int:
    """Directory ``name`` in ``parent``, made when missing, opened without following a link."""
    try:
        os.mkdir(name, 0o777, dir_fd=parent)
    except FileExistsError:
        pass
    except OSError as exc:
        raise ItemFailed("cannot make %s on %s: %s" % (shown, HERE, exc.strerror or exc)) from None
    try:
        return os.open(name, os.O_RDONLY | _DIRECTORY | _NOFOLLOW | _CLOEXEC, dir_fd=parent)
    except OSError as exc:
        why = "it is not a directory" if exc.errno in (errno.ENOTDIR, errno.ELOOP) else exc.strerror or str(exc)
        raise ItemFailed("cannot copy into %s on %s: %s" % (shown, HERE, why)) from None


def _destination(path: str, local_path: str) -> Tuple[str, str]:
    """The directory here and the name in it that the copy of target path ``path`` goes to."""
    if os.path.isdir(local_path):
        name = posixpath.basename(posixpath.normpath(path))
        if not one_component(name) or name == "/":
            raise TargetError("target path %r names no file or directory of its own: give the copy a name "
                              "(LOCAL that is not a directory)" % (path,), ExitStatus.EX_USAGE)
        return local_path, name
    directory, name = os.path.split(os.path.normpath(local_path))
    return directory or os.curdir, name


def fetch(source: TreeSource, path: str, local_path: str) -> List[Fetched]:
    """Copy the file or directory at target path ``path`` of ``source`` to ``local_path`` here.

    ``local_path`` that is an existing directory receives the copy under
    the last component of ``path``; otherwise it is the copy's own path
    (its missing directories made).  Returns an item per file and
    directory met, in the order copied.  Nothing at ``path`` raises
    TargetError with status 66 (EX_NOINPUT); a file of a directory that
    cannot be copied is an item of kind "failed", and the copy goes on.
    """
    if not isinstance(path, str) or not path or "\0" in path:
        raise ValueError("a target path is a non-empty str without NUL, not %r" % (path,))
    mode = source.mode(path, follow=True)  # the path that was named is followed; nothing below it is
    if mode is None:
        raise TargetError("%s does not exist on %s" % (path, source.machine), ExitStatus.EX_NOINPUT)
    if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
        raise TargetError("%s on %s is not a regular file or a directory" % (path, source.machine))
    directory, name = _destination(path, local_path)
    try:
        os.makedirs(directory, exist_ok=True)
        parent = os.open(directory, os.O_RDONLY | _DIRECTORY | _CLOEXEC)  # the caller's own choice: followed
    except OSError as exc:
        raise TargetError("cannot copy into %s on %s: %s" % (directory, HERE, exc.strerror or exc)) from None
    shown = os.path.join(directory, name)
    try:
        source.check_stopped(path)
        if stat.S_ISREG(mode):
            return [Fetched(path, shown, "file", source.copy_file(path, parent, name, shown))]
        return _fetch_tree(source, path, parent, name, shown)
    finally:
        os.close(parent)


def _fetch_tree(source: TreeSource, path: str, parent: int, name: str, shown: str) -> List[Fetched]:
    """Copy directory ``path`` to ``name`` in ``parent``, one directory after the other (no recursion)."""
    items: List[Fetched] = []
    todo = [(path, _open_directory(parent, name, shown), shown)]
    try:
        while todo:
            here, fd, local_here = todo.pop()
            try:
                items.append(Fetched(here, local_here, "directory"))
                for entry, entry_mode in sorted(source.entries(here)):
                    remote = posixpath.join(here, entry)
                    source.check_stopped(remote)
                    if not one_component(entry):
                        items.append(Fetched(remote, local_here, "skipped", reason="the target listed the name "
                                             "%r, which is not one file name" % (entry,)))
                        continue
                    local = os.path.join(local_here, entry)
                    if stat.S_ISDIR(entry_mode):
                        try:
                            todo.append((remote, _open_directory(fd, entry, local), local))
                        except ItemFailed as exc:  # a file here in its way
                            items.append(Fetched(remote, local, "failed", reason=exc.message))
                    elif stat.S_ISREG(entry_mode):
                        items.append(_fetch_one(source, remote, fd, entry, local))
                    else:
                        why = "a symbolic link (not followed)" if stat.S_ISLNK(entry_mode) else \
                            "not a regular file or a directory"
                        items.append(Fetched(remote, local, "skipped", reason=why))
            except ItemFailed as exc:
                items.append(Fetched(here, local_here, "failed", reason=exc.message))
            finally:
                os.close(fd)
    except BaseException:
        for _, fd, _ in todo:
            os.close(fd)
        raise
    return items


def _fetch_one(source: TreeSource, path: str, dir_fd: int, leaf: str, local_path: str) -> Fetched:
    try:
        return Fetched(path, local_path, "file", source.copy_file(path, dir_fd, leaf, local_path))
    except ItemFailed as exc:
        return Fetched(path, local_path, "failed", reason=exc.message)


def replace_from(dir_fd: int, leaf: str, reader: Iterable[bytes], size: int, local_path: str,
                 stopped: Callable[[], None] = lambda: None) -> int:
    """Write the chunks of ``reader`` (``size`` bytes expected) to ``leaf`` in ``dir_fd``; the bytes written.

    A source that gave another number of bytes than it said (a file that
    changed while it was copied) is still put in place: it is what the
    target held at the end.  ``stopped()`` is called before each chunk:
    what it raises (RunStoppedError) ends the copy, and nothing is left
    of it here.
    """
    counted = [0]

    def counting() -> Iterator[bytes]:
        for chunk in reader:
            stopped()
            counted[0] += len(chunk)
            yield chunk
    try:
        local_files.replace_at(dir_fd, leaf, counting(), size, local_path, HERE)
    except RunStoppedError:
        raise
    except TargetError as exc:  # what replace_at refuses is the file here (a directory in its way, a full disk)
        raise ItemFailed(exc.message) from None
    return counted[0]
