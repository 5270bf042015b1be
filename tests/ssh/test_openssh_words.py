"""OpenSSH's words as OpenSSH means them: ProxyJump hops, ports and zones, known_hosts paths, RevokedHostKeys.

Each case is read twice: through the installed client (``ssh -G``) and
through our own reader of the file, with no client on the PATH.
"""

import os

import pytest

from varnik.targets.errors import TargetError
from varnik.targets.ssh_config import parse_hop, parse_target, resolve


@pytest.fixture
def client(config_reader):
    return config_reader


def write_config(home, text):
    with open(os.path.join(home, ".ssh", "config"), "w") as config:
        config.write(text)


# -- ProxyJump ---------------------------------------------------------------------

@pytest.mark.parametrize("jump, hops", [
    # ssh -G prints a numeric host in brackets: pi@[127.0.0.1]:2222.
    ("pi@127.0.0.1:2222", [("pi", "127.0.0.1", 2222)]),
    ("pi@[127.0.0.1]:2222", [("pi", "127.0.0.1", 2222)]),
    ("[jump]:23", [(None, "jump", 23)]),
    ("q@[::1]:23", [("q", "::1", 23)]),
    ("a,pi@10.0.0.1:2022", [(None, "a", 22), ("pi", "10.0.0.1", 2022)]),
    ("pi@10.0.0.1:2022,b", [("pi", "10.0.0.1", 2022), (None, "b", 22)]),
    ("ssh://pi@jump:2200", [("pi", "jump", 2200)]),
    ("ssh://p%40i@jump", [("p@i", "jump", 22)]),
    ("ssh://pi@[127.0.0.1]:2222", [("pi", "127.0.0.1", 2222)]),
    ("ssh://[jump]", [(None, "jump", 22)]),
    ("jump:", [(None, "jump", 22)]),
])
def test_proxy_jump_hops_read_as_openssh_reads_them(home, client, jump, hops):
    write_config(home, "Host board\n  HostName 192.0.2.7\n  ProxyJump %s\n" % jump)
    settings = resolve("board")
    assert [(hop.user, hop.hostname, hop.port) for hop in settings.proxy_jump] == hops


@pytest.mark.parametrize("jump", ["jump:0", "ssh://jump:0", "jump:65536", "ssh://pi@[fe80::1%25eth0]:22",
                                  "fe80::1", "[jump]x:22"])
def test_proxy_jump_hops_that_openssh_refuses(home, client, jump):
    write_config(home, "Host board\n  HostName 192.0.2.7\n  ProxyJump %s\n" % jump)
    with pytest.raises(TargetError) as refused:
        resolve("board")
    assert refused.value.exit_status == 64
    assert "ProxyJump" in str(refused.value) or "port" in str(refused.value) or "zone" in str(refused.value)


@pytest.mark.parametrize("text, expected", [
    ("pi@[127.0.0.1]:2222", ("pi", "127.0.0.1", 2222)),
    ("u@v@h", ("u@v", "h", None)),  # the user is what stands before the last @
    ("[fe80::1%eth0]:22", (None, "fe80::1%eth0", 22)),
])
def test_hop_texts(text, expected):
    assert parse_hop(text, "test") == expected


@pytest.mark.parametrize("text, words", [
    ("ssh://board:0", "port is not a number from 1 to 65535"),
    ("ssh://pi@[fe80::1%25eth0]:22", r"plain %, as in ssh://\[fe80::1%eth0\]:22, not with %25"),
])
def test_target_texts_that_openssh_refuses(text, words):
    with pytest.raises(TargetError, match=words) as refused:
        parse_target(text)
    assert refused.value.exit_status == 64


# -- known_hosts and RevokedHostKeys paths -------------------------------------------

def test_user_known_hosts_file_none_means_no_file(home, client, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "none").write_text("")
    write_config(home, "Host board\n  UserKnownHostsFile none\n  GlobalKnownHostsFile none\n")
    settings = resolve("board")
    assert settings.known_hosts is None
    assert settings.global_known_hosts == []


@pytest.mark.parametrize("line, expected", [
    ("UserKnownHostsFile lab/known_hosts", ["lab/known_hosts"]),
    ("UserKnownHostsFile ~/a/kh /abs/kh rel_kh", ["a/kh", "/abs/kh", "rel_kh"]),
    ("UserKnownHostsFile none", []),
])
def test_known_hosts_paths_are_taken_from_the_home(home, client, tmp_path, monkeypatch, line, expected):
    monkeypatch.chdir(tmp_path)  # never the working directory
    write_config(home, "Host board\n  %s\n  GlobalKnownHostsFile none\n" % line)
    settings = resolve("board")
    files = ([settings.known_hosts] if settings.known_hosts else []) + settings.global_known_hosts
    assert files == [os.path.join(home, path) for path in expected]


@pytest.mark.parametrize("given, expected", [("none", None), ("kh", "kh"), ("~/kh", "kh"), ("/abs/kh", "/abs/kh")])
def test_known_hosts_option_as_openssh_takes_a_path(home, tmp_path, monkeypatch, given, expected):
    monkeypatch.chdir(tmp_path)
    settings = resolve("ssh://board", known_hosts=given)
    assert settings.known_hosts == (None if expected is None else os.path.join(home, expected))


@pytest.mark.parametrize("line, expected", [
    ("RevokedHostKeys ~/.ssh/revoked", ".ssh/revoked"),
    ("RevokedHostKeys revoked", "revoked"),
    ("RevokedHostKeys /etc/ssh/revoked", "/etc/ssh/revoked"),
    ("RevokedHostKeys none", None),
    ("", None),
])
def test_revoked_host_keys_file_is_read_from_the_config(home, client, tmp_path, monkeypatch, line, expected):
    monkeypatch.chdir(tmp_path)
    write_config(home, "Host board\n  HostName 192.0.2.7\n  %s\n" % line)
    settings = resolve("board")
    assert settings.revoked_host_keys == (None if expected is None else os.path.join(home, expected))
