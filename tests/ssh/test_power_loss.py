"""A board that loses power is noticed by keep-alives, not after minutes of TCP retries.

Losing power means that the board stops answering without closing anything.
The test makes that happen for real: the server and a client run in a network
namespace of their own, and taking its loopback device down drops every
packet between them without a word, as a dead board's network would.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import UNAVAILABLE

pytestmark = pytest.mark.skipif(UNAVAILABLE is not None or shutil.which("ip") is None
                                or shutil.which("nsenter") is None,
                                reason="needs the OpenSSH test server (%s), ip and nsenter"
                                % (UNAVAILABLE or "available"))

KEEPALIVE = 1.0
COUNT = 3

CLIENT = r"""
import json, sys, threading, time
from varnik.targets.ssh import SSHTarget
from varnik.targets.errors import TargetError

url, key, known_hosts, phase = sys.argv[1:5]
target = SSHTarget.from_text(url, identity=key, known_hosts=known_hosts, allow_agent=False, look_for_keys=False,
                             keepalive_interval=%(keepalive)r, keepalive_count_max=%(count)r)
target.run(["true"])
report = {}
print("ready", flush=True)
if phase == "idle":
    sys.stdin.readline()  # the plug is pulled
    started = time.monotonic()
    while target.connected and time.monotonic() - started < 60:
        time.sleep(0.05)
    report["noticed_after"] = time.monotonic() - started
started = time.monotonic()
try:
    target.run(["python", "-c", "import time; open('/opt/started', 'w').close(); time.sleep(60)"])
except TargetError as exc:
    report["error"] = [type(exc).__name__, str(exc), time.monotonic() - started]
print(json.dumps(report), flush=True)
""" % {"keepalive": KEEPALIVE, "count": COUNT}


@pytest.fixture
def netns():
    """A process holding a network namespace of its own, with its loopback up."""
    holder = subprocess.Popen(["unshare", "-n", "sh", "-c", "ip link set lo up && exec sleep 600"],
                              stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while b"UP" not in subprocess.run(["nsenter", "-t", str(holder.pid), "-n", "ip", "-o", "link", "show", "lo"],
                                      stdout=subprocess.PIPE).stdout.split(b">")[0]:
        assert time.monotonic() < deadline, "the namespace's loopback did not come up"
        time.sleep(0.02)
    yield holder.pid
    holder.kill()
    holder.wait()


@pytest.mark.parametrize("phase", ["idle", "running"])
def test_dead_board_is_noticed_within_the_keepalive_bound(netns, tmp_path, phase):
    workdir = tempfile.mkdtemp(prefix="pelm-sshd-netns-")
    server = SSHServer(workdir, netns_pid=netns)
    server.start()
    known_hosts = tmp_path / "known_hosts"
    known_hosts.write_text(server.host_key_line)
    client_py = tmp_path / "client.py"
    client_py.write_text(CLIENT)
    client = subprocess.Popen(["nsenter", "-t", str(netns), "-n", sys.executable, str(client_py), server.url,
                               server.client_key, str(known_hosts), phase],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True,
                              env=dict(os.environ, HOME=str(tmp_path)))
    try:
        assert client.stdout.readline() == "ready\n"
        if phase == "running":  # wait until the command is under way
            deadline = time.monotonic() + 30
            while not os.path.exists(server.opt_path("started")):
                assert time.monotonic() < deadline, "the command did not start"
                time.sleep(0.02)
        subprocess.run(["nsenter", "-t", str(netns), "-n", "ip", "link", "set", "lo", "down"], check=True)
        client.stdin.write("go\n")
        client.stdin.flush()
        out, _ = client.communicate(timeout=60)
    finally:
        client.kill()
        server.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    report = json.loads(out)
    bound = KEEPALIVE * COUNT + 3
    if phase == "idle":
        assert report["noticed_after"] < bound
        # The next call tries once to connect again; a dead board does not
        # answer, so that ends at the connect timeout.
        kind, message, _ = report["error"]
        assert kind == "TargetTimeoutError" and "cannot be made again" in message and "no answer" in message
    else:
        kind, message, seconds = report["error"]
        assert kind == "TargetError" and "lost during running python" in message
        assert seconds < bound + 1
