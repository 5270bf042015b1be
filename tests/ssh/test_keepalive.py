"""Keep-alives: a board whose SSH server stops answering (SIGSTOP) is given up after count unanswered probes.

The kernel of a stopped server's machine still acknowledges every TCP
segment, so only keep-alives that ask the server itself to answer notice it.
"""

import os
import signal
import subprocess
import sys
import time

import pytest

from varnik.targets.errors import TargetError
from varnik_standin.ssh_helpers import alias, needs_sshd, stopped, trust

pytestmark = needs_sshd

INTERVAL = 1
COUNT = 3


def wait_for(path, seconds=30):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        assert time.monotonic() < deadline, "%s did not appear" % path
        time.sleep(0.02)


@pytest.mark.paramiko_transport
def test_run_on_a_board_that_stops_answering_fails(own_server, home, tmp_path):
    trust(home, own_server)
    alias(home, "board", own_server, "ServerAliveInterval %d" % INTERVAL, "ServerAliveCountMax %d" % COUNT)
    script = tmp_path / "job.py"
    script.write_text("import time\nprint('started', flush=True)\nopen('/opt/started', 'w').close()\n"
                      "time.sleep(30)\nprint('finished')\n")
    env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    env["HOME"] = home
    pelm = subprocess.Popen([sys.executable, "-m", "varnik", "run", "--target", "board", str(script)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    try:
        wait_for(own_server.opt_path("started"))
        with stopped(own_server):
            started = time.monotonic()
            out, err = pelm.communicate(timeout=INTERVAL * COUNT + 15)
            took = time.monotonic() - started
    finally:
        pelm.kill()
        pelm.wait()
    assert pelm.returncode == 74, err
    assert INTERVAL * COUNT - 1 <= took < INTERVAL * COUNT + 3
    assert "finished" not in out
    assert err.splitlines()[-1].startswith("pelm: error: ")
    assert "stopped answering" in err and "%d s" % (INTERVAL * COUNT) in err


def test_idle_connection_to_a_stopped_server_is_found_dead(own_server, connect):
    target = connect(own_server, keepalive_interval=INTERVAL, keepalive_count_max=COUNT)
    assert target.run(["true"])["rc"] == 0
    time.sleep(INTERVAL * 2.5)  # keep-alives answered: still alive after more than one interval
    assert target.connected
    with stopped(own_server):
        started = time.monotonic()
        while target.connected and time.monotonic() - started < INTERVAL * COUNT + 10:
            time.sleep(0.05)
        took = time.monotonic() - started
    assert not target.connected
    assert INTERVAL * COUNT - 1 <= took < INTERVAL * COUNT + 2
    # After the server goes on again, the next call connects once more.
    assert target.run(["echo", "back"])["stdout"] == "back\n"


def test_an_sftp_request_to_a_board_that_freezes_ends_within_the_keepalive_limit(own_server, connect, tmp_path):
    # Keep-alives are counted in every phase: an SFTP request waits for no answer for good.
    # (The connection is then made once more, which the connect timeout bounds.)
    target = connect(own_server, keepalive_interval=INTERVAL, keepalive_count_max=COUNT, connect_timeout=2)
    upload = tmp_path / "data.bin"
    upload.write_bytes(os.urandom(1 << 16))
    target.put_file(str(upload), "/opt/first.bin")
    with stopped(own_server):
        started = time.monotonic()
        with pytest.raises(TargetError) as lost:
            target.put_file(str(upload), "/opt/second.bin")
        took = time.monotonic() - started
    assert took < INTERVAL * (COUNT + 1) + 2 + 3
    assert "was lost" in str(lost.value)


def test_a_suspended_controller_is_not_silence(own_server, connect):
    # Stopped for twice the limit, as a Ctrl-Z would: the connection is alive when it goes on.
    target = connect(own_server, keepalive_interval=INTERVAL, keepalive_count_max=COUNT)
    assert target.run(["true"])["rc"] == 0
    child = subprocess.Popen([sys.executable, "-c", SUSPENDED, own_server.url, own_server.client_key,
                              os.environ["HOME"], str(INTERVAL), str(COUNT)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, universal_newlines=True)
    try:
        assert child.stdout.readline() == "connected\n"
        os.kill(child.pid, signal.SIGSTOP)
        time.sleep(INTERVAL * COUNT * 2)
        os.kill(child.pid, signal.SIGCONT)
        out, _ = child.communicate("go\n", timeout=30)
    finally:
        child.kill()
    assert out == "alive True\nran 0\n"


SUSPENDED = """\
import os, sys
from varnik.targets.ssh import SSHTarget
url, key, home, interval, count = sys.argv[1:]
target = SSHTarget.from_text(url, identity=key, known_hosts=os.path.join(home, ".ssh", "known_hosts"),
                             keepalive_interval=float(interval), keepalive_count_max=int(count))
target.connect()
print("connected", flush=True)
sys.stdin.readline()
print("alive", target.connected, flush=True)
print("ran", target.run(["true"])["rc"], flush=True)
"""


def test_a_hold_lost_with_its_connection_stops_the_run(own_server, connect):
    # The holder on the board ended with the session: going on over a new connection would run unlocked.
    target = connect(own_server)
    with target.lock():
        own_server.stop()
        own_server.start()
        with pytest.raises(TargetError) as lost:
            target.run(["true"])
        assert lost.value.exit_status == 74 and "while this run held its lock" in str(lost.value)
    assert target.run(["echo", "again"])["stdout"] == "again\n"  # released: the next run connects anew
