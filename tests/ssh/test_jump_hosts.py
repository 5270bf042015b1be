"""Jump hosts that fail: the message names the jump host, with the status of an unreachable target."""

import os
import socket
import subprocess
import sys

import pytest

from ssh_helpers import needs_sshd, trust

pytestmark = needs_sshd


def closed_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return int(probe.getsockname()[1])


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
