"""pelm run over OpenSSH's client: one login for runs in a row (--persist), pelm close, the transport in use
said by -v and --json, and --persist 0."""

import json
import os
import re
from typing import Any, Dict, List

import pytest

from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import pelm, trust


@pytest.fixture
def config(home: str, server: SSHServer) -> str:
    """An OpenSSH config of the test's own (ssh reads ~ of the user database, not HOME): the alias "board"."""
    known_hosts = trust(home, server)
    path = os.path.join(home, "ssh_config")
    with open(path, "w") as out:
        out.write("Host board\n  HostName 127.0.0.1\n  Port %d\n  User %s\n  IdentityFile %s\n  IdentitiesOnly yes\n"
                  "  UserKnownHostsFile %s\n" % (server.port, server.user, server.client_key, known_hosts))
    return path


@pytest.fixture
def job(tmp_path: Any) -> str:
    path = tmp_path / "job.py"
    path.write_text("import sys\nprint('args', sys.argv[1:])\n")
    return str(path)


def logins(server: SSHServer) -> int:
    with open(server.log_path, errors="replace") as log:
        return len(re.findall(r"Accepted publickey for", log.read()))


def sockets(runtime: str) -> List[str]:
    where = os.path.join(runtime, "pelm-ssh")
    return [name for name in os.listdir(where) if re.match(r"[0-9a-f]{16}\Z", name)] if os.path.isdir(where) else []


def run_json(home: str, *args: str) -> Dict[str, Any]:
    done = pelm("run", "--json", "-v", *args, home=home)
    assert done.returncode == 0, done.stderr
    document: Dict[str, Any] = json.loads(done.stdout)
    document["log"] = done.stderr
    return document


def test_runs_in_a_row_log_in_once_and_pelm_close_ends_the_connection(server: SSHServer, home: str, config: str,
                                                                     job: str, runtime: str) -> None:
    before = logins(server)
    for argument in ("one", "two"):
        document = run_json(home, "-t", "board", "--ssh-config", config, job, argument)
        assert document["stdout"] == ["args ['%s']" % argument]
        assert document["transport"] == "openssh" and "SSH transport: openssh" in document["log"]
    assert logins(server) - before == 1
    assert len(sockets(runtime)) == 1
    closed = pelm("close", "--ssh-config", config, "board", "not-open-anywhere", home=home)
    assert (closed.returncode, closed.stdout) == (0, "closed board\n"), closed.stderr
    assert sockets(runtime) == []
    run_json(home, "-t", "board", "--ssh-config", config, job)
    assert logins(server) - before == 2


def test_persist_0_closes_the_connection_with_the_run(server: SSHServer, home: str, config: str, job: str,
                                                      runtime: str) -> None:
    document = run_json(home, "-t", "board", "--ssh-config", config, "--persist", "0", job)
    assert document["rc"] == 0
    assert sockets(runtime) == []


def test_the_paramiko_transport_is_said_when_chosen(server: SSHServer, home: str, config: str, job: str,
                                                    runtime: str) -> None:
    document = run_json(home, "-t", "board", "--ssh-config", config, "--ssh-transport", "paramiko", job)
    assert document["transport"] == "paramiko" and "SSH transport: paramiko" in document["log"]
    assert sockets(runtime) == []
