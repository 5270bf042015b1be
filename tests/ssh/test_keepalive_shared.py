"""Keep-alives of many connections on one thread: a board whose probe cannot even be sent stalls no other.

The transports here stand in for paramiko's, in its two forms that the
keep-alives know: one whose replies come to its handler table (the probe
is sent without waiting), and one without it (a helper waits for the
answer).  A frozen board's send or wait blocks until the connection is
closed, as a full socket to a board that stopped reading would.
"""

import os
import threading
import time
import warnings

import pytest

paramiko = pytest.importorskip("paramiko")
from paramiko.common import MSG_REQUEST_FAILURE, MSG_REQUEST_SUCCESS  # noqa: E402

from varnik.targets.keepalive import KeepAlive  # noqa: E402

INTERVAL = 0.2
COUNT = 3
#: The name of the threads that bring a stand-in's replies, which are not the keep-alives' own.
REPLY_THREAD = "stand-in reply"


class Waiting:
    """A transport whose ``global_request`` waits for the answer; a frozen one never gets it."""

    def __init__(self, frozen: bool) -> None:
        self.frozen = frozen
        self.closed = threading.Event()
        self.probes = 0

    def is_active(self) -> bool:
        return not self.closed.is_set()

    def close(self) -> None:
        self.closed.set()

    def global_request(self, kind, wait=True):
        assert (kind, wait) == ("keepalive@openssh.com", True)
        self.probes += 1
        if self.frozen:
            self.closed.wait()
            return None
        return paramiko.Message()


class Hearing(Waiting):
    """A transport with a handler table: a live one's reader hands the server's reply to it soon after."""

    def __init__(self, frozen: bool) -> None:
        super().__init__(frozen)
        self._handler_table = {MSG_REQUEST_SUCCESS: self._parse_request_success,
                               MSG_REQUEST_FAILURE: self._parse_request_failure}
        self.replies = 0

    def _parse_request_success(self, message) -> None:
        self.replies += 1

    def _parse_request_failure(self, message) -> None:
        self.replies += 1

    def _send_user_message(self, message) -> None:
        self.probes += 1
        if self.frozen:
            self.closed.wait()  # the socket is full: the send waits for the close
            return
        reply = self._handler_table[MSG_REQUEST_FAILURE]  # OpenSSH's answer to a request it does not know
        timer = threading.Timer(0.01, reply, args=(paramiko.Message(),))
        timer.name = REPLY_THREAD
        timer.start()

    def global_request(self, kind, wait=True):
        raise AssertionError("the probe goes out without waiting for the reply here")


@pytest.mark.parametrize("kind", [Waiting, Hearing])
def test_a_frozen_board_is_given_up_and_the_others_stay(kind):
    frozen = kind(frozen=True)
    live = [kind(frozen=False) for _ in range(4)]
    lost = {}

    def losing(transport):
        def on_lost(why):
            lost[transport] = why
            transport.close()
        return on_lost

    keepalives = [KeepAlive(t, INTERVAL, COUNT, "board%d" % n, losing(t)) for n, t in enumerate([frozen] + live)]
    try:
        started = time.monotonic()
        assert frozen.closed.wait(INTERVAL * (COUNT + 1) + 2)
        took = time.monotonic() - started
        time.sleep(INTERVAL * (COUNT + 1))  # as long again: the live ones go on being answered
    finally:
        for keepalive in keepalives:
            keepalive.stop()
    assert INTERVAL * COUNT - 0.05 <= took
    assert list(lost) == [frozen] and "no answer to 3 keep-alives in a row" in lost[frozen]
    assert keepalives[0].lost == lost[frozen]
    for transport, keepalive in zip(live, keepalives[1:]):
        assert transport.is_active() and keepalive.lost is None
        assert transport.probes >= COUNT  # probed all along, not once
        assert keepalive.unanswered == 0
    if kind is Hearing:
        # paramiko's handler still runs (the last reply may be on its way)
        assert all(transport.probes - 1 <= transport.replies <= transport.probes for transport in live)


def test_one_thread_looks_at_every_connection():
    transports = [Hearing(frozen=False) for _ in range(20)]
    before = set(threading.enumerate())
    keepalives = [KeepAlive(t, INTERVAL, COUNT, "board%d" % n, lambda why: None) for n, t in enumerate(transports)]
    try:
        time.sleep(INTERVAL * 3.5)
        new = [thread.name for thread in threading.enumerate()
               if thread not in before and thread.name != REPLY_THREAD]
    finally:
        for keepalive in keepalives:
            keepalive.stop()
    assert all(transport.probes >= 2 for transport in transports)
    # The looker, and helpers that send (a send that does not block frees its helper at once).
    assert new.count("pelm keep-alive") <= 1 and len(new) <= 4, new


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
def test_a_forked_child_probes_its_own_connections():
    # The parent's looker and helpers are busy (or were): the child has none of those threads.
    parent = [Hearing(frozen=True)] + [Hearing(frozen=False) for _ in range(3)]
    keepalives = [KeepAlive(t, INTERVAL, 100, "board%d" % n, lambda why: None) for n, t in enumerate(parent)]
    try:
        time.sleep(INTERVAL * 2.5)  # a helper is stuck on the frozen board's send
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
            pid = os.fork()
        if pid == 0:
            child = Hearing(frozen=False)
            keepalive = KeepAlive(child, INTERVAL, COUNT, "child", lambda why: None)
            time.sleep(INTERVAL * (COUNT + 2))
            os._exit(0 if child.probes >= COUNT and keepalive.lost is None else 1)
        _, status = os.waitpid(pid, 0)
    finally:
        for keepalive in keepalives:
            keepalive.stop()
        parent[0].close()
    assert status == 0, "the child's connection was not probed (wait status %d)" % status
