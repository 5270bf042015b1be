"""Fixtures for the SSH target's tests: real OpenSSH servers and a throwaway home.

Every test that needs a server skips, with the reason, on a machine that
cannot make a private mount namespace for it; none passes without running.
The client side never sees the real ~/.ssh: HOME points at a fresh directory
with its own config and known_hosts, and no ssh-agent is offered.
"""

import os
import shutil
import subprocess
import tempfile
from typing import Any, Callable, Dict, Iterator, List, Optional

import pytest

from varnik.targets import open_target
from varnik.targets.ssh import SSHTarget
from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import running_server, trust


@pytest.fixture(scope="session")
def server() -> Iterator[SSHServer]:
    """A server shared by the tests that leave it running."""
    yield from running_server("pelm-sshd-")


@pytest.fixture(scope="session")
def second_server() -> Iterator[SSHServer]:
    """Another server, in a namespace of its own: a second board."""
    yield from running_server("pelm-sshd2-")


@pytest.fixture(scope="module")
def password_server() -> Iterator[SSHServer]:
    """A server that also takes a password (its own /etc/shadow inside its namespace)."""
    if shutil.which("openssl") is None:
        pytest.skip("needs openssl to hash the test user's password")
    yield from running_server("pelm-sshd-pw-", password="s3cret-Pa55")


@pytest.fixture(scope="module")
def nopython_server() -> Iterator[SSHServer]:
    """A server whose login shell finds no "python"."""
    yield from running_server("pelm-sshd-nopy-", python=None)


@pytest.fixture
def own_server() -> Iterator[SSHServer]:
    """A server for one test alone, which may stop and start it."""
    yield from running_server("pelm-sshd-own-")


@pytest.fixture
def home(tmp_path: Any, monkeypatch: pytest.MonkeyPatch) -> str:
    """An empty home directory with ~/.ssh, used as HOME for the client side."""
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True, mode=0o700)
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.delenv("SSH_AUTH_SOCK", raising=False)
    return str(home)


class Transport:
    """How a test's SSH targets are reached: ``args`` for ``pelm run``, ``options`` for a target in the test."""

    def __init__(self, name: str, home: str) -> None:
        self.name = name
        self.args: List[str] = []
        self.options: Dict[str, Any] = {"ssh_transport": name}
        if name == "openssh":
            # OpenSSH's client finds ~ in the user database, not in HOME: a config of the test's home
            # names its ~/.ssh/config and known_hosts to it.
            config = os.path.join(home, "ssh_config")
            with open(config, "w") as out:
                out.write("Include %s\nHost *\n  UserKnownHostsFile %s\n"
                          % (os.path.join(home, ".ssh", "config"), os.path.join(home, ".ssh", "known_hosts")))
            self.args = ["--ssh-config", config]
            self.options["ssh_config"] = config


@pytest.fixture(params=["paramiko", "openssh"])
def transport(request: pytest.FixtureRequest, home: str, monkeypatch: pytest.MonkeyPatch) -> Transport:
    """Each SSH transport in turn, the one that the test's targets and its pelm commands use."""
    if request.param == "openssh":
        request.getfixturevalue("runtime")
    monkeypatch.setenv("PELM_SSH_TRANSPORT", request.param)
    return Transport(request.param, home)


@pytest.fixture
def connect(home: str) -> Iterator[Callable[..., SSHTarget]]:
    """Make SSH targets for a server (key login, known host by default); closes them afterwards.

    Over paramiko, unless the options name a transport (see :class:`Transport`).
    """
    made = []

    def make(server: Optional[SSHServer] = None, text: Optional[str] = None, known: bool = True,
             **options: Any) -> SSHTarget:
        if known and server is not None:
            trust(home, server)
        if server is not None:
            options.setdefault("identity", server.client_key)
        if options.get("ssh_transport") is not None:
            target = open_target(text or server.url, **options)  # type: ignore[union-attr]
            assert isinstance(target, SSHTarget)
        else:
            target = SSHTarget.from_text(text or server.url, **options)  # type: ignore[union-attr]
        made.append(target)
        return target

    yield make
    for target in made:
        target.close()


@pytest.fixture(params=["ssh", "no ssh"])
def config_reader(request: Any, home: str, monkeypatch: pytest.MonkeyPatch) -> str:
    """Who reads ~/.ssh/config: the installed client (``ssh -G``) or, with no client on the PATH, our reader."""
    if request.param == "ssh" and shutil.which("ssh") is None:
        pytest.skip("needs OpenSSH's client (Debian: openssh-client)")
    if request.param == "no ssh":
        monkeypatch.setenv("PATH", os.path.join(home, "empty-bin"))
    return str(request.param)


@pytest.fixture
def runtime(monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """A fresh, short XDG_RUNTIME_DIR, where the OpenSSH transport keeps its masters; each left is ended after."""
    where = tempfile.mkdtemp(prefix="pelm-xdg-")
    monkeypatch.setenv("XDG_RUNTIME_DIR", where)
    yield where
    sockets = os.path.join(where, "pelm-ssh")
    for name in os.listdir(sockets) if os.path.isdir(sockets) else []:
        subprocess.run(["ssh", "-o", "ControlPath=%s" % os.path.join(sockets, name), "-O", "exit", "x"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.rmtree(where, ignore_errors=True)
