"""Target paths below a local target's root: walked one directory at a time, never followed out of the root."""

import errno
import functools
import os
import posixpath
import stat
from typing import Callable, Iterable, List, Optional, Tuple

from varnik.exit_status import ExitStatus
from varnik.targets import fetch, file_checks, local_files
from varnik.targets.errors import PathEscapeError, TargetError
from varnik.targets.local_files import _CLOEXEC, _NOFOLLOW

_DIRECTORY = getattr(os, "O_DIRECTORY", 0)
#: How a directory on the way of a target path is opened.
_DIR_FLAGS = os.O_RDONLY | _DIRECTORY | _NOFOLLOW | _CLOEXEC
#: Symbolic links one target path may go through, as the kernel's own limit.
_MAX_LINKS = 40


class RootPaths:
    """The walk of target paths below ``root``, for :class:`~varnik.targets.local.LocalTarget`."""

    #: The root directory on this machine, absolute, its links resolved.
    root: str
    #: The target's name, for messages.
    name: str

    def _inside_root(self, path: str) -> bool:
        root = os.path.normcase(self.root)
        try:
            return os.path.commonpath([root, os.path.normcase(path)]) == root
        except ValueError:  # another drive on Windows
            return False

    def _escape(self, path: str) -> PathEscapeError:
        return PathEscapeError("target path %r leads outside the local target's root %s" % (path, self.root))

    def _walk(self, path: str, follow_leaf: bool, create: bool, whole: bool = False) -> Tuple[int, str, str]:
        """Open the directory that holds the last component of the target path ``path``.

        Returns the directory's descriptor (the caller closes it), the last
        component ("" when ``path`` names a directory itself) and the
        directory's path on this machine.  Every directory is opened below
        the one before it without following links; a symbolic link on the
        way (and, with ``follow_leaf``, as the last component) is read and
        followed by the same walk, and refused when it leads outside the
        root.  With ``create`` missing directories are made; with ``whole``
        every component is a directory, and the last one is opened too.
        """
        if not isinstance(path, str):
            raise TypeError("a target path must be a str, not %s" % type(path).__name__)
        if "\0" in path:
            raise PathEscapeError("target path %r contains a NUL character" % path)
        stack: List[Tuple[int, str]] = [(os.open(self.root, _DIR_FLAGS), self.root)]
        todo = [part for part in path.split("/") if part not in ("", ".")]
        todo.reverse()  # a stack of what is left, the next component last
        links = 0
        try:
            while todo:
                part = todo.pop()
                if part == "..":
                    if len(stack) == 1:
                        raise self._escape(path)
                    os.close(stack.pop()[0])
                    continue
                fd, here = stack[-1]
                if not todo and not whole:  # the last component
                    target = self._link_target(fd, part) if follow_leaf else None
                    if target is None:
                        stack.pop()
                        for other, _ in stack:
                            os.close(other)
                        return fd, part, here
                else:
                    try:
                        stack.append((os.open(part, _DIR_FLAGS, dir_fd=fd), os.path.join(here, part)))
                        continue
                    except FileNotFoundError:
                        if not create:
                            raise
                        try:
                            os.mkdir(part, 0o777, dir_fd=fd)
                        except FileExistsError:
                            pass
                        todo.append(part)  # open what is there now, by the same rules
                        continue
                    except OSError as exc:
                        if exc.errno not in (errno.ELOOP, errno.ENOTDIR):
                            raise
                        target = self._link_target(fd, part)
                        if target is None:
                            raise NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR),
                                                     os.path.join(here, part)) from None
                links += 1
                if links > _MAX_LINKS:
                    raise OSError(errno.ELOOP, os.strerror(errno.ELOOP), path)
                if target.startswith("/"):
                    if not self._inside_root(target):
                        raise self._escape(path)
                    while len(stack) > 1:
                        os.close(stack.pop()[0])
                    target = os.path.relpath(target, self.root)
                parts = [p for p in target.split("/") if p not in ("", ".")]
                todo.extend(reversed(parts))
            # The path names a directory (the root, or one ending in "..").
            fd, here = stack.pop()
            for other, _ in stack:
                os.close(other)
            return fd, "", here
        except BaseException:
            for other, _ in stack:
                os.close(other)
            raise

    @staticmethod
    def _link_target(dir_fd: int, name: str) -> Optional[str]:
        """What the symbolic link ``name`` in ``dir_fd`` points to, or None when it is no link."""
        try:
            return os.readlink(name, dir_fd=dir_fd)
        except OSError as exc:
            if exc.errno in (errno.EINVAL, errno.ENOENT):
                return None
            raise

    def host_path(self, path: str) -> str:
        """The path on this machine of the target path ``path``.

        Raises PathEscapeError when the path, its symbolic links followed,
        lies outside the root.  A symbolic link as the last component is
        kept (so that deleting it deletes the link), but where it points
        must lie below the root too.  Directories that do not exist yet
        count as plain directories.  The answer is only a name: what a
        target operation itself opens it opens by the walk (see
        :meth:`_walk`), so that a link put in place afterwards is not
        followed out of the root.
        """
        parts = [part for part in path.split("/") if part not in ("", ".")] if isinstance(path, str) else []
        try:
            fd, leaf, here = self._walk(path, follow_leaf=False, create=False)
        except FileNotFoundError:
            # Walk as far as the directories exist, then go on by name.
            return self._host_path_by_name(path, parts)
        try:
            if leaf:
                self._check_leaf_link(path, fd, leaf, here)
        finally:
            os.close(fd)
        return os.path.join(here, leaf) if leaf else here

    def _host_path_by_name(self, path: str, parts: List[str]) -> str:
        for cut in range(len(parts) - 1, -1, -1):
            try:
                fd, _, here = self._walk("/".join(parts[:cut]), follow_leaf=True, create=False, whole=True)
            except FileNotFoundError:
                continue
            os.close(fd)
            name = posixpath.normpath(posixpath.join(here, *parts[cut:]))
            if not self._inside_root(name):
                raise self._escape(path)
            return name
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), self.root)

    def _check_leaf_link(self, path: str, dir_fd: int, leaf: str, here: str) -> None:
        """Refuse a symbolic link ``leaf`` that points outside the root."""
        target = self._link_target(dir_fd, leaf)
        if target is not None and not self._inside_root(os.path.normpath(os.path.join(here, target))):
            raise self._escape(path)

    def _in_place(self, path: str, chunks: Iterable[bytes], size: int, append: bool = False) -> None:
        """Put ``chunks`` at target path ``path`` by the walk, its missing directories made (see local_files).

        The file is written beside the path and renamed over it; with
        ``append`` the bytes are added to the regular file that is there.
        """
        fd, leaf, _ = self._walk(path, follow_leaf=True, create=True)
        try:
            if not leaf:
                raise TargetError("cannot write %s on %s: it is a directory" % (path, self.name))
            if append:
                local_files.append_at(fd, leaf, b"".join(chunks), path, self.name)
            else:
                local_files.replace_at(fd, leaf, chunks, size, path, self.name)
        finally:
            os.close(fd)

    def room_below(self, directory: str, size: int) -> Optional[int]:
        """:meth:`varnik.targets.base.Target.check_room` below the root: a probe file made and removed by the walk."""
        parts = [part for part in directory.split("/") if part not in ("", ".")]
        while True:
            try:
                fd, _, here = self._walk("/".join(parts), follow_leaf=True, create=False, whole=True)
                break
            except FileNotFoundError:
                if not parts:
                    raise
                parts.pop()  # made by the write: its nearest parent is what must take it
            except NotADirectoryError:
                raise TargetError("cannot write in %s on %s: %s is not a directory" % (directory, self.name,
                                                                                       "/" + "/".join(parts)),
                                  ExitStatus.EX_CANTCREAT) from None
        where = "%s on %s" % (directory, self.name)
        try:
            probe = file_checks.temporary_name("pelm-check")
            try:
                os.close(os.open(probe, os.O_WRONLY | os.O_CREAT | os.O_EXCL | _NOFOLLOW | _CLOEXEC, 0o600,
                                 dir_fd=fd))
                os.unlink(probe, dir_fd=fd)
            except OSError as exc:
                raise TargetError("cannot write in %s: %s" % (where, exc.strerror or exc),
                                  ExitStatus.EX_CANTCREAT) from None
            space = os.fstatvfs(fd)
        finally:
            os.close(fd)
        free = space.f_bavail * space.f_frsize
        reason = file_checks.space_reason(where, free, space.f_favail if space.f_files else None, size)
        if reason is not None:
            raise TargetError(reason, ExitStatus.EX_CANTCREAT)
        return free

    def _directory(self, path: str) -> str:
        """The path on this machine of the existing directory at target path ``path``."""
        try:
            fd, leaf, here = self._walk(path, follow_leaf=True, create=False)
        except FileNotFoundError:
            raise TargetError("the working directory %s does not exist on %s" % (path, self.name)) from None
        try:
            if not leaf:
                return here
            try:
                os.close(os.open(leaf, _DIR_FLAGS, dir_fd=fd))
            except FileNotFoundError:
                raise TargetError("the working directory %s does not exist on %s" % (path, self.name)) from None
            except NotADirectoryError:
                raise TargetError("the working directory %s on %s is not a directory" % (path, self.name)) from None
            except PermissionError:
                pass  # not readable, which a working directory need not be: entering it is what counts
            if not os.access(leaf, os.X_OK, dir_fd=fd):
                raise self._cannot_enter(path)
            return os.path.join(here, leaf)
        finally:
            os.close(fd)

    def _cannot_enter(self, path: str) -> TargetError:
        return TargetError("the working directory %s on %s cannot be entered (no search permission)"
                           % (path, self.name))


class RootSource(fetch.TreeSource):
    """The files below a local target's root as :func:`varnik.targets.fetch.fetch` reads them, by the walk."""

    def __init__(self, paths: RootPaths, stopped: Callable[[], bool] = lambda: False) -> None:
        self.paths = paths
        self.machine = paths.name
        self._stopped = stopped

    def stopped(self) -> bool:
        return self._stopped()

    def mode(self, path: str, follow: bool) -> Optional[int]:
        try:
            fd, leaf, _ = self.paths._walk(path, follow_leaf=follow, create=False)
        except (FileNotFoundError, NotADirectoryError):
            return None
        except OSError as exc:
            raise TargetError("cannot look at %s on %s: %s" % (path, self.machine, exc.strerror or exc)) from None
        try:
            return os.stat(leaf, dir_fd=fd, follow_symlinks=False).st_mode if leaf else os.fstat(fd).st_mode
        except FileNotFoundError:
            return None
        finally:
            os.close(fd)

    def entries(self, path: str) -> List[Tuple[str, int]]:
        try:
            fd, _, _ = self.paths._walk(path, follow_leaf=True, create=False, whole=True)
        except OSError as exc:
            raise fetch.ItemFailed("cannot list %s on %s: %s" % (path, self.machine, exc.strerror or exc)) from None
        try:
            found = []
            for name in os.listdir(fd):
                try:
                    found.append((name, os.stat(name, dir_fd=fd, follow_symlinks=False).st_mode))
                except FileNotFoundError:
                    continue  # gone since the listing
            return found
        except OSError as exc:
            raise fetch.ItemFailed("cannot list %s on %s: %s" % (path, self.machine, exc.strerror or exc)) from None
        finally:
            os.close(fd)

    def copy_file(self, path: str, dir_fd: int, leaf: str, local_path: str) -> int:
        try:
            parent, name, _ = self.paths._walk(path, follow_leaf=True, create=False)
            try:
                # O_NONBLOCK: a FIFO put there since it was looked at fails here instead of blocking.
                fd = os.open(name, os.O_RDONLY | _NOFOLLOW | _CLOEXEC | getattr(os, "O_NONBLOCK", 0),
                             dir_fd=parent)
            finally:
                os.close(parent)
        except OSError as exc:
            raise fetch.ItemFailed("cannot read %s on %s: %s" % (path, self.machine, exc.strerror or exc)) from None
        with os.fdopen(fd, "rb") as source:
            held = os.fstat(fd)
            if not stat.S_ISREG(held.st_mode):
                raise fetch.ItemFailed("%s on %s is not a regular file" % (path, self.machine))
            return fetch.replace_from(dir_fd, leaf, iter(functools.partial(source.read, 1 << 20), b""),
                                      held.st_size, local_path, lambda: self.check_stopped(path))
