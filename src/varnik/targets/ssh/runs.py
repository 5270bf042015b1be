"""A command's run on an exec channel: its output handed on as it comes, until it ends, times out or is stopped."""

import logging
import re
import selectors
import socket
import time
from typing import Callable, Dict, List, Optional

from varnik.targets._paramiko import paramiko  # isort: split

from varnik.targets.base import LineCallback
from varnik.targets.buffers import LineReceiver, line_splitters
from varnik.targets.errors import RunStoppedError, TargetTimeoutError
from varnik.targets.ssh.channels import _exit_status, _has_status
from varnik.targets.ssh.connection import _Connection, _ConnectionLost

log = logging.getLogger(__name__)

#: How much of an output stream one read takes from the channel.
_READ_SIZE = 1 << 20


def _not_found(program: str, stderr: str) -> bool:
    """Whether ``stderr`` is a shell saying it found no ``program``.

    A run's ``/bin/sh`` says it as dash and busybox do: "sh: 3: exec: P: not
    found", or as bash does: "sh: line 3: exec: P: not found".  The other
    forms are those of the login shells and of ``env``, which started the
    program in earlier releases: bash: "bash: line 1: P: command not found";
    zsh: "zsh:1: command not found: P"; fish: "fish: Unknown command: P";
    coreutils' "env: 'P': No such file or directory" (with typographic
    quotes in a UTF-8 locale), busybox's "env: can't execute 'P': ...".
    """
    name = re.escape(program)
    patterns = (r"(^|[\s:])%s: (command )?not found" % name,
                r"(command not found|Unknown command): '?%s'?\s*$" % name,
                r"^(/usr/bin/)?env: (can't execute )?\W?%s\W?: No such file or directory" % name)
    return any(re.search(pattern, stderr, re.MULTILINE) for pattern in patterns)


#: Seconds a run waits, once its command has exited, for the end of the
#: command's output: a process that the command left running may hold the
#: output open for good.  Output that keeps coming extends the wait.
EXIT_GRACE = 0.5

#: Longest pause of a run between two looks at its connection.
_POLL = 1.0
#: Pause between two looks while a run waits for its exit status alone.
_STATUS_POLL = 0.05
#: Bytes of a run's standard error kept even without ``keep_output``, to
#: tell a missing "python" from the script's own failure.
_STDERR_TAIL = 4096


def _without_token(on_line: Optional[LineCallback], token: str) -> Optional[LineCallback]:
    """``on_line``, not called for the lines that the run's own text writes (see :mod:`varnik.targets.run_text`)."""
    if on_line is None:
        return None
    own = token + " "

    def hand_on(stream: str, line: str) -> None:
        if not (stream == "stderr" and line.startswith(own)):
            on_line(stream, line)
    return on_line.lines_only(hand_on) if isinstance(on_line, LineReceiver) else hand_on


class _LineCallbackFailed(Exception):
    """The caller's line callback raised ``error`` (internal: it reaches the caller unwrapped)."""

    def __init__(self, error: Exception) -> None:
        super().__init__(error)
        self.error = error


class _Output:
    """What a command prints: kept for the result unless told not to, and handed on line by line.

    Standard error is looked at for the run's start line (see
    :func:`run_text.started_line`) until it comes; the line is taken out.
    A callback that takes the bytes as they come (``raw``, see
    :class:`~varnik.targets.buffers.LineReceiver`) gets those of standard
    error from that line on: what comes before it (a login shell's words)
    goes as lines through ``on_line``, which leaves out the run's own.
    """

    def __init__(self, keep: bool, on_line: Optional[LineCallback], started_line: bytes = b"",
                 raw: Optional[Callable[[str, bytes], None]] = None) -> None:
        self._kept: Optional[Dict[str, List[bytes]]] = {"stdout": [], "stderr": []} if keep else None
        self._lines = line_splitters(on_line)
        self._raw = raw
        self._stderr_tail = b""
        self._finished = False
        self._started_line = started_line
        #: Whether the start line came: the program started.
        self.started = not started_line
        #: The end of standard error that may be the start of that line, held back until it is told.
        self._held = b""

    def _before_start(self, data: bytes) -> bytes:
        """``data`` of standard error (and what was held back) without the start line, which sets ``started``."""
        data, self._held = self._held + data, b""
        passed = 0
        while True:
            end = data.find(b"\n", passed)
            if end < 0:
                rest = data[passed:]
                if self._started_line.startswith(rest):  # it may yet be the start line
                    self._held = rest
                    return data[:passed]
                return data
            if data[passed:end + 1] == self._started_line:
                self.started = True
                return data[:passed] + data[end + 1:]
            passed = end + 1

    def add(self, stream: str, data: bytes) -> None:
        if stream == "stderr" and not self.started:
            data = self._before_start(data)
            if not data:
                return
        self._keep(stream, data)

    def _keep(self, stream: str, data: bytes) -> None:
        if self._kept is not None:
            self._kept[stream].append(data)
        elif stream == "stderr":
            self._stderr_tail = (self._stderr_tail + data)[-_STDERR_TAIL:]
        raw = self._raw
        if raw is not None and (stream == "stdout" or self.started):
            self._hand_on(lambda: raw(stream, data))
        elif self._lines is not None:
            splitter = self._lines[stream]
            self._hand_on(lambda: splitter.feed(data))

    def finish(self) -> None:
        """The output has ended, or the run has: hand on the last lines that have no line end."""
        if self._finished:
            return
        held, self._held = self._held, b""
        if held:
            self._keep("stderr", held)
        self._finished = True
        for splitter in (self._lines or {}).values():
            self._hand_on(splitter.finish)

    def _hand_on(self, step: Callable[[], None]) -> None:
        try:
            step()
        except Exception as exc:
            self._finished = True  # a callback that failed is not called again
            raise _LineCallbackFailed(exc) from exc

    def text(self, stream: str) -> str:
        if self._kept is None:
            return ""
        return b"".join(self._kept[stream]).decode("utf-8", "replace")

    def stderr_tail(self) -> str:
        """The end of standard error, whether or not the output is kept."""
        if self._kept is not None:
            return self.text("stderr")[-_STDERR_TAIL:]
        return self._stderr_tail.decode("utf-8", "replace")


class _RunControl:
    """A run in progress: whether it was asked to stop, and a socket pair that wakes its wait for output.

    :meth:`stop` only sets a flag and sends one byte, so that it is safe in
    a signal handler and from any thread; the run does the rest itself.
    """

    def __init__(self) -> None:
        self.stop_requested = False
        self._reader, self._writer = socket.socketpair()
        self._reader.setblocking(False)
        self._writer.setblocking(False)

    def stop(self) -> None:
        self.stop_requested = True
        try:
            self._writer.send(b"\0")
        except OSError:  # closed (the run has ended), or full (it is awake already)
            pass

    def fileno(self) -> int:
        return self._reader.fileno()

    def close(self) -> None:
        self._reader.close()
        self._writer.close()


def _collect(channel: paramiko.Channel, connection: _Connection, timeout: Optional[float],
             control: _RunControl, output: _Output, what: str) -> int:
    """Hand on both outputs of ``channel`` as they come; its exit status at the end.

    The run ends when the exit status is in and the output has ended, or
    has been quiet for :data:`EXIT_GRACE` seconds since.  Raises
    TargetTimeoutError past ``timeout``, RunStoppedError once stopped and
    _ConnectionLost when the connection dies; the caller kills the command.
    """
    channel.shutdown_write()  # the command reads an empty standard input
    channel.settimeout(0.0)
    # A selector rather than select(): a fleet's many connections may take
    # descriptors past select's limit.
    with selectors.DefaultSelector() as waiter:
        waiter.register(channel.fileno(), selectors.EVENT_READ)
        waiter.register(control.fileno(), selectors.EVENT_READ)
        return _collect_with(channel, connection, timeout, control, output, what, waiter)


def _take_what_came(channel: paramiko.Channel, output: _Output) -> None:
    """Hand on the output that has come and is not yet read, without waiting: a stopped run keeps it."""
    for receive, stream in ((channel.recv, "stdout"), (channel.recv_stderr, "stderr")):
        while True:
            try:
                data = receive(_READ_SIZE)
            except socket.timeout:
                break
            if not data:
                break
            output.add(stream, data)


def _collect_with(channel: paramiko.Channel, connection: _Connection, timeout: Optional[float],
                  control: _RunControl, output: _Output, what: str, waiter: selectors.BaseSelector) -> int:
    """The loop of :func:`_collect`; ``waiter`` wakes on output and on a stop."""
    deadline = None if timeout is None else time.monotonic() + timeout
    quiet_since: Optional[float] = None  # once the exit status is in: when output last came
    while True:
        if control.stop_requested:
            _take_what_came(channel, output)
            raise RunStoppedError("%s was stopped" % what)
        progressed = False
        for receive, stream in ((channel.recv, "stdout"), (channel.recv_stderr, "stderr")):
            try:
                data = receive(_READ_SIZE)
            except socket.timeout:
                continue
            if data:
                output.add(stream, data)
                progressed = True
        # A closed channel may still hold output that came before the close.
        ended = ((channel.eof_received or channel.closed)
                 and not channel.recv_ready() and not channel.recv_stderr_ready())
        if channel.closed and not _has_status(channel) and not connection.alive():
            # paramiko closes the channels of a connection that died.
            raise _ConnectionLost("the connection closed while %s ran" % what)
        if channel.exit_status_ready():
            if ended:
                break
            now = time.monotonic()
            if quiet_since is None or progressed:
                quiet_since = now
            elif now - quiet_since >= EXIT_GRACE:
                log.debug("%s has exited, but what it started holds its output open; not waiting for it", what)
                break
        if not connection.alive():
            raise _ConnectionLost("the connection closed while %s ran" % what)
        if progressed:
            continue
        wait = _POLL
        if deadline is not None:
            wait = deadline - time.monotonic()
            if wait <= 0:
                raise TargetTimeoutError("%s did not finish within %g s" % (what, timeout or 0.0))
            wait = min(wait, _POLL)
        if quiet_since is not None:
            wait = min(wait, max(0.0, quiet_since + EXIT_GRACE - time.monotonic()))
        if ended:  # the output is over; the exit status is still to come
            channel.status_event.wait(min(wait, _STATUS_POLL))
        else:
            waiter.select(wait)
    return _exit_status(channel)
