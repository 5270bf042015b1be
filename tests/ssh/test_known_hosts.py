"""Host keys in known_hosts: revoked keys, hashed names when recording, and key kinds."""

import os
import shutil
import subprocess

import paramiko
import pytest

from varnik.targets.errors import HostKeyError, RevokedHostKeyError, UnknownHostKeyError
from varnik_standin.openssh_server import SSHServer, keygen
from varnik_standin.ssh_helpers import needs_sshd, pelm, running_server, trust

pytestmark = needs_sshd

KEYGEN = shutil.which("ssh-keygen") or "ssh-keygen"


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
def two_key_server(tmp_path_factory):
    """A server with an RSA host key besides its ed25519 one."""
    import contextlib
    rsa = keygen(str(tmp_path_factory.mktemp("pelm-rsa") / "host_rsa"), kind="rsa")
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


# -- RevokedHostKeys and where known_hosts files are ---------------------------------

def write_config(home, *lines):
    with open(os.path.join(home, ".ssh", "config"), "w") as out:
        out.write("Host *\n" + "".join("    %s\n" % line for line in lines))


@pytest.mark.parametrize("form", ["public keys", "KRL"])
@pytest.mark.parametrize("revokes", [True, False])
def test_revoked_host_keys_file_of_the_config(server, connect, home, tmp_path, config_reader, form, revokes):
    listed = server.host_key + ".pub"
    if not revokes:
        listed = str(tmp_path / "other.pub")
        subprocess.run([KEYGEN, "-q", "-t", "ed25519", "-N", "", "-f", listed[:-4]], check=True,
                       stdin=subprocess.DEVNULL)
    revoked = os.path.join(home, ".ssh", "revoked_keys")
    if form == "KRL":
        subprocess.run([KEYGEN, "-q", "-k", "-f", revoked, listed], check=True, stdin=subprocess.DEVNULL)
    else:
        with open(listed) as public, open(revoked, "w") as out:
            out.write("# boards that were lost\n\n" + public.read())
    write_config(home, "RevokedHostKeys ~/.ssh/revoked_keys")
    target = connect(server)  # recorded as known, too: the revocation wins
    if form == "KRL" and config_reader == "no ssh":
        # Without ssh-keygen a KRL cannot be read: every key is refused, as OpenSSH refuses them.
        with pytest.raises(HostKeyError, match="it is a KRL, and ssh-keygen cannot check it") as refused:
            target.run(["true"])
        assert refused.value.exit_status == 76
        return
    if not revokes:
        assert target.run(["true"])["rc"] == 0
        return
    with pytest.raises(RevokedHostKeyError) as refused:
        target.run(["true"])
    assert refused.value.exit_status == 76
    assert "REVOKED" in str(refused.value) and "RevokedHostKeys file %s" % revoked in str(refused.value)


def test_unreadable_revoked_host_keys_file_refuses_every_key(server, connect, home, config_reader):
    write_config(home, "RevokedHostKeys ~/.ssh/no_such_file")
    with pytest.raises(HostKeyError) as refused:
        connect(server).run(["true"])
    assert refused.value.exit_status == 76
    message = str(refused.value)
    assert os.path.join(home, ".ssh", "no_such_file") in message and "change the RevokedHostKeys line" in message


@pytest.mark.paramiko_transport
def test_pelm_refuses_a_board_revoked_by_the_config(server, home, tmp_path):
    trust(home, server)
    with open(os.path.join(home, ".ssh", "revoked_keys"), "w") as out, open(server.host_key + ".pub") as public:
        out.write(public.read())
    write_config(home, "RevokedHostKeys ~/.ssh/revoked_keys", "IdentityFile %s" % server.client_key)
    script = tmp_path / "job.py"
    script.write_text("print('ran')\n")
    done = pelm("run", "--target", server.url, str(script), home=home, cwd=str(tmp_path))
    assert (done.returncode, done.stdout) == (76, ""), done.stderr
    assert "IS REVOKED" in done.stderr


@pytest.mark.parametrize("accept_new", [False, True])
def test_user_known_hosts_file_none_is_no_file(server, connect, home, tmp_path, monkeypatch, config_reader,
                                              accept_new):
    # A file named "none" in the working directory, holding the board's key: never read, never written.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "none").write_text(server.host_key_line)
    write_config(home, "UserKnownHostsFile none", "GlobalKnownHostsFile none")
    with pytest.raises(UnknownHostKeyError) as refused:
        connect(server, known=False, accept_new_host_key=accept_new).run(["true"])
    assert refused.value.exit_status == 78
    if accept_new:
        assert "UserKnownHostsFile none there is no file to record it in" in str(refused.value)
    assert (tmp_path / "none").read_text() == server.host_key_line
    assert sorted(os.listdir(str(tmp_path))) == ["home", "none"]


def test_relative_known_hosts_file_is_in_the_home(server, connect, home, tmp_path, monkeypatch, config_reader):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    (work / "lab_hosts").write_text(server.host_key_line)  # a file of the same name here is not read
    write_config(home, "UserKnownHostsFile lab_hosts", "GlobalKnownHostsFile none")
    with pytest.raises(UnknownHostKeyError):
        connect(server, known=False).run(["true"])
    assert connect(server, known=False, accept_new_host_key=True).run(["true"])["rc"] == 0
    with open(os.path.join(home, "lab_hosts")) as recorded:
        assert recorded.read() == server.host_key_line
    assert connect(server, known=False).run(["true"])["rc"] == 0
    assert (work / "lab_hosts").read_text() == server.host_key_line
