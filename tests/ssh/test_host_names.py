"""Host and user names that known_hosts, a command line or a shell would read as more than a name.

Such a name is refused before anything is looked up or connected to, with
exit status 64 and a message that names the character; the ProxyCommand gets
each name as one quoted word.
"""

import os
import shlex
import subprocess
import sys

import pytest

from varnik.targets import open_target
from varnik.targets.errors import TargetError
from varnik.targets.ssh_config import _fill_proxy_command, resolve
from varnik_standin.ssh_helpers import RELAY, alias, needs_sshd


def write_config(home, text):
    with open(os.path.join(home, ".ssh", "config"), "w") as config:
        config.write(text)


@pytest.mark.parametrize("text, config, character", [
    ("board,*", "", "','"),
    ("ssh://pi@board*", "", "'*'"),
    ("board?", "", "'?'"),
    ("!board", "", "'!'"),
    ("pi@[board]", "", "'['"),
    ("board;id", "", "';'"),
    ("board$(id)", "", "'$'"),
    ("board`id`", "", "'`'"),
    ("-oProxyCommand=id", "", "begins with '-'"),
    ("board\x07", "", r"'\x07'"),
    ("aliased", "Host aliased\n  HostName real,*\n", "','"),
    ("aliased", "Host aliased\n  HostName real|id\n", "'|'"),
    ("aliased", "Host aliased\n  User \"pi;id\"\n", "';'"),
    ("aliased", "Host aliased\n  HostKeyAlias any*\n", "'*'"),
    ("p i@board", "", "a space"),
    ("pi&@board", "", "'&'"),
    ("aliased", "Host aliased\n  ProxyJump jump*\n", "'*'"),
    ("aliased", "Host aliased\n  ProxyJump -jump\n", "begins with '-'"),
])
@pytest.mark.parametrize("client", ["ssh", "no ssh"])
def test_unsafe_names_are_refused_before_connecting(home, monkeypatch, text, config, character, client):
    if client == "no ssh":
        monkeypatch.setenv("PATH", os.path.join(home, "empty-bin"))
    write_config(home, config)
    with pytest.raises(TargetError) as refused:
        resolve(text)
    assert refused.value.exit_status == 64
    assert character in str(refused.value)
    assert "cannot be used" in str(refused.value)


@pytest.mark.parametrize("text", ["ssh://pi@board", "pi@board-7.lab", "ssh://[fe80::1]:2222", "ssh://pi%40lab@b",
                                  "under_score", "board%eth0"])
def test_ordinary_names_pass(home, text):
    resolve(text)


def test_proxy_command_gets_quoted_words():
    # The checks keep such names out; the filling quotes all the same.
    line = _fill_proxy_command("relay %h %p %r %n 100%%", "my board", "a b;c", 2222, "~root")
    assert shlex.split(line) == ["relay", "a b;c", "2222", "~root", "my board", "100%"]
    with pytest.raises(TargetError, match="unknown token %x") as refused:
        _fill_proxy_command("relay %x", "b", "b", 22, None)
    assert refused.value.exit_status == 64


@pytest.mark.paramiko_transport
@needs_sshd
def test_proxy_command_runs_in_a_shell_with_each_name_one_word(server, home, tmp_path):
    record = tmp_path / "argv.txt"
    recorder = tmp_path / "record.py"
    recorder.write_text("import sys\nopen(%r, 'w').write(repr(sys.argv[1:]))\n" % str(record))
    # A word that the shell would expand if it were not quoted: ~root is /root.
    alias(home, "tilde", server, "ProxyCommand %s %s %%h %%p %%r %%n; exit 1" % (sys.executable, recorder))
    # The command ends at once, and paramiko reads its closed output until the connect timeout, a CPU's worth: 2 s.
    target = open_target("~root@tilde", identity=server.client_key, connect_timeout=2)
    with pytest.raises(TargetError):
        target.run(["true"])
    target.close()
    assert record.read_text() == repr(["127.0.0.1", str(server.port), "~root", "tilde"])


@pytest.mark.paramiko_transport
@needs_sshd
def test_pattern_host_is_never_recorded_in_known_hosts(server, home, tmp_path):
    # A "Host board*" alias whose ProxyCommand reaches the server, with no
    # HostName: the host name is the text, so "board,*" would connect, and
    # its accepted key would be recorded for the pattern "board,*", that is
    # for every host.
    marker = tmp_path / "proxy-ran"
    relay = tmp_path / "relay.py"
    relay.write_text(RELAY)
    write_config(home, "Host board*\n    Port %d\n    User %s\n    IdentityFile %s\n"
                       "    ProxyCommand sh -c 'touch %s; exec %s %s 127.0.0.1 %%p'\n"
                 % (server.port, server.user, server.client_key, marker, sys.executable, relay))
    env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    env["HOME"] = home
    script = tmp_path / "job.py"
    script.write_text("print('ran')\n")
    known_hosts = os.path.join(home, ".ssh", "known_hosts")

    def pelm(target):
        return subprocess.run([sys.executable, "-m", "varnik", "run", "--target", target, "--accept-new-host-key",
                               str(script)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=60)
    done = pelm("board,*")
    assert done.returncode == 64, done.stderr
    assert done.stdout == ""
    [line] = done.stderr.splitlines()
    assert line.startswith("pelm: error: ") and "','" in line
    assert not marker.exists()
    assert not os.path.exists(known_hosts)
    # The alias itself works, and its key is recorded for its name alone.
    done = pelm("board7")
    assert (done.returncode, done.stdout) == (0, "ran\n"), done.stderr
    with open(known_hosts) as recorded:
        assert [line.split()[0] for line in recorded] == ["[board7]:%d" % server.port]
