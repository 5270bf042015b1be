"""Host keys in known_hosts: revoked keys, hashed names when recording, and key kinds."""

import os
import subprocess

import paramiko
import pytest

from openssh_server import SSHServer, keygen
from ssh_helpers import needs_sshd, running_server
from varnik.targets.errors import RevokedHostKeyError

pytestmark = needs_sshd


def server_key(server: SSHServer) -> paramiko.PKey:
    return paramiko.Ed25519Key.from_private_key_file(server.host_key)


@pytest.mark.parametrize("where", ["user file", "global file"])
@pytest.mark.parametrize("also_recorded, accept_new", [(False, False), (False, True), (True, False), (True, True)])
def test_revoked_key_is_always_refused_and_never_recorded(server, connect, home, tmp_path, where, also_recorded,
                                                          accept_new):
    key = server_key(server)
    known_hosts = os.path.join(home, ".ssh", "known_hosts")
    revoking = known_hosts if where == "user file" else str(tmp_path / "ssh_known_hosts")
    lines = {known_hosts: [], revoking: []}
    if also_recorded:  # recorded as the host's key as well: the revocation wins
        lines[known_hosts].append(server.host_key_line)
    lines[revoking] += ["# revoked after the board was lost\n",
                        "@revoked * %s %s\n" % (key.get_name(), key.get_base64())]
    for path, content in lines.items():
        with open(path, "w") as out:
            out.writelines(content)
    before = {path: open(path).read() for path in lines}
    config = os.path.join(home, ".ssh", "config")
    with open(config, "w") as out:
        out.write("GlobalKnownHostsFile %s\n" % revoking)
    with pytest.raises(RevokedHostKeyError) as refused:
        connect(server, known=False, accept_new_host_key=accept_new).run(["true"])
    assert refused.value.exit_status == 76
    message = str(refused.value)
    assert "REVOKED" in message and key.fingerprint in message
    assert "%s line %d" % (revoking, len(lines[revoking])) in message
    assert refused.value.fingerprint == key.fingerprint
    assert {path: open(path).read() for path in lines} == before


def test_revoked_key_refused_before_any_login(own_server, connect, home):
    key = server_key(own_server)
    with open(os.path.join(home, ".ssh", "known_hosts"), "w") as out:
        out.write(own_server.host_key_line + "@revoked [127.0.0.1]:%d %s %s\n"
                  % (own_server.port, key.get_name(), key.get_base64()))
    with pytest.raises(RevokedHostKeyError):
        connect(own_server, known=False).run(["true"])
    with open(own_server.log_path) as log:
        text = log.read()
    assert "Accepted" not in text and "Failed" not in text and "userauth" not in text.lower()


def test_other_revoked_keys_do_not_matter(server, connect, home, tmp_path):
    other = paramiko.Ed25519Key.from_private_key_file(keygen(str(tmp_path / "other")))
    with open(os.path.join(home, ".ssh", "known_hosts"), "w") as out:
        out.write("@revoked * %s %s\n%s" % (other.get_name(), other.get_base64(), server.host_key_line))
    assert connect(server, known=False).run(["true"])["rc"] == 0


@pytest.mark.parametrize("hashed", [True, False])
def test_accepted_key_is_recorded_as_hash_known_hosts_says(server, connect, home, hashed):
    with open(os.path.join(home, ".ssh", "config"), "w") as out:
        out.write("HashKnownHosts %s\n" % ("yes" if hashed else "no"))
    known_hosts = os.path.join(home, ".ssh", "known_hosts")
    assert connect(server, known=False, accept_new_host_key=True).run(["true"])["rc"] == 0
    with open(known_hosts) as recorded:
        [line] = recorded.read().splitlines()
    name = "[127.0.0.1]:%d" % server.port
    assert line.startswith("|1|") is hashed
    assert (name in line) is not hashed
    assert line.split()[1:] == server.host_key_line.split()[1:]
    # Both our next connection and OpenSSH's client find the host under that line.
    assert connect(server, known=False).run(["true"])["rc"] == 0
    found = subprocess.run(["ssh-keygen", "-F", name, "-f", known_hosts], stdout=subprocess.PIPE,
                           universal_newlines=True)
    assert found.returncode == 0 and line in found.stdout
    assert subprocess.run(server.ssh_command(known_hosts) + ["true"], stdin=subprocess.DEVNULL).returncode == 0


@pytest.fixture(scope="module")
def two_key_server():
    """A server with an RSA host key besides its ed25519 one."""
    import contextlib
    import tempfile
    rsa = keygen(os.path.join(tempfile.mkdtemp(prefix="pelm-rsa-"), "host_rsa"), kind="rsa")
    os.chmod(os.path.dirname(rsa), 0o755)
    with contextlib.contextmanager(running_server)("pelm-sshd-2keys-", extra_config=["HostKey %s" % rsa]) as server:
        server.rsa_key = paramiko.RSAKey.from_private_key_file(rsa)
        yield server


def test_recorded_kind_of_key_is_asked_for(two_key_server, connect, home):
    # Only the RSA key is recorded: the server must be asked for that one,
    # not for the ed25519 key that a client prefers by default.
    key = two_key_server.rsa_key
    with open(os.path.join(home, ".ssh", "known_hosts"), "w") as out:
        out.write("[127.0.0.1]:%d %s %s\n" % (two_key_server.port, key.get_name(), key.get_base64()))
    assert connect(two_key_server, known=False).run(["true"])["rc"] == 0
