"""The stopping signals of pelm run: SIGINT, SIGTERM and SIGHUP stop every host's runs."""

import logging
import signal
import threading
from typing import TYPE_CHECKING, Any, Dict, Optional, Set

if TYPE_CHECKING:
    from varnik.host.linux.linux import Linux

#: The signals that stop the runs, and what pelm says of them.
_STOP_SIGNALS = (("SIGINT", "interrupted"), ("SIGTERM", "terminated"), ("SIGHUP", "hung up"))


class _Signalled(Exception):
    """A stopping signal came before any run had started."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class _Stopper:
    """Turns SIGINT, SIGTERM and SIGHUP into stopping every host's runs.

    A signal that this process inherited as ignored (``nohup``, a job in
    the background of a shell without job control) stays ignored.
    """

    def __init__(self) -> None:
        self.signum: Optional[int] = None
        #: The hosts whose runs are in progress (added and discarded by the workers).
        self.hosts: Set[Linux] = set()
        self.running = False
        #: Whether runs that did not stop in time were given up.
        self.gave_up = False
        self._previous: Dict[int, Any] = {}

    def install(self) -> None:
        if threading.current_thread() is not threading.main_thread():
            return  # only the main thread may handle signals
        for name, _ in _STOP_SIGNALS:
            signum = getattr(signal, name, None)
            if signum is None or signal.getsignal(signum) is signal.SIG_IGN:
                continue
            self._previous[signum] = signal.signal(signum, self._handle)

    def uninstall(self) -> None:
        for signum, previous in self._previous.items():
            signal.signal(signum, previous)
        self._previous.clear()

    def _handle(self, signum: int, frame: Any) -> None:
        if self.signum is None:
            self.signum = signum
        if not self.running:
            raise _Signalled(signum)
        self.stop_all()

    def add(self, host: "Linux") -> None:
        """Count ``host`` among those to stop; stop it at once if a signal came already."""
        self.hosts.add(host)
        if self.signum is not None:
            self.stop_all()

    def discard(self, host: "Linux") -> None:
        self.hosts.discard(host)

    def stop_all(self) -> None:
        # A copy: the workers add and discard hosts meanwhile (and list() of a set is one step for them).
        for host in list(self.hosts):
            try:
                host.stop()
            except Exception as exc:  # stop what can be stopped
                logging.getLogger(__name__).debug("could not stop %s: %s", host, exc)

    @staticmethod
    def describe(signum: int) -> str:
        for name, words in _STOP_SIGNALS:
            if getattr(signal, name, None) == signum:
                return "%s (%s)" % (words, name)
        return "signal %d" % signum
