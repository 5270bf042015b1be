"""The exclusive lock of a target: one write-and-run at a time on one machine.

Two runs on one board would overwrite each other's script, so a run holds
the target's lock from the first write until its command has ended.  The
lock lives on the target itself (a lock file below the local target's root,
a lock directory on a board), which keeps out runs of other processes and
other machines alike.  It holds a record of its holder: machine, process,
user, since when, and a beat that the holder advances every
:data:`REFRESH_INTERVAL` seconds while it holds the lock.

A waiter takes over a lock whose holder is gone: a holder on this machine
whose process has ended, or any holder whose beat has not moved for
:data:`STALE_AFTER` seconds as the waiter counts them (its own clock only,
so clocks that disagree between machines do not matter).  The count goes
on from one try to the next on one :class:`TargetLock`, so tries that do not
wait (a timeout of 0), repeated, take over a stale lock as one long wait
would.  A holder keeps refreshing however long its run takes, so a long run
never loses its lock.

A target provides the storage (:class:`LockStore`); :class:`TargetLock` does
the waiting, refreshing, judging and taking over.
"""

import abc
import contextlib
import getpass
import logging
import os
import socket
import threading
import time
from dataclasses import asdict, dataclass, replace
from typing import Iterator, Optional

from varnik.printable import printable
from varnik.targets.errors import RunStoppedError, TargetBusyError

log = logging.getLogger(__name__)

#: Seconds between two refreshes of a held lock.
REFRESH_INTERVAL = 5.0
#: Seconds without a refresh after which a holder counts as gone.
STALE_AFTER = 3 * REFRESH_INTERVAL
#: Longest pause between two attempts of a waiter.
_MAX_POLL = 1.0
#: Longest time a wait goes without looking whether the lock was stopped.
_STOP_POLL = 0.1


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


@dataclass(frozen=True)
class Holder:
    """Who holds a lock: the record stored in it."""

    machine: str
    pid: int
    user: str
    #: When the lock was taken (seconds since the epoch, the holder's clock).
    since: float
    #: A random name of this one taking, to tell it from later ones.
    token: str
    #: Advanced by every refresh.
    beat: int = 0

    @classmethod
    def of_this_process(cls) -> "Holder":
        return cls(socket.gethostname(), os.getpid(), _login_name(), time.time(), random_token())

    def to_bytes(self) -> bytes:
        # json is imported when a lock is first taken, not with the target:
        # over SSH that is after the connection is made.
        import json

        return json.dumps(asdict(self), sort_keys=True).encode("utf-8") + b"\n"

    @classmethod
    def from_bytes(cls, data: bytes) -> Optional["Holder"]:
        """The holder recorded in ``data``, or None for a record that cannot be read."""
        import json

        try:
            fields = json.loads(data.decode("utf-8"))
            return cls(str(fields["machine"]), int(fields["pid"]), str(fields["user"]),
                       float(fields["since"]), str(fields["token"]), int(fields.get("beat", 0)))
        except (ValueError, KeyError, TypeError, AttributeError):
            return None

    def describe(self) -> str:
        since = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(self.since))
        # The record comes from the target, written by whoever could write there.
        return printable("process %d of %s on %s since %s" % (self.pid, self.user, self.machine, since))

    def ended_here(self) -> bool:
        """Whether the holder ran on this machine and its process has ended."""
        if self.machine != socket.gethostname() or os.name != "posix":
            return False
        if self.pid == os.getpid():
            return False
        try:
            os.kill(self.pid, 0)
        except ProcessLookupError:
            return True
        except OSError:  # someone else's process: it exists
            return False
        return False


class LockStore(abc.ABC):
    """The storage of one target's lock, on the target itself."""

    #: Where the lock lives, for messages (e.g. "/opt/.pelm.lock on board7").
    where: str = "the target"

    @abc.abstractmethod
    def create(self, record: bytes) -> bool:
        """Make the lock, holding ``record``, in one atomic step; False when a lock exists."""

    @abc.abstractmethod
    def read(self) -> Optional[bytes]:
        """The record of the lock, or None when there is no lock."""

    @abc.abstractmethod
    def write(self, record: bytes) -> None:
        """Replace the record of the lock this process holds."""

    @abc.abstractmethod
    def remove(self) -> None:
        """Remove the lock; a lock that is not there is not an error."""

    @abc.abstractmethod
    def move_aside(self, name: str) -> Optional[bytes]:
        """Move the lock, atomically, to a side place called ``name``, and return its record.

        None when there was no lock to move (another waiter moved it first).
        """

    @abc.abstractmethod
    def put_back(self, name: str) -> None:
        """Move the lock at the side place ``name`` back, unless a lock exists again."""

    @abc.abstractmethod
    def discard(self, name: str) -> None:
        """Remove the lock at the side place ``name``."""

    def unreachable(self) -> Optional[str]:
        """Why releasing is not worth trying now (the target stopped answering), or None to try."""
        return None


class TargetLock:
    """A target's lock, held by at most one run.

    Holds by the thread that holds the lock nest: the lock is released when
    the outermost ``with`` ends.  Another thread of this process that wants
    it waits as a run of another process would.  ``refresh_interval`` and
    ``stale_after`` are the seconds of :data:`REFRESH_INTERVAL` and
    :data:`STALE_AFTER`.
    """

    def __init__(self, store: LockStore, target_name: str, refresh_interval: Optional[float] = None,
                 stale_after: Optional[float] = None) -> None:
        self.store = store
        self.target_name = target_name
        # The module's values as they are now, not as they were at import.
        self.refresh_interval = REFRESH_INTERVAL if refresh_interval is None else refresh_interval
        if stale_after is None:
            stale_after = STALE_AFTER if refresh_interval is None else 3 * refresh_interval
        self.stale_after = stale_after
        # Who in this process holds the lock (a thread's ident) and how deeply.
        self._state = threading.Condition(threading.Lock())
        self._owner: Optional[int] = None
        self._depth = 0
        self._holder: Optional[Holder] = None
        self._stop_refreshing = threading.Event()
        self._refresher: Optional[threading.Thread] = None
        # Set by stop(), which takes no lock, so that a signal handler may call it.
        self._stopped = False
        # The record last found in the store and when (our monotonic clock) it was first found
        # there, kept across takings, so that tries that do not wait, repeated, find a holder
        # that stopped refreshing as a long wait would.
        self._seen: Optional[bytes] = None
        self._seen_since = 0.0

    @property
    def held(self) -> bool:
        """Whether a thread of this process holds the lock."""
        return self._depth > 0

    @property
    def holder(self) -> Optional[Holder]:
        """The record of this process's hold, while it holds the lock."""
        return self._holder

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
        if timeout is not None and timeout < 0:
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

    # -- taking ------------------------------------------------------------------

    def _acquire(self, timeout: Optional[float], started: float) -> None:
        """Take the lock in the store, waiting until ``timeout`` seconds after ``started`` have passed."""
        mine = Holder.of_this_process()
        pause = 0.05
        waiting_said = False
        while True:
            self._check_stopped()
            if self.store.create(mine.to_bytes()):
                break
            record = self.store.read()
            now = time.monotonic()
            if record is None:
                continue  # released between the two steps: try again at once
            if record != self._seen:
                self._seen, self._seen_since = record, now
            holder = Holder.from_bytes(record)
            unchanged_for = now - self._seen_since
            if self._gone(holder, unchanged_for) and self._take_over(record, mine):
                log.warning("took over the lock of %s (%s) from %s, which %s", self.target_name, self.store.where,
                            holder.describe() if holder else "an unreadable record",
                            "has ended" if holder and holder.ended_here() else
                            "stopped refreshing it %d s ago" % unchanged_for)
                break
            if timeout is not None and now - started >= timeout:
                raise TargetBusyError("%s is busy: its lock (%s) is held by %s; waited %g s for it"
                                      % (self.target_name, self.store.where,
                                         holder.describe() if holder else "an unknown holder", timeout))
            if not waiting_said:
                log.info("waiting for the lock of %s (%s), held by %s", self.target_name, self.store.where,
                         holder.describe() if holder else "an unknown holder")
                waiting_said = True
            wait = pause if timeout is None else min(pause, max(0.0, started + timeout - now))
            deadline = time.monotonic() + wait
            while not self._stopped and time.monotonic() < deadline:
                time.sleep(min(_STOP_POLL, max(0.0, deadline - time.monotonic())))
            pause = min(pause * 2, _MAX_POLL)
        self._seen = None
        self._holder = mine
        self._stop_refreshing.clear()
        self._refresher = threading.Thread(target=self._refresh, args=(mine,),
                                           name="lock of %s" % self.target_name, daemon=True)
        self._refresher.start()

    def _gone(self, holder: Optional[Holder], unchanged_for: float) -> bool:
        if holder is not None and holder.ended_here():
            return True
        return unchanged_for >= self.stale_after

    def _take_over(self, stale: bytes, mine: Holder) -> bool:
        aside = "stale-" + mine.token
        moved = self.store.move_aside(aside)
        if moved is None:
            return False
        if moved != stale:  # a fresh lock, taken after we last looked: not ours to remove
            self.store.put_back(aside)
            return False
        self.store.discard(aside)
        return self.store.create(mine.to_bytes())

    # -- holding -------------------------------------------------------------------

    def _refresh(self, holder: Holder) -> None:
        """Advance the beat of ``holder``'s record until told to stop, or until the lock is found lost."""
        while not self._stop_refreshing.wait(self.refresh_interval):
            try:
                record = self.store.read()
                current = Holder.from_bytes(record) if record is not None else None
                if current is None or current.token != holder.token:
                    # Taken over (it was judged stale) or removed: writing now
                    # would overwrite the record of whoever holds it.
                    log.warning("lost the lock of %s (%s): %s", self.target_name, self.store.where,
                                "it was removed" if record is None else
                                "its record can no longer be read" if current is None else
                                "it is held by " + current.describe())
                    return
                holder = replace(holder, beat=holder.beat + 1)
                self.store.write(holder.to_bytes())
                self._holder = holder
            except Exception as exc:  # the run itself will meet the same trouble and report it
                log.debug("could not refresh the lock of %s: %s", self.target_name, exc)

    def _release(self) -> None:
        self._stop_refreshing.set()
        if self._refresher is not None:
            self._refresher.join()
            self._refresher = None
        mine, self._holder = self._holder, None
        why = self.store.unreachable()
        if why is not None:
            # Trying would only wait for a target that does not answer.
            log.warning("left the lock of %s (%s) behind: %s; it is taken over once it has gone stale",
                        self.target_name, self.store.where, why)
            return
        try:
            record = self.store.read()
            current = Holder.from_bytes(record) if record is not None else None
            if mine is not None and current is not None and current.token == mine.token:
                self.store.remove()
        except Exception as exc:  # left behind, the lock goes stale and is taken over
            log.warning("could not release the lock of %s (%s): %s", self.target_name, self.store.where, exc)
