"""What needs no server: how an SSH target's settings come from its text,
~/.ssh/config and the options, and how a shell's answer is read."""

import os

import pytest

from varnik.targets import open_target
from varnik.targets.errors import TargetError
from varnik.targets.ssh import SSHTarget, _not_found
from varnik.targets.ssh_config import DEFAULT_CONNECT_TIMEOUT, parse_target, resolve


@pytest.mark.parametrize("text, expected", [
    ("ssh://board", (None, "board", None)),
    ("ssh://pi@board:2222", ("pi", "board", 2222)),
    ("ssh://pi%40lab@Board", ("pi@lab", "Board", None)),
    ("ssh://[::1]:2200", (None, "::1", 2200)),
    ("ssh://pi@[fe80::1]", ("pi", "fe80::1", None)),
    ("ssh://pi@[fe80::1%eth0]:22", ("pi", "fe80::1%eth0", 22)),
    ("SSH://board", (None, "board", None)),
    ("MyBoard", (None, "MyBoard", None)),
    ("pi@board", ("pi", "board", None)),
])
def test_target_texts(text, expected):
    assert parse_target(text) == expected


@pytest.mark.parametrize("text, words", [
    ("ssh://pi@board:99999", "port"),
    ("ssh://pi:hunter2@board", "password does not belong"),
    ("ssh://board/opt", "no path"),
    ("http://board", "only ssh://"),
    ("ssh://", "names no host"),
    # Brackets hold an IPv6 address and nothing else, on every Python version.
    ("ssh://pi@[board]", "brackets hold an IPv6 address, not 'board'"),
    ("ssh://pi:hunter2@[board]:22", "brackets hold an IPv6 address"),
    ("ssh://[1.2.3.4]", "brackets hold an IPv6 address"),
    ("ssh://[v1.fe]", "brackets hold an IPv6 address"),
    ("ssh://pi@[fe80::1", "brackets go around the whole host"),
    ("ssh://pi@board]", "brackets go around the whole host"),
    ("ssh://[::1]x:22", "brackets go around the whole host"),
    ("ssh://pi@[b[oard]]", "brackets go around the whole host"),
    ("@board", "neither"),
    ("a board", "neither"),
])
def test_bad_target_texts(text, words):
    with pytest.raises(TargetError, match=words) as refused:
        parse_target(text)
    assert refused.value.exit_status == 64
    assert "hunter2" not in str(refused.value)


@pytest.fixture
def config(home):
    key = os.path.join(home, "pi_key")
    open(key, "w").close()
    path = os.path.join(home, ".ssh", "config")
    with open(path, "w") as out:
        out.write("Host board\n"
                  "    HostName 192.0.2.7\n"
                  "    User pi\n"
                  "    Port 2222\n"
                  "    IdentityFile %s\n"
                  "    IdentityFile ~/.ssh/missing_key\n"
                  "    ConnectTimeout 3\n"
                  "    ServerAliveInterval 2\n"
                  "Host lab-*\n"
                  "    ProxyJump pi@jump:2022,jump2\n"
                  "    StrictHostKeyChecking accept-new\n"
                  "    UserKnownHostsFile ~/lab_known_hosts\n"
                  "Host strict\n"
                  "    IdentitiesOnly yes\n"
                  "    ProxyCommand nc %%h %%p\n" % key)
    return key


def test_alias_takes_what_the_config_says(config, home):
    settings = resolve("board")
    assert (settings.hostname, settings.user, settings.port) == ("192.0.2.7", "pi", 2222)
    assert settings.identity_files == [config]  # the missing file is passed over, as OpenSSH does
    assert (settings.connect_timeout, settings.keepalive_interval) == (3.0, 2.0)
    assert settings.known_hosts == os.path.join(home, ".ssh", "known_hosts")
    assert not settings.accept_new_host_key
    assert settings.host_key_name == "[192.0.2.7]:2222"


def test_target_text_and_options_win_over_the_config(config):
    settings = resolve("ssh://admin@board:2200", connect_timeout=7, timeout=30)
    assert (settings.user, settings.port, settings.connect_timeout, settings.command_timeout) == \
        ("admin", 2200, 7.0, 30.0)
    assert settings.hostname == "192.0.2.7"


def test_proxy_jump_and_host_key_settings(config, home):
    settings = resolve("lab-7")
    assert [(hop.user, hop.hostname, hop.port) for hop in settings.proxy_jump] == \
        [("pi", "jump", 2022), (None, "jump2", 22)]
    assert settings.accept_new_host_key
    assert settings.known_hosts == os.path.join(home, "lab_known_hosts")


def test_identities_only_and_proxy_command(config):
    settings = resolve("strict")
    assert (settings.allow_agent, settings.look_for_keys) == (False, False)
    assert settings.proxy_command == "nc strict 22"


def test_defaults_without_a_config(home):
    settings = resolve("ssh://board")
    assert (settings.hostname, settings.port, settings.user) == ("board", 22, None)
    assert settings.connect_timeout == DEFAULT_CONNECT_TIMEOUT
    assert settings.command_timeout is None
    assert (settings.allow_agent, settings.look_for_keys, settings.accept_new_host_key) == (True, True, False)


@pytest.mark.paramiko_transport
def test_password_is_never_shown(home, monkeypatch):
    monkeypatch.setenv("BOARD_PW", "pa55-w0rd")
    target = open_target("ssh://pi@board", password_env="BOARD_PW")
    assert isinstance(target, SSHTarget)
    assert target.settings.password is not None and target.settings.password.reveal() == "pa55-w0rd"
    assert "pa55-w0rd" not in repr(target) + repr(target.settings) + str(vars(target))


@pytest.mark.parametrize("options, words, status", [
    ({"password_env": "PELM_TEST_UNSET_VARIABLE"}, "PELM_TEST_UNSET_VARIABLE.*not set", 64),
    ({"identity": "/nonexistent/key"}, "identity file /nonexistent/key does not exist", 66),
    ({"connect_timeout": 0}, "more than 0", 64),
    ({"ssh_config": "/nonexistent/config"}, "does not exist", 66),
])
def test_settings_that_cannot_be_used(home, monkeypatch, options, words, status):
    monkeypatch.delenv("PELM_TEST_UNSET_VARIABLE", raising=False)
    with pytest.raises(TargetError, match=words) as refused:
        SSHTarget.from_text("ssh://board", **options)
    assert refused.value.exit_status == status


def test_unknown_option_is_a_programming_error(home):
    with pytest.raises(TypeError, match="identty"):
        SSHTarget.from_text("ssh://board", identty="x")


@pytest.mark.parametrize("stderr, missing", [
    ("bash: line 1: python: command not found\n", True),
    ("sh: 1: python: not found\n", True),
    ("sh: python: not found\n", True),
    ("zsh:1: command not found: python\n", True),
    ("fish: Unknown command: python\n", True),
    ("bash: line 1: python3: command not found\n", False),
    ("Traceback ...\nModuleNotFoundError: No module named 'python'\n", False),
    ("bash: line 1: mypython: command not found\n", False),
    ("/usr/bin/env: 'ruby': No such file or directory\n", False),
])
def test_shell_saying_python_is_missing(stderr, missing):
    assert _not_found("python", stderr) is missing
