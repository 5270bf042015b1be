"""An ``ssh`` client process seen as a channel: its pipes read without blocking, its exit as the command's status.

The board's lock (:mod:`varnik.targets.ssh.lock`) and the runs' output loop
(:mod:`varnik.targets.ssh.runs`) speak to a command through the calls of a
channel: ``exec_command``, ``sendall``, ``shutdown_write``, ``recv`` and
``recv_stderr`` (raising ``socket.timeout`` when nothing waits, once
``settimeout(0)``), ``recv_ready``, ``exit_status_ready``, ``fileno`` for a
selector.  :class:`ProcessChannel` gives them over one ``ssh -T`` process,
so those parts serve both transports unchanged.

:class:`SFTPPipe` is the five calls that paramiko's SFTP client makes of its
channel, over the pipes of ``ssh -s … sftp``.
"""

import os
import selectors
import socket
import subprocess
import threading
import time
from typing import Callable, Dict, List, Optional

#: Bytes read from a pipe at once.
_READ_SIZE = 1 << 20
#: Pauses between looks at a process that is ending: short for a while (an ``ssh`` whose session ends
#: is gone in milliseconds), then longer.
_SHORT_POLL, _SHORT_WAIT, _LONG_POLL = 0.001, 0.1, 0.01


def wait_for(process: "subprocess.Popen[bytes]", timeout: Optional[float]) -> bool:
    """Wait up to ``timeout`` seconds (None: for ever) for ``process`` to end; whether it has.

    ``Popen.wait`` with a timeout doubles its pause between looks, up to
    50 ms: a process that ends after 10 ms is seen after 15, and every
    session's end is on a run's way.
    """
    if timeout is None:
        process.wait()  # a wait for the end itself, which wakes at once
        return True
    started = time.monotonic()
    while process.poll() is None:
        waited = time.monotonic() - started
        if waited >= timeout:
            return False
        time.sleep(min(_SHORT_POLL if waited < _SHORT_WAIT else _LONG_POLL, timeout - waited))
    return True


class _Stream:
    """One output pipe of the process: bytes read ahead of the caller, and whether it has ended."""

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self.data = bytearray()
        self.ended = False

    def fill(self) -> None:
        """Read what the pipe holds now, without blocking."""
        if self.ended:
            return
        try:
            chunk = os.read(self.fd, _READ_SIZE)
        except BlockingIOError:
            return
        if chunk:
            self.data += chunk
        else:
            self.ended = True

    def take(self, size: int) -> bytes:
        taken = bytes(self.data[:size])
        del self.data[:size]
        return taken


class _StatusEvent:
    """What paramiko's ``channel.status_event`` is to its callers: set once the process has exited."""

    def __init__(self, channel: "ProcessChannel") -> None:
        self._channel = channel

    def is_set(self) -> bool:
        return self._channel.exit_status_ready()

    def wait(self, timeout: Optional[float] = None) -> bool:
        process = self._channel.process
        if process is None:
            return False
        return wait_for(process, timeout)

    def set(self) -> None:  # a signal heard (paramiko's channels only): the process's exit says it here
        pass


class ProcessChannel:
    """A command of the board run by one ``ssh -T`` process (see the module documentation).

    ``argv`` is the ssh command line without the command; :meth:`exec_command`
    adds the login line as the last word and starts the process.
    ``on_stderr`` may rewrite standard error as it is read (the run's own
    lines taken out).
    """

    def __init__(self, argv: List[str], env: Optional[Dict[str, str]] = None,
                 on_stderr: Optional[Callable[[bytes, bool], bytes]] = None) -> None:
        self._argv = argv
        self._env = env
        self._on_stderr = on_stderr
        self.process: Optional[subprocess.Popen[bytes]] = None
        self._streams: Dict[str, _Stream] = {}
        self._selector: Optional[selectors.BaseSelector] = None
        self._timeout: Optional[float] = None
        self.closed = False
        self.status_event = _StatusEvent(self)
        self._lock = threading.Lock()

    def read_stderr_through(self, on_stderr: Optional[Callable[[bytes, bool], bytes]]) -> None:
        """Rewrite standard error with ``on_stderr`` from now on: for a channel started before it was known."""
        self._on_stderr = on_stderr

    # -- starting and ending ----------------------------------------------------

    def exec_command(self, line: str) -> None:
        # A session of its own: the terminal's interrupt reaches pelm, which ends the command itself.
        self.process = subprocess.Popen(self._argv + [line], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=self._env, start_new_session=True)
        selector = selectors.DefaultSelector()
        for name, pipe in (("stdout", self.process.stdout), ("stderr", self.process.stderr)):
            assert pipe is not None
            os.set_blocking(pipe.fileno(), False)
            self._streams[name] = _Stream(pipe.fileno())
            selector.register(pipe.fileno(), selectors.EVENT_READ, name)
        self._selector = selector

    @property
    def pid(self) -> Optional[int]:
        return self.process.pid if self.process is not None else None

    def close(self) -> None:
        """End the ssh process (the board's side of the session goes with it) and close the pipes."""
        with self._lock:
            if self.closed:
                return
            self.closed = True
        process = self.process
        if process is not None:
            if process.poll() is None:
                process.terminate()
                if not wait_for(process, 5):
                    process.kill()
                    process.wait()
            for pipe in (process.stdin, process.stdout, process.stderr):
                if pipe is not None:
                    try:
                        pipe.close()
                    except OSError:
                        pass
        if self._selector is not None:
            self._selector.close()

    # -- the command's input ------------------------------------------------------

    def sendall(self, data: bytes) -> None:
        assert self.process is not None and self.process.stdin is not None
        self.process.stdin.write(data)
        self.process.stdin.flush()

    def shutdown_write(self) -> None:
        if self.process is not None and self.process.stdin is not None and not self.process.stdin.closed:
            try:
                self.process.stdin.close()
            except OSError:  # the process has gone: its input has ended anyway
                pass

    # -- the command's output -------------------------------------------------------

    def settimeout(self, timeout: Optional[float]) -> None:
        self._timeout = timeout

    def fileno(self) -> int:
        """A descriptor that is readable while either output pipe holds something or has ended unseen."""
        # An epoll or kqueue descriptor can itself be waited on (DefaultSelector is one of them where
        # OpenSSH's client runs: Linux, the BSDs, macOS).
        return int(getattr(self._selector, "fileno")())  # noqa: B009  (BaseSelector does not declare it)

    def _fill(self, name: str) -> None:
        stream = self._streams.get(name)
        if stream is None:
            return
        was_ended = stream.ended
        before = len(stream.data)
        stream.fill()
        if name == "stderr" and self._on_stderr is not None and (len(stream.data) > before or stream.ended):
            fresh = stream.take(len(stream.data))
            stream.data += self._on_stderr(fresh, stream.ended)
        if stream.ended and not was_ended and self._selector is not None:
            self._selector.unregister(stream.fd)  # an ended pipe would wake every wait from now on

    def _recv(self, name: str, size: int) -> bytes:
        stream = self._streams[name]
        if not stream.data:
            self._fill(name)
            if not stream.data and not stream.ended and self._timeout is not None and self._timeout > 0:
                self._wait_readable(stream, self._timeout)
                self._fill(name)
        if stream.data:
            return stream.take(size)
        if stream.ended:
            return b""
        raise socket.timeout("nothing to read yet")

    @staticmethod
    def _wait_readable(stream: _Stream, timeout: float) -> None:
        with selectors.DefaultSelector() as one:
            one.register(stream.fd, selectors.EVENT_READ)
            one.select(timeout)

    def recv(self, size: int) -> bytes:
        return self._recv("stdout", size)

    def recv_stderr(self, size: int) -> bytes:
        return self._recv("stderr", size)

    def recv_ready(self) -> bool:
        self._fill("stdout")
        return bool(self._streams["stdout"].data)

    def recv_stderr_ready(self) -> bool:
        self._fill("stderr")
        return bool(self._streams["stderr"].data)

    @property
    def eof_received(self) -> bool:
        return all(stream.ended for stream in self._streams.values())

    # -- how it ended ------------------------------------------------------------------

    def exit_status_ready(self) -> bool:
        return self.process is not None and self.process.poll() is not None

    @property
    def exit_status(self) -> int:
        if self.process is None or self.process.poll() is None:
            return -1
        code = self.process.returncode
        return 128 - code if code < 0 else code  # ssh itself killed by a signal: as a shell says it

    def get_transport(self) -> None:
        return None  # no SSH messages of ours on this channel: nothing to send a signal request on


class SFTPPipe:
    """The calls that paramiko's SFTPClient makes of its channel, over the pipes of an ``ssh -s`` process.

    ``alive`` says whether the connection under it still stands, for the
    callers that ask the channel's transport (``get_transport().is_active()``).
    """

    def __init__(self, process: "subprocess.Popen[bytes]", name: str, alive: Callable[[], bool]) -> None:
        assert process.stdin is not None and process.stdout is not None
        self.process = process
        self._name = name
        self._alive = alive
        self._timeout: Optional[float] = None
        self._input = process.stdin.fileno()
        self._output = process.stdout.fileno()

    def send(self, data: bytes) -> int:
        try:
            return os.write(self._input, data)
        except BrokenPipeError:
            raise EOFError("the SFTP server's process has ended") from None

    def recv(self, size: int) -> bytes:
        if self._timeout is not None:
            with selectors.DefaultSelector() as one:
                one.register(self._output, selectors.EVENT_READ)
                if not one.select(self._timeout):
                    raise socket.timeout("no answer from the SFTP server within %g s" % self._timeout)
        return os.read(self._output, size)

    def settimeout(self, timeout: Optional[float]) -> None:
        self._timeout = timeout

    def get_name(self) -> str:
        return self._name

    def close(self) -> None:
        process = self.process
        for pipe in (process.stdin, process.stdout):
            if pipe is not None:
                try:
                    pipe.close()
                except OSError:
                    pass
        # Over a connection given up, the server's end never comes.
        if not wait_for(process, 2 if self._alive() else 0):
            process.kill()
            process.wait()
        if process.stderr is not None:
            process.stderr.close()

    # What the target asks of an SFTP client's channel to tell a lost connection.
    def get_transport(self) -> "SFTPPipe":
        return self

    def is_active(self) -> bool:
        return self.process.poll() is None and self._alive()
