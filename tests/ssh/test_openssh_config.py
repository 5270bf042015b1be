"""Targets resolved as OpenSSH's client resolves them: by asking it (ssh -G), or by our reader without one."""

import os
import subprocess

import pytest

from varnik.targets.errors import TargetError, UnknownHostKeyError
from varnik.targets.ssh_config import DEFAULT_CONNECT_TIMEOUT, DEFAULT_KEEPALIVE_INTERVAL, resolve
from varnik_standin.ssh_helpers import needs_sshd


@pytest.fixture(params=["client", "no client"])
def resolver(request, home, monkeypatch):
    """Resolve with OpenSSH's client, and with our reader (no ssh on the PATH)."""
    if request.param == "no client":
        monkeypatch.setenv("PATH", os.path.join(home, "no-bin"))
    return request.param


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    return path


def user_config(home, text):
    return write(os.path.join(home, ".ssh", "config"), text)


def test_include_with_a_glob(home, resolver):
    included = os.path.join(home, ".ssh", "config.d")
    write(os.path.join(included, "10-lab.conf"), "Host lab-*\n    User labuser\n    Port 2201\n")
    write(os.path.join(included, "20-board.conf"), "Host board7\n    HostName 192.0.2.7\n    Port 2207\n")
    write(os.path.join(included, "README"), "Host board7\n    HostName 192.0.2.99\n")  # not matched by *.conf
    user_config(home, "Include %s/*.conf\nHost *\n    User fallback\n" % included)
    board = resolve("board7")
    assert (board.hostname, board.port, board.user) == ("192.0.2.7", 2207, "fallback")
    lab = resolve("lab-3")
    assert (lab.hostname, lab.port, lab.user) == ("lab-3", 2201, "labuser")


def test_include_inside_a_host_block_applies_to_that_host_only(home, resolver):
    extra = write(os.path.join(home, "extra.conf"), "Port 2299\n")
    user_config(home, "Host special\n    Include %s\nHost *\n    Port 2200\n" % extra)
    assert resolve("special").port == 2299
    assert resolve("other").port == 2200


def test_match_host_and_originalhost(home, resolver):
    user_config(home, "Host b1\n    HostName 10.9.0.1\n"
                      "Match host 10.9.*\n    User lab\n"
                      "Match originalhost b* !host 10.9.*\n    Port 2300\n"
                      "Match all\n    ConnectTimeout 4\n")
    first = resolve("b1")
    assert (first.hostname, first.user, first.port, first.connect_timeout) == ("10.9.0.1", "lab", 22, 4)
    second = resolve("b2")
    assert (second.hostname, second.user, second.port) == ("b2", None, 2300)


def test_text_and_options_win_over_match_user(home, resolver):
    user_config(home, "Host b\n    User configured\n    Port 2000\nMatch user given\n    HostName 192.0.2.5\n")
    settings = resolve("given@b")
    assert (settings.user, settings.hostname, settings.port) == ("given", "192.0.2.5", 2000)
    settings = resolve("ssh://b:2222", user="given")
    assert (settings.user, settings.hostname, settings.port) == ("given", "192.0.2.5", 2222)


def test_settings_read_from_the_config(home, resolver):
    key = write(os.path.join(home, ".ssh", "keys", "b.example.key"), "")
    user_config(home, "Host b\n    HostName b.example\n    IdentityFile %d/.ssh/keys/%h.key\n"
                      "    IdentityFile ~/.ssh/missing\n    IdentitiesOnly yes\n"
                      "    HostKeyAlias board-b\n    HashKnownHosts yes\n    StrictHostKeyChecking accept-new\n"
                      "    UserKnownHostsFile ~/lab_hosts ~/more_hosts\n    GlobalKnownHostsFile /etc/lab_hosts\n"
                      "    ServerAliveInterval 2\n    ServerAliveCountMax 5\n    ConnectTimeout 7\n")
    settings = resolve("b")
    assert settings.identity_files == [key]
    assert (settings.allow_agent, settings.look_for_keys) == (False, False)
    assert (settings.host_key_alias, settings.host_key_name) == ("board-b", "board-b")
    assert settings.hash_known_hosts and settings.accept_new_host_key
    assert settings.known_hosts == os.path.join(home, "lab_hosts")
    assert settings.global_known_hosts == [os.path.join(home, "more_hosts"), "/etc/lab_hosts"]
    assert (settings.keepalive_interval, settings.keepalive_count_max, settings.connect_timeout) == (2, 5, 7)


def test_tokens_of_identity_files(home, resolver):
    import pwd
    import socket
    name = "%s-%d-%s-%s-pi-b-2200-%s.key" % (socket.gethostname(), os.getuid(), "alias-b", "192.0.2.4",
                                            pwd.getpwuid(os.getuid()).pw_name)
    key = write(os.path.join(home, ".ssh", name), "")
    user_config(home, "Host b\n    HostName 192.0.2.4\n    HostKeyAlias alias-b\n"
                      "    IdentityFile ~/.ssh/%L-%i-%k-%h-%r-%n-%p-%u.key\n"
                      "    IdentityFile %d/.ssh/100%%-%l.key\n")
    assert resolve("ssh://pi@b:2200").identity_files == [key]
    write(os.path.join(home, ".ssh", "100%%-%s.key" % socket.gethostname().split(".")[0]), "")
    assert len(resolve("ssh://pi@b:2200").identity_files) == 2
    user_config(home, "Host b\n    IdentityFile ~/.ssh/%Z\n")
    with pytest.raises(TargetError, match="unknown token %Z") as refused:
        resolve("b")
    assert refused.value.exit_status == 64


def test_defaults_where_the_config_says_nothing(home, resolver):
    user_config(home, "Host b\n    HostName 192.0.2.1\n")
    settings = resolve("b")
    assert settings.identity_files == []  # the client lists its default key files: ours are look_for_keys
    assert (settings.allow_agent, settings.look_for_keys) == (True, True)
    assert settings.connect_timeout == DEFAULT_CONNECT_TIMEOUT  # "connecttimeout none" to the client
    assert (settings.keepalive_interval, settings.keepalive_count_max) == (DEFAULT_KEEPALIVE_INTERVAL, 3)
    assert settings.known_hosts == os.path.join(home, ".ssh", "known_hosts")
    assert (settings.user, settings.host_key_alias, settings.hash_known_hosts) == (None, None, False)
    assert (settings.accept_new_host_key, settings.proxy_command, settings.proxy_jump) == (False, None, [])


def test_match_exec_is_the_clients_alone(home, resolver):
    user_config(home, "Match exec true\n    Port 2345\n")
    if resolver == "client":
        assert resolve("b").port == 2345
    else:
        with pytest.raises(TargetError, match="Match exec needs OpenSSH's client") as refused:
            resolve("b")
        assert refused.value.exit_status == 64


def test_a_config_the_client_refuses(home):
    user_config(home, "Host b\n    NoSuchOption yes\n")
    with pytest.raises(TargetError, match="(?i)bad configuration option") as refused:
        resolve("b")
    assert refused.value.exit_status == 64


def test_the_client_is_asked_without_a_shell(home, tmp_path):
    # A host text that a shell would run as a command never reaches one.
    marker = tmp_path / "ran"
    user_config(home, "")
    with pytest.raises(TargetError):
        resolve("b$(touch %s)" % marker)
    assert not marker.exists()


@needs_sshd
def test_host_key_alias_names_the_key_in_known_hosts(server, connect, home):
    known_hosts = os.path.join(home, ".ssh", "known_hosts")
    user_config(home, "Host aliased\n    HostName 127.0.0.1\n    Port %d\n    User %s\n    IdentityFile %s\n"
                      "    HostKeyAlias my-board\n" % (server.port, server.user, server.client_key))
    with pytest.raises(UnknownHostKeyError, match="my-board"):
        connect(None, text="aliased").run(["true"])
    # Accepted once, the key is recorded under the alias, without the port, as OpenSSH records it.
    assert connect(None, text="aliased", accept_new_host_key=True).run(["true"])["rc"] == 0
    with open(known_hosts) as recorded:
        assert recorded.read() == "my-board " + " ".join(server.host_key_line.split()[1:]) + "\n"
    assert connect(None, text="aliased").run(["true"])["rc"] == 0
    ssh = server.ssh_command(known_hosts)
    assert subprocess.run(ssh[:1] + ["-o", "HostKeyAlias=my-board"] + ssh[1:] + ["true"],
                          stdin=subprocess.DEVNULL).returncode == 0
    # The host's own name is not known: the alias is all that was recorded.
    with pytest.raises(UnknownHostKeyError):
        connect(server, known=False).run(["true"])


@pytest.fixture
def recording_ssh(home, monkeypatch):
    """An "ssh" first on the PATH that notes each call and fails."""
    bindir = os.path.join(home, "bin")
    calls = os.path.join(home, "ssh-calls")
    write(os.path.join(bindir, "ssh"), "#!/bin/sh\necho \"$@\" >> %s\nexit 1\n" % calls)
    os.chmod(os.path.join(bindir, "ssh"), 0o755)
    monkeypatch.setenv("PATH", bindir + os.pathsep + os.environ.get("PATH", ""))
    return calls


def test_without_a_config_file_the_client_is_not_asked(home, recording_ssh):
    settings = resolve("ssh://pi@Board.Lab:2200")
    assert (settings.host, settings.hostname, settings.user, settings.port) == ("Board.Lab", "board.lab", "pi", 2200)
    assert not os.path.exists(recording_ssh)
    user_config(home, "Host other\n    Port 2\n")
    with pytest.raises(TargetError) as refused:
        resolve("ssh://pi@Board.Lab:2200")
    assert refused.value.exit_status == 64
    with open(recording_ssh) as calls:
        assert calls.read().split() == ["-G", "-N", "-F", os.path.join(home, ".ssh", "config"), "-l", "pi", "-p",
                                        "2200", "--", "Board.Lab"]
