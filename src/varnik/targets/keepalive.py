"""Keep-alives of an SSH connection, counted as OpenSSH counts ``ServerAliveInterval`` and ``ServerAliveCountMax``.

Every ``interval`` seconds a thread of this process looks at the connection.
With no probe outstanding it sends one (``keepalive@openssh.com``, a reply
requested: a server that does not know it answers with a failure, which is
an answer too); with one outstanding, it counts the look as unanswered.
After ``count_max`` unanswered looks in a row the server counts as gone:
``on_lost`` is called, which closes the connection, and that ends every wait
on it (a run, a wait for the lock, an SFTP request) at once.

What is counted is looks, not time.  A look that comes far later than its
interval (this process was suspended, Ctrl-Z or SIGSTOP, or starved) is not
counted: the silence was ours, not the server's, and its answer may be
waiting unread.  A controller that was stopped for a minute therefore goes
on when it resumes, as OpenSSH's client does.
"""

import threading
import time
from typing import Any, Callable, Optional


class KeepAlive:
    """The keep-alives of one transport (see the module documentation)."""

    def __init__(self, transport: Any, interval: float, count_max: int, name: str,
                 on_lost: Callable[[str], None]) -> None:
        self.transport = transport
        self.interval = interval
        self.count_max = max(1, count_max)
        self._on_lost = on_lost
        #: Looks in a row that found the last probe unanswered.
        self.unanswered = 0
        #: Why the server counts as gone, once it does.
        self.lost: Optional[str] = None
        self._outstanding = False
        self._due = threading.Event()
        self._stopped = threading.Event()
        self._prober = threading.Thread(target=self._probe, name="pelm keep-alive probe " + name, daemon=True)
        self._looker = threading.Thread(target=self._look, name="pelm keep-alive " + name, daemon=True)
        self._prober.start()
        self._looker.start()

    @property
    def limit(self) -> float:
        """Seconds of unanswered looks after which the server counts as gone."""
        return self.interval * self.count_max

    def _look(self) -> None:
        planned = time.monotonic() + self.interval
        while not self._stopped.wait(max(0.0, planned - time.monotonic())):
            now = time.monotonic()
            late = now - planned > max(1.0, self.interval / 2)
            planned = now + self.interval
            if not self.transport.is_active():
                return
            if late:
                continue  # we were not running: that silence was not the server's
            if not self._outstanding:
                self._outstanding = True
                self._due.set()
                continue
            self.unanswered += 1
            if self.unanswered >= self.count_max:
                self.lost = ("no answer to %d keep-alives in a row (one every %g s, %g s)"
                             % (self.count_max, self.interval, self.limit))
                self._stopped.set()
                self._due.set()
                self._on_lost(self.lost)
                return

    def _probe(self) -> None:
        while True:
            self._due.wait()
            self._due.clear()
            if self._stopped.is_set():
                return
            try:
                self.transport.global_request("keepalive@openssh.com", wait=True)
            except Exception:  # the transport went away under us
                return
            if not self.transport.is_active():
                return
            self.unanswered = 0
            self._outstanding = False

    def stop(self) -> None:
        self._stopped.set()
        self._due.set()
