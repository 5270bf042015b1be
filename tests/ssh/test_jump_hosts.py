"""Jump hosts that fail: the message names the jump host, with the status of an unreachable target."""

import os
import socket
import subprocess
import sys

import pytest

from varnik_standin.ssh_helpers import needs_sshd, trust

pytestmark = needs_sshd


def closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


@pytest.mark.paramiko_transport
@pytest.mark.parametrize("case, words", [
    ("jump host refuses", "connection to jump host hop (127.0.0.1 port %(hop)d) refused"),
    ("target out of the jump host's reach", "jump host pelmtest@127.0.0.1:%(hop)d cannot reach 127.0.0.1:%(board)d"),
])
def test_failing_jump_host_is_named(server, home, tmp_path, case, words):
    trust(home, server)
    hop_port = closed_port() if case == "jump host refuses" else server.port
    board_port = closed_port() if case != "jump host refuses" else server.port
    with open(os.path.join(home, ".ssh", "config"), "w") as config:
        config.write("Host hop\n    HostName 127.0.0.1\n    Port %d\n    User %s\n    IdentityFile %s\n"
                     "Host behind\n    HostName 127.0.0.1\n    Port %d\n    User %s\n    IdentityFile %s\n"
                     "    ProxyJump hop\n"
                     % (hop_port, server.user, server.client_key, board_port, server.user, server.client_key))
    script = tmp_path / "job.py"
    script.write_text("print('never')\n")
    env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    env["HOME"] = home
    done = subprocess.run([sys.executable, "-m", "varnik", "run", "--target", "behind", str(script)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert done.returncode == 68, done.stderr
    [line] = done.stderr.splitlines()
    assert line.startswith("pelm: error: ")
    assert words % {"hop": hop_port, "board": board_port} in line


@pytest.mark.parametrize("hop", ["%(user)s@127.0.0.1:%(port)d", "%(user)s@[127.0.0.1]:%(port)d",
                                 "ssh://%(user)s@127.0.0.1:%(port)d"])
def test_jump_host_with_a_numeric_address_and_a_port(server, second_server, connect, home, config_reader, hop):
    # ssh -G prints such a hop as user@[127.0.0.1]:port, brackets and all.
    hop = hop % {"user": server.user, "port": server.port}
    trust(home, server, second_server)
    with open(os.path.join(home, ".ssh", "config"), "w") as config:
        config.write("Host behind\n    HostName 127.0.0.1\n    Port %d\n    User %s\n    ProxyJump %s\n"
                     "Host *\n    IdentityFile %s\n    IdentityFile %s\n"
                     % (second_server.port, second_server.user, hop, server.client_key, second_server.client_key))
    target = connect(text="behind")
    assert [(h.user, h.hostname, h.port) for h in target.settings.proxy_jump] == \
        [(server.user, "127.0.0.1", server.port)]
    before = logins(server)
    assert target.run(["true"])["rc"] == 0
    assert logins(server) == before + 1  # the way to the board led through the jump host


def logins(server):
    with open(server.log_path, errors="replace") as log:
        return log.read().count("Accepted publickey for %s" % server.user)
