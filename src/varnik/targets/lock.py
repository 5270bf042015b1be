"""The exclusive lock of a target: one run at a time on one machine.

Two runs on one board would overwrite each other's script, so a run holds
the target's lock from the first write until its command has ended.  The
lock is a kernel lock (``flock``) on a file on the target itself, held by a
process that lives exactly as long as the run does *on the target*: on a
local root the process of the run (and the script, which inherits it), on a
board a holder process that the run's SSH session keeps open (and the
script, which takes the board's script lock as it starts; see
:mod:`varnik.targets.ssh`).  A run whose controller vanished (killed,
suspended, in another PID namespace) keeps the board locked until its
script has ended; a holder whose session died is released by the kernel.
There is no heartbeat, no clock, no host name in the judgement, and no
taking over.

Beside the lock lies a record of who holds it (machine, process, user, since
when, a run id).  It is information only, for the message of a run that
finds the target busy: it is read with a size cap and parsed defensively,
and what it says is shown with control characters escaped.

A target provides the storage (:class:`LockStore`); :class:`TargetLock`
makes the record, serialises the threads of this process and words the
errors.
"""

import abc
import contextlib
import getpass
import logging
import math
import os
import socket
import threading
import time
from dataclasses import asdict, dataclass
from typing import Callable, Iterator, Optional

from varnik.printable import printable
from varnik.targets.errors import RunStoppedError, TargetBusyError

log = logging.getLogger(__name__)

#: The most bytes of a lock's record that are read; a longer record is junk.
RECORD_LIMIT = 4096
#: The most characters of one field of a record that a message shows.
_FIELD_LIMIT = 120
#: Longest time a wait goes without looking whether the lock was stopped.
_STOP_POLL = 0.1
#: Largest pid a record may name (Linux's PID_MAX_LIMIT).
_PID_LIMIT = 1 << 22
#: Latest "since" a record may give (the year 10000, where strftime stops).
_SINCE_LIMIT = 253402300800.0


def _login_name() -> str:
    try:
        return getpass.getuser()
    except Exception:  # no login name in the environment or the user database
        return str(os.getuid()) if hasattr(os, "getuid") else "unknown"


def random_token() -> str:
    """A random (version 4) UUID as 32 hex digits, as ``uuid.uuid4().hex`` gives it, without importing uuid.

    The uuid module loads the system's UUID library as it is imported, which
    costs a one-shot run more than the rest of its lock.
    """
    value = int.from_bytes(os.urandom(16), "big")
    value = (value & ~(0xC000 << 48)) | (0x8000 << 48)  # the variant of RFC 4122
    value = (value & ~(0xF000 << 64)) | (4 << 76)  # version 4
    return "%032x" % value


def escaped(text: str, limit: int = _FIELD_LIMIT) -> str:
    """``text`` safe for a terminal (see :func:`varnik.printable.printable`), cut at ``limit`` characters.

    A longer text gets "..." after its first ``limit`` characters.
    """
    cut = len(text) > limit
    return printable(text[:limit]) + ("..." if cut else "")


@dataclass(frozen=True)
class Holder:
    """Who holds a lock: the record stored beside it."""

    machine: str
    pid: int
    user: str
    #: When the lock was taken (seconds since the epoch, the holder's clock).
    since: float
    #: A random name of this one run, to tell it from later ones.
    token: str

    @classmethod
    def of_this_process(cls) -> "Holder":
        return cls(socket.gethostname(), os.getpid(), _login_name(), time.time(), random_token())

    def to_bytes(self) -> bytes:
        # json is imported when a lock is first taken, not with the target:
        # over SSH that is after the connection is made.
        import json

        return json.dumps(asdict(self), sort_keys=True).encode("utf-8") + b"\n"

    @classmethod
    def from_bytes(cls, data: Optional[bytes]) -> Optional["Holder"]:
        """The holder recorded in ``data``, or None for a record that is missing or cannot be used.

        Whatever a record holds (it lies on a machine that scripts run on),
        this returns: too long, not UTF-8, not JSON, nested too deep, fields
        of the wrong kind or out of range all give None.
        """
        if not data or len(data) > RECORD_LIMIT:
            return None
        import json

        try:
            fields = json.loads(data.decode("utf-8"))
        except (ValueError, RecursionError, MemoryError):
            return None
        if not isinstance(fields, dict):
            return None
        machine, pid, user = fields.get("machine"), fields.get("pid"), fields.get("user")
        since, token = fields.get("since"), fields.get("token")
        texts = (machine, user, token)
        if not all(isinstance(text, str) for text in texts):
            return None
        if type(pid) is not int or not 0 < pid <= _PID_LIMIT:
            return None
        if not isinstance(since, (int, float)) or isinstance(since, bool):
            return None
        if isinstance(since, int) and not 0 <= since < _SINCE_LIMIT:
            return None  # before float(), which would overflow
        when = float(since)
        if not (math.isfinite(when) and 0 <= when < _SINCE_LIMIT):
            return None
        return cls(str(machine), pid, str(user), when, str(token))

    def describe(self) -> str:
        since = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(self.since))
        return "process %d of %s on %s since %s (run %s)" % (
            self.pid, escaped(self.user), escaped(self.machine), since, escaped(self.token, 40))


def describe_record(record: Optional[bytes]) -> str:
    """Who the record ``record`` says holds a lock, for a message; "an unknown holder" for junk."""
    holder = Holder.from_bytes(record)
    return holder.describe() if holder is not None else "an unknown holder"


class WaitWatcher:
    """Told of the waits for a target's lock that a thread makes (see :func:`watching_waits`)."""

    def began(self, target_name: str, record: Optional[bytes]) -> None:
        """The lock of ``target_name`` is held by the holder of ``record``: the wait begins."""

    def ended(self) -> None:
        """The wait that :meth:`began` has ended, with the lock taken or not."""


#: The watcher of each thread's waits.
_watchers = threading.local()


@contextlib.contextmanager
def watching_waits(watcher: WaitWatcher) -> Iterator[None]:
    """Tell ``watcher`` of the waits for a lock held elsewhere that this thread makes in the block.

    A run that has to wait may then say so while it waits (pelm's command
    does, after a second), which a log record at the start cannot.
    """
    previous = getattr(_watchers, "current", None)
    _watchers.current = watcher
    try:
        yield
    finally:
        _watchers.current = previous


class LockBusy(Exception):
    """The lock was not free in time (internal, from a store to :class:`TargetLock`).

    ``record`` is the record found beside the lock (None: none, or not
    readable); ``note`` says more about the wait, e.g. that the script of an
    earlier run still runs.
    """

    def __init__(self, record: Optional[bytes], note: str = "") -> None:
        super().__init__(record, note)
        self.record = record
        self.note = note


class LockStore(abc.ABC):
    """The lock of one target, on the target itself."""

    #: Where the lock lives, for messages (e.g. "/opt/.pelm-lock on board7").
    where: str = "the target"

    @abc.abstractmethod
    def take(self, record: bytes, deadline: Optional[float], check: Callable[[], None],
             waiting: Callable[[Optional[bytes]], None]) -> None:
        """Take the lock and leave ``record`` beside it.

        Waits until ``deadline`` (of :func:`time.monotonic`; None: for ever),
        then raises :class:`LockBusy`.  Calls ``check`` at least every
        :data:`_STOP_POLL` seconds while it waits (it raises to end the
        wait), and ``waiting`` with the record found, once, when it has to
        wait.  Other failures raise TargetError.
        """

    @abc.abstractmethod
    def release(self) -> None:
        """Let go of the lock that :meth:`take` took; never waits for long, never raises for a lost target."""


class TargetLock:
    """A target's lock, held by at most one run.

    Holds by the thread that holds the lock nest: the lock is released when
    the outermost ``with`` ends.  Another thread of this process that wants
    it waits as a run of another process would.
    """

    def __init__(self, store: LockStore, target_name: str) -> None:
        self.store = store
        self.target_name = target_name
        # Who in this process holds the lock (a thread's ident) and how deeply.
        self._state = threading.Condition(threading.Lock())
        self._owner: Optional[int] = None
        self._depth = 0
        self._holder: Optional[Holder] = None
        self._taken = False
        # Set by stop(), which takes no lock, so that a signal handler may call it.
        self._stopped = False

    @property
    def held(self) -> bool:
        """Whether a thread of this process holds the lock on the target."""
        return self._taken

    @property
    def holder(self) -> Optional[Holder]:
        """The record of this process's hold, while it holds the lock."""
        return self._holder

    @property
    def stopped(self) -> bool:
        """Whether :meth:`stop` was called: the target is being stopped."""
        return self._stopped

    def stop(self) -> None:
        """Make every wait for the lock, now and later, end with RunStoppedError (the target is being stopped).

        It takes no lock, so that a signal handler may call it whatever the
        thread it interrupts holds; waits look at it at least every
        :data:`_STOP_POLL` seconds.
        """
        self._stopped = True

    @contextlib.contextmanager
    def hold(self, timeout: Optional[float]) -> Iterator[None]:
        """Hold the lock for the ``with`` block (see :meth:`varnik.targets.base.Target.lock`)."""
        if timeout is not None and not timeout >= 0:
            raise ValueError("a lock timeout cannot be negative: %r" % (timeout,))
        me = threading.get_ident()
        started = time.monotonic()
        with self._state:
            if self._owner == me:
                self._depth += 1
                nested = True
            else:
                nested = False
                self._wait_for_this_process(started, timeout)
                self._owner, self._depth = me, 1
        if nested:
            try:
                yield
            finally:
                with self._state:
                    self._depth -= 1
            return
        try:
            self._acquire(timeout, started)
        except BaseException:
            self._let_go()
            raise
        try:
            yield
        finally:
            try:
                self._release()
            finally:
                self._let_go()

    def _wait_for_this_process(self, started: float, timeout: Optional[float]) -> None:
        """Wait, with the state's lock held, until no other thread of this process holds the lock."""
        while self._owner is not None:
            self._check_stopped()
            remaining = None if timeout is None else started + timeout - time.monotonic()
            if timeout is not None and remaining is not None and remaining <= 0:
                holder = self._holder
                raise TargetBusyError("%s is busy: another thread of this process holds its lock (%s)%s; "
                                      "waited %g s for it" % (self.target_name, self.store.where,
                                                              " as " + holder.describe() if holder else "",
                                                              timeout))
            self._state.wait(_STOP_POLL if remaining is None else min(remaining, _STOP_POLL))

    def _let_go(self) -> None:
        with self._state:
            self._owner, self._depth = None, 0
            self._state.notify_all()

    def _check_stopped(self) -> None:
        if self._stopped:
            raise RunStoppedError("stopped while waiting for the lock of %s" % self.target_name)

    def _acquire(self, timeout: Optional[float], started: float) -> None:
        """Take the lock on the target, waiting until ``timeout`` seconds after ``started`` have passed."""
        self._check_stopped()
        mine = Holder.of_this_process()
        deadline = None if timeout is None else started + timeout

        watcher: Optional[WaitWatcher] = getattr(_watchers, "current", None)
        waited = False

        def waiting(record: Optional[bytes]) -> None:
            nonlocal waited
            log.info("waiting for the lock of %s (%s), held by %s", self.target_name, self.store.where,
                     describe_record(record))
            if watcher is not None:
                watcher.began(self.target_name, record)
                waited = True
        try:
            try:
                self.store.take(mine.to_bytes(), deadline, self._check_stopped, waiting)
            finally:
                if waited and watcher is not None:
                    watcher.ended()
        except LockBusy as busy:
            raise TargetBusyError("%s is busy: its lock (%s) is held by %s%s; waited %g s for it"
                                  % (self.target_name, self.store.where, describe_record(busy.record),
                                     "; " + busy.note if busy.note else "", timeout or 0)) from None
        self._holder, self._taken = mine, True

    def _release(self) -> None:
        self._holder, self._taken = None, False
        try:
            self.store.release()
        except Exception as exc:  # the kernel lets go when the holder's process or session ends
            log.warning("could not release the lock of %s (%s): %s", self.target_name, self.store.where, exc)
