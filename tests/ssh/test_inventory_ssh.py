"""pelm run --inventory on real OpenSSH boards: the address, port and user of the file, the host's name shown."""

import json
import os
from pathlib import Path
from typing import Any

import pytest

from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import needs_sshd, pelm, trust

pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")

pytestmark = needs_sshd

#: Names the port it was reached on, and fails on the second board.
JOB = "import os, pwd, sys\nport = os.environ['SSH_CONNECTION'].split()[3]\n" \
      "print('on', port, pwd.getpwuid(os.getuid()).pw_name)\nsys.exit(4 if port == os.environ['FAILS_ON'] else 0)\n"


def test_an_inventory_of_two_boards_with_a_limit(server: SSHServer, second_server: SSHServer, home: str,
                                                 tmp_path: Path, transport: Any) -> None:
    trust(home, server, second_server)
    with open(os.path.join(home, ".ssh", "config"), "w") as config:
        # As with Ansible, what the inventory leaves out comes from ~/.ssh/config for ansible_host.
        config.write("Host 127.0.0.1\n    IdentityFile %s\n    IdentityFile %s\n"
                     % (server.client_key, second_server.client_key))
    lab = tmp_path / "lab.yml"
    lab.write_text("all:\n  children:\n    bench:\n      vars: {ansible_host: 127.0.0.1, ansible_user: %s,"
                   " ansible_become: true}\n      hosts:\n        board1: {ansible_port: %d}\n"
                   "        board2: {ansible_port: %d}\n    spare:\n      hosts: {board9: }\n"
                   % (server.user, server.port, second_server.port))
    job = tmp_path / "job.py"
    job.write_text(JOB)
    fails_on = "FAILS_ON=%d" % second_server.port

    done = pelm("run", "--json", *transport.args, "--env", fails_on, "--inventory", str(lab), "--limit", "bench",
                str(job), home=home)
    assert done.returncode == 4, done.stderr
    entries = {entry["name"]: entry for entry in map(json.loads, done.stdout.splitlines())}
    assert sorted(entries) == ["board1", "board2"]
    assert entries["board1"]["stdout"] == ["on %d %s" % (server.port, server.user)]
    assert (entries["board2"]["rc"], entries["board2"]["stdout"]) == (4, ["on %d %s" % (second_server.port,
                                                                                      server.user)])
    lines = done.stderr.splitlines()
    assert lines[0] == ("pelm: warning: inventory %s: variables left aside (pelm uses only ansible_host, "
                        "ansible_port, ansible_user, ansible_connection): ansible_become" % lab)
    assert lines[-1] == "pelm: 1 of 2 targets succeeded; failed: board2: 4 script failed"

    # The exclusion leaves board1 alone, shown as one of several would be; board9 is never tried.
    done = pelm("run", *transport.args, "--env", fails_on, "--inventory", str(lab), "--limit", "bench:!board2",
                str(job), home=home)
    assert (done.returncode, done.stdout) == (0, "board1: on %d %s\n" % (server.port, server.user)), done.stderr
    assert done.stderr.splitlines()[-1] == "pelm: 1 of 1 targets succeeded"
