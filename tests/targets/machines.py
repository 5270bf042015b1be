"""The targets of the contract, each with how this machine sees what the target's programs see."""

import os
from pathlib import Path

from varnik.targets.base import Target
from varnik.targets.local import LocalTarget
from varnik.targets.openssh import OpenSSHTarget
from varnik.targets.ssh import SSHTarget
from varnik_standin.openssh_server import SSHServer


class Machine:
    """A target, and how this machine sees what the target's programs see."""

    def __init__(self, kind: str, target: Target, start: str) -> None:
        self.kind = kind
        self.target = target
        #: The directory in which runs start and relative paths lie, as a program on the target sees it.
        self.start = start

    def seen(self, path: str) -> str:
        """The target path ``path`` as a program on the target sees it."""
        raise NotImplementedError

    def here(self, path: str) -> str:
        """Where the target path ``path`` lies on this machine."""
        raise NotImplementedError

    def read(self, path: str) -> bytes:
        with open(self.here(path), "rb") as f:
            return f.read()

    def exists(self, path: str) -> bool:
        return os.path.lexists(self.here(path))


class LocalMachine(Machine):
    def __init__(self, root: Path) -> None:
        target = LocalTarget(root=str(root))
        super().__init__("local", target, os.path.realpath(str(root)))

    def seen(self, path: str) -> str:
        return self.here(path)

    def here(self, path: str) -> str:
        return self.target.host_path(path)  # type: ignore[attr-defined, no-any-return]


class SSHMachine(Machine):
    def __init__(self, server: SSHServer, transport: str = "paramiko", home: str = "") -> None:
        target: Target
        if transport == "paramiko":
            target = SSHTarget.from_text(server.url, identity=server.client_key)
        else:
            # OpenSSH's client finds ~ in the user database, not in HOME: the test's home is named to it.
            target = OpenSSHTarget.from_text(server.url, identity=server.client_key, ssh_config="/dev/null",
                                             known_hosts=os.path.join(home, ".ssh", "known_hosts"), persist=0)
        super().__init__(transport, target, server.home)
        self.server = server

    def seen(self, path: str) -> str:
        return os.path.normpath(os.path.join(self.server.home, path))

    def here(self, path: str) -> str:
        seen = self.seen(path)
        if seen.startswith("/opt/"):
            return self.server.opt_path(seen[len("/opt/"):])
        assert seen.startswith(self.server.home + "/"), "the test server shows only /opt and the home directory"
        return seen
