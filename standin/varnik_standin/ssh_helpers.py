"""Helpers of the SSH tests: skipping without a server, servers as fixtures, a client's ~/.ssh."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Any, Dict, Iterator, Optional

import pytest

from varnik_standin import openssh_server
from varnik_standin.openssh_server import SSHServer, _descendants

UNAVAILABLE = openssh_server.unavailable()
needs_sshd = pytest.mark.skipif(UNAVAILABLE is not None, reason="no OpenSSH test server: %s" % UNAVAILABLE)

#: Joins its standard input and output to a TCP port: what a ProxyCommand does.
RELAY = (
    "import socket, sys, threading\n"
    "s = socket.create_connection((sys.argv[1], int(sys.argv[2])))\n"
    "def up():\n"
    "    for chunk in iter(lambda: sys.stdin.buffer.raw.read(65536), b''):\n"
    "        s.sendall(chunk)\n"
    "    s.shutdown(socket.SHUT_WR)\n"
    "threading.Thread(target=up, daemon=True).start()\n"
    "for chunk in iter(lambda: s.recv(65536), b''):\n"
    "    sys.stdout.buffer.write(chunk); sys.stdout.buffer.flush()\n")


def running_server(prefix: str, **kwargs: Any) -> Iterator[SSHServer]:
    """Body of a fixture: a started server, stopped and removed afterwards."""
    if UNAVAILABLE is not None:
        pytest.skip("no OpenSSH test server: %s" % UNAVAILABLE)
    workdir = tempfile.mkdtemp(prefix=prefix)
    server = SSHServer(workdir, **kwargs)
    server.start()
    try:
        yield server
    finally:
        server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


def trust(home: str, *servers: SSHServer) -> str:
    """Record the host keys of ``servers`` in the known_hosts file of ``home``."""
    path = os.path.join(home, ".ssh", "known_hosts")
    with open(path, "a") as known_hosts:
        for server in servers:
            known_hosts.write(server.host_key_line)
    return path


def alias(home: str, name: str, server: SSHServer, *extra: str) -> None:
    """Add ``Host name`` for ``server`` (and the ``extra`` lines) to ~/.ssh/config of ``home``."""
    with open(os.path.join(home, ".ssh", "config"), "a") as config:
        config.write("Host %s\n    HostName 127.0.0.1\n    Port %d\n    User %s\n    IdentityFile %s\n"
                     % (name, server.port, server.user, server.client_key))
        for line in extra:
            config.write("    %s\n" % line)


def pelm(*args: str, home: str, env: Optional[Dict[str, str]] = None, timeout: float = 60,
         **popen: Any) -> "subprocess.CompletedProcess[str]":
    """Run the ``pelm`` command with ``args`` and HOME at ``home``, without an ssh-agent; outputs as text."""
    environment = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    environment.update(env or {}, HOME=home)
    popen.setdefault("stdout", subprocess.PIPE)
    popen.setdefault("stderr", subprocess.PIPE)
    return subprocess.run([sys.executable, "-m", "varnik"] + list(args), env=environment, timeout=timeout,
                          universal_newlines=True, **popen)


@contextlib.contextmanager
def stopped(server: SSHServer) -> Iterator[None]:
    """The server and everything it runs stopped (SIGSTOP) for the length of the block."""
    assert server.process is not None
    pids = [server.process.pid] + _descendants(server.process.pid)
    for pid in pids:
        with contextlib.suppress(ProcessLookupError):  # it ended meanwhile: nothing to stop
            os.kill(pid, signal.SIGSTOP)
    try:
        yield
    finally:
        for pid in pids:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)


def board_holders(server: SSHServer) -> Dict[int, int]:
    """The processes that hold or wait for the lock on the server's board, each with its parent (its session's sshd)."""
    assert server.process is not None
    board = os.readlink("/proc/%d/ns/mnt" % server.process.pid)
    found = {}
    for name in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % name, "rb") as command:
                argv = command.read().split(b"\0")[:-1]
            # python3 -S -E -c ... TOKEN ready: the holder, as the login shell starts it.
            if argv[-1:] != [b"ready"] or not argv[-2].startswith(b"pelm-lock-"):
                continue
            if os.readlink("/proc/%s/ns/mnt" % name) != board:
                continue  # another server's
            with open("/proc/%s/stat" % name) as stat:
                found[int(name)] = int(stat.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError):
            continue  # it ended meanwhile
    return found


def wait_for_a_waiting_holder(server: SSHServer, timeout: float = 60) -> int:
    """The pid of a holder on the server's board that waits in the kernel for the lock, once there is one."""
    deadline = time.monotonic() + timeout
    while True:
        holders = board_holders(server)
        with open("/proc/locks") as locks:  # a waiter's line: "1: -> FLOCK  ADVISORY  WRITE PID ..."
            waiting = {int(words[5]) for words in (line.split() for line in locks) if words[1:3] == ["->", "FLOCK"]}
        for pid in holders:
            if pid in waiting:
                return pid
        if time.monotonic() > deadline:
            raise AssertionError("no holder on the board waited for its lock within %g s" % timeout)
        time.sleep(0.02)
