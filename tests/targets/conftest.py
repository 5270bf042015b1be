"""The targets that the contract runs against: the local one below a temporary root, and an SSH one on a real
OpenSSH server (skipped, with the reason, where none can run)."""

from pathlib import Path
from typing import Iterator

import pytest

from machines import LocalMachine, Machine, SSHMachine
from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import running_server, trust


@pytest.fixture(scope="session")
def contract_server() -> Iterator[SSHServer]:
    yield from running_server("pelm-sshd-contract-")


@pytest.fixture(params=["local", "ssh", "openssh"])
def machine(request: pytest.FixtureRequest, tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[Machine]:
    """Each target in turn; the SSH ones (over paramiko, over OpenSSH's client) log in with a key, its host key
    known, with HOME a fresh directory."""
    if request.param == "local":
        root = tmp_path / "root"
        (root / "opt").mkdir(parents=True)
        made: Machine = LocalMachine(root)
    else:
        server = request.getfixturevalue("contract_server")
        home = tmp_path / "home"
        (home / ".ssh").mkdir(parents=True, mode=0o700)
        monkeypatch.setenv("HOME", str(home))
        monkeypatch.delenv("SSH_AUTH_SOCK", raising=False)
        trust(str(home), server)
        made = SSHMachine(server, "paramiko" if request.param == "ssh" else "openssh", str(home))
    try:
        yield made
    finally:
        made.target.close()
