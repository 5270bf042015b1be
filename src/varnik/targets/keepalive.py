"""Keep-alives of an SSH connection, counted as OpenSSH counts ``ServerAliveInterval`` and ``ServerAliveCountMax``.

Every ``interval`` seconds the connection is looked at.  With no probe
outstanding a probe is sent (``keepalive@openssh.com``, a reply requested:
a server that does not know it answers with a failure, which is an answer
too); with one outstanding, the look counts as unanswered.  After
``count_max`` unanswered looks in a row the server counts as gone:
``on_lost`` is called, which closes the connection, and that ends every wait
on it (a run, a wait for the lock, an SFTP request) at once.

What is counted is looks, not time.  A look that comes far later than its
interval (this process was suspended, Ctrl-Z or SIGSTOP, or starved) is not
counted: the silence was ours, not the server's, and its answer may be
waiting unread.  A controller that was stopped for a minute therefore goes
on when it resumes, as OpenSSH's client does.

One thread looks at every connection of the process (a fleet has many).
It never waits on a connection itself: probes are sent, and ``on_lost``
called, by a few helper threads, one more made when every one is busy and
work waits (a send to a frozen board can block until the connection is
closed), each ended when idle.  The answer is heard by the connection's own reader thread,
through its handler of global replies; where that part of the SSH library
is missing, a helper waits for the answer instead.
"""

import collections
import heapq
import itertools
import os
import threading
import time
from typing import Any, Callable, Deque, List, Optional, Tuple

#: The request that probes a server; OpenSSH's client sends the same.
PROBE = "keepalive@openssh.com"

#: Seconds a helper thread waits for work before it ends.
_HELPER_IDLE = 5.0
#: Longest wait of the looker while jobs wait for a helper.
_UNSTICK = 0.1


class _Helpers:
    """Threads that run short jobs which may block: one more starts when work waits behind busy ones.

    A burst of jobs (a fleet's connections are due together) goes to the
    helpers there are; only jobs still waiting behind busy helpers when the
    looker looks again (:meth:`unstick`, within :data:`_UNSTICK` seconds)
    start another.
    """

    def __init__(self) -> None:
        self._ready = threading.Condition(threading.Lock())
        self._jobs: Deque[Callable[[], None]] = collections.deque()
        self._threads = 0
        self._busy = 0

    def submit(self, job: Callable[[], None]) -> None:
        with self._ready:
            self._jobs.append(job)
            if self._threads == 0:
                self._start()
            self._ready.notify()

    def waiting(self) -> bool:
        """Whether jobs wait for a helper."""
        return bool(self._jobs)

    def unstick(self) -> None:
        """Start a helper for the jobs that wait while every helper is busy (blocked, say, on a frozen board)."""
        with self._ready:
            if self._jobs and self._threads == self._busy:
                self._start()

    def _start(self) -> None:
        self._threads += 1
        threading.Thread(target=self._serve, name="pelm keep-alive helper", daemon=True).start()

    def _serve(self) -> None:
        while True:
            with self._ready:
                while not self._jobs:
                    if not self._ready.wait(_HELPER_IDLE) and not self._jobs:
                        self._threads -= 1
                        return
                job = self._jobs.popleft()
                self._busy += 1
            try:
                job()
            except Exception:  # a job says its own failures; the helper goes on
                pass
            finally:
                with self._ready:
                    self._busy -= 1


class _Looker:
    """The one thread that looks at every connection when its interval has passed."""

    def __init__(self) -> None:
        self._due = threading.Condition(threading.Lock())
        self._queue: List[Tuple[float, int, KeepAlive]] = []
        self._order = itertools.count()
        self._thread: Optional[threading.Thread] = None

    def add(self, keepalive: "KeepAlive", at: float) -> None:
        with self._due:
            heapq.heappush(self._queue, (at, next(self._order), keepalive))
            if self._thread is None or not self._thread.is_alive():  # none yet, or none in a forked child
                self._thread = threading.Thread(target=self._run, name="pelm keep-alive", daemon=True)
                self._thread.start()
            self._due.notify()

    def _run(self) -> None:
        with self._due:
            while self._queue or _helpers.waiting():
                if not self._queue:  # no connection left, but work waits (closing one): see that it gets done
                    self._due.wait(_UNSTICK)
                    _helpers.unstick()
                    continue
                at, _, keepalive = self._queue[0]
                wait = at - time.monotonic()
                if wait > 0:
                    if _helpers.waiting():  # look again soon: a helper may be stuck
                        wait = min(wait, _UNSTICK)
                    self._due.wait(wait)
                    _helpers.unstick()
                    continue
                heapq.heappop(self._queue)
                self._due.release()
                try:
                    again = keepalive.look(time.monotonic())
                finally:
                    self._due.acquire()
                if again is not None:
                    heapq.heappush(self._queue, (again, next(self._order), keepalive))
            self._thread = None


_helpers = _Helpers()
_looker = _Looker()


def _after_fork() -> None:
    # A forked child has none of the threads counted here: it starts its own.
    _helpers.__init__()  # type: ignore[misc]
    _looker.__init__()  # type: ignore[misc]


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork)


class KeepAlive:
    """The keep-alives of one transport (see the module documentation)."""

    def __init__(self, transport: Any, interval: float, count_max: int, name: str,
                 on_lost: Callable[[str], None]) -> None:
        self.transport = transport
        self.interval = interval
        self.count_max = max(1, count_max)
        self.name = name
        self._on_lost = on_lost
        #: Looks in a row that found the last probe unanswered.
        self.unanswered = 0
        #: Why the server counts as gone, once it does.
        self.lost: Optional[str] = None
        self._outstanding = False
        self._stopped = False
        self._send = _hear_replies(transport, self._answered)
        self._planned = time.monotonic() + self.interval
        _looker.add(self, self._planned)

    @property
    def limit(self) -> float:
        """Seconds of unanswered looks after which the server counts as gone."""
        return self.interval * self.count_max

    def look(self, now: float) -> Optional[float]:
        """Look at the connection (in the looker's thread): when to look next, or None to look no more."""
        if self._stopped or not self.transport.is_active():
            return None
        late = now - self._planned > max(1.0, self.interval / 2)
        self._planned = now + self.interval
        if late:
            return self._planned  # we were not running: that silence was not the server's
        if not self._outstanding:
            self._outstanding = True
            _helpers.submit(self._probe)
            return self._planned
        self.unanswered += 1
        if self.unanswered < self.count_max:
            return self._planned
        self.lost = ("no answer to %d keep-alives in a row (one every %g s, %g s)"
                     % (self.count_max, self.interval, self.limit))
        self._stopped = True
        lost, on_lost = self.lost, self._on_lost
        _helpers.submit(lambda: on_lost(lost))  # closing may wait for the connection's thread
        return None

    def _probe(self) -> None:
        if self._stopped:
            return
        if self._send is not None:
            try:
                self._send()
            except Exception:  # the transport went away under us
                pass
            return
        # No reply handler of ours: wait here for the answer.
        try:
            self.transport.global_request(PROBE, wait=True)
        except Exception:
            return
        if self.transport.is_active():
            self._answered()

    def _answered(self) -> None:
        self.unanswered = 0
        self._outstanding = False

    def stop(self) -> None:
        self._stopped = True


def _hear_replies(transport: Any, answered: Callable[[], None]) -> Optional[Callable[[], None]]:
    """A call that sends a probe on ``transport`` without waiting; ``answered`` is called on each global reply.

    paramiko keeps the handlers of a transport's messages in its
    ``_handler_table`` (private), where the replies to global requests go
    to bound methods of the transport; this transport gets a copy of the
    table whose handlers call ``answered`` first.  Its own
    ``global_request`` waits for the reply in the caller's thread, so the
    probe is sent with the private ``_send_user_message`` (as the "signal"
    request is).  None where either part is missing: the caller waits.
    """
    from paramiko.common import MSG_REQUEST_FAILURE, MSG_REQUEST_SUCCESS, cMSG_GLOBAL_REQUEST
    from paramiko.message import Message

    table = getattr(transport, "_handler_table", None)
    send = getattr(transport, "_send_user_message", None)
    if not isinstance(table, dict) or send is None:
        return None
    handlers: List[Callable[[Any], None]] = []
    for kind in (MSG_REQUEST_SUCCESS, MSG_REQUEST_FAILURE):
        handler = table.get(kind)
        if handler is None or getattr(handler, "__self__", None) is not transport:
            return None  # not the bound methods of this transport that we know
        handlers.append(handler)

    def hearing(handler: Callable[[Any], None]) -> Callable[[Any], None]:
        def handle(message: Any) -> None:
            answered()
            handler(message)
        return handle

    own = dict(table)  # a copy for this transport alone
    own[MSG_REQUEST_SUCCESS], own[MSG_REQUEST_FAILURE] = (hearing(handler) for handler in handlers)
    setattr(transport, "_handler_table", own)  # noqa: B010  (private: paramiko's stubs leave it out)

    def probe() -> None:
        message = Message()
        message.add_byte(cMSG_GLOBAL_REQUEST)
        message.add_string(PROBE)
        message.add_boolean(True)  # want a reply
        send(message)
    return probe
