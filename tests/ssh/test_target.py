"""The SSH target and the Linux host on it, against a real OpenSSH server."""

import contextlib
import os
import subprocess
import sys
import time

import paramiko
import pytest
from paramiko.sftp import CMD_READ, CMD_WRITE

from varnik.exception.command_exception import CommandFailedException
from varnik.host.linux.linux import Linux
from varnik.targets.errors import (
    AuthenticationError,
    ChangedHostKeyError,
    NoPythonError,
    RefusedConnectionError,
    TargetError,
    TargetTimeoutError,
    UnknownHostKeyError,
)
from varnik_standin.openssh_server import SSHServer, keygen
from varnik_standin.ssh_helpers import RELAY, alias, needs_sshd, running_server, trust

pytestmark = needs_sshd

SCRIPT = "/opt/custom_raspi_cmd.py"


def write_script(host: Linux, lines: list) -> None:
    host.delete_file(SCRIPT)
    host.create_file(SCRIPT)
    for line in lines:
        host.write_to_file(SCRIPT, line)


def logins(server: SSHServer) -> int:
    with open(server.log_path, errors="replace") as log:
        return log.read().count("Accepted publickey")


# -- scripts end to end ---------------------------------------------------------


@pytest.mark.parametrize("how", ["url", "alias"])
def test_script_with_both_outputs_and_exit_status(server, connect, home, how):
    if how == "alias":
        alias(home, "board", server)
        target = connect(server, text="board", identity=None)
    else:
        target = connect(server)
    with Linux(target) as host:
        write_script(host, ["import sys", "print('out é')", "sys.stderr.write('err\\n')", "sys.exit(3)"])
        info = host.run({"command": ["python", SCRIPT], "checkrc": 0})
        assert (info["rc"], info["stdout"], info["stderr"]) == (3, "out é\n", "err\n")
        with pytest.raises(CommandFailedException):
            host.run({"command": ["python", SCRIPT], "checkrc": 1})
        with open(server.opt_path("custom_raspi_cmd.py"), encoding="utf-8") as written:
            assert written.read().splitlines()[1] == "print('out é')"


def test_real_opt_is_untouched(server, connect):
    before = os.path.exists(SCRIPT) and os.stat(SCRIPT)
    target = connect(server)
    target.create_file(SCRIPT)
    target.write_to_file(SCRIPT, "print(1)")
    assert target.run(["python", SCRIPT])["stdout"] == "1\n"
    assert (os.path.exists(SCRIPT) and os.stat(SCRIPT)) == before


def test_creating_a_file_in_a_missing_directory_names_the_operation(server, connect):
    with pytest.raises(TargetError, match="creating /nonexistent-dir/x"):
        connect(server).create_file("/nonexistent-dir/x")


class _ClaimsEarlierPaths(str):
    """A path that claims to equal the paths written to before it in the test below."""

    def __eq__(self, other: object) -> bool:
        return other in ("/opt/a.txt", "/opt/b.txt") or str.__eq__(self, other)

    def __ne__(self, other: object) -> bool:
        return not self == other

    __hash__ = str.__hash__


def test_lines_to_files_in_turn_each_reach_their_own(server, connect):
    target = connect(server)
    writes = [("/opt/a.txt", "a1"), ("/opt/b.txt", "b1"), ("/opt//a.txt", "a2"), ("/opt/./b.txt", "b2"),
              ("/opt/b.txt", "b3"), (_ClaimsEarlierPaths("/opt/c.txt"), "c1"), ("/opt/a.txt", "a3"),
              (_ClaimsEarlierPaths("/opt/b.txt"), "b4")]
    for path, line in writes:
        target.write_to_file(path, line)
    target.run(["true"])
    for name, expected in (("a.txt", "a1\na2\na3\n"), ("b.txt", "b1\nb2\nb3\nb4\n"), ("c.txt", "c1\n")):
        with open(server.opt_path(name)) as written:
            assert written.read() == expected, name


class _Requests:
    """Counts the SFTP requests: the pipelined writes and read-backs (their sizes), and all the others."""

    def __init__(self, monkeypatch):
        self.waited = 0
        self.writes = []
        self.reads = []
        real_request = paramiko.SFTPClient._async_request

        def request(client, fileobj, kind, *args):
            if kind == CMD_WRITE:
                self.writes.append(len(args[-1]))
            elif kind == CMD_READ and fileobj is not type(None):  # pipelined, not the lock record's read
                self.reads.append(args[-1])
            else:
                self.waited += 1
            return real_request(client, fileobj, kind, *args)

        monkeypatch.setattr(paramiko.SFTPClient, "_async_request", request)


def test_round_trips_do_not_grow_with_lines(server, connect, monkeypatch):
    target = connect(server)
    with Linux(target) as host:
        host.run({"command": ["true"]})  # connected and logged in
        counts = {}
        for n in (10, 10000):
            lines = ["x_%d = %d  # padding padding padding" % (i, i) for i in range(n - 1)] + ["print(x_0 + %d)" % n]
            with target.lock():  # taken here, so that only the script's own requests are counted
                requests = _Requests(monkeypatch)
                write_script(host, lines)
                info = host.run({"command": ["python", SCRIPT], "checkrc": 1})
            assert info["stdout"] == "%d\n" % n
            with open(server.opt_path("custom_raspi_cmd.py")) as written:
                assert written.read() == "".join(line + "\n" for line in lines)
            size = sum(len(line) + 1 for line in lines)
            assert sum(requests.writes) == size
            assert max(requests.writes) <= 32 * 1024
            assert len(requests.writes) == -(-size // (32 * 1024))
            assert sum(requests.reads) == size and len(requests.reads) == len(requests.writes)  # the digest
            counts[n] = requests.waited
            monkeypatch.undo()
        assert counts[10] == counts[10000]


def test_megabytes_on_both_streams_at_once(server, connect):
    # Four MiB to standard error first, then to standard output: a reader
    # that waited for one stream to end before reading the other would stall.
    code = ("import sys\n"
            "for stream, ch in ((sys.stderr, 'e'), (sys.stdout, 'o'), (sys.stderr, 'E')):\n"
            "    for i in range(2048):\n"
            "        stream.write(ch * 1023 + '\\n')\n"
            "    stream.flush()\n")
    result = connect(server).run(["python", "-c", code], timeout=60)
    assert result["rc"] == 0
    assert result["stdout"] == ("o" * 1023 + "\n") * 2048
    assert result["stderr"] == ("e" * 1023 + "\n") * 2048 + ("E" * 1023 + "\n") * 2048


def test_one_connection_across_calls(own_server, connect):
    target = connect(own_server)
    with Linux(target) as host:
        for i in range(5):
            write_script(host, ["print(%d)" % i])
            assert host.run({"command": ["python", SCRIPT]})["stdout"] == "%d\n" % i
    assert logins(own_server) == 1


# -- host keys ----------------------------------------------------------------------


def _fingerprint(server: SSHServer) -> str:
    out = subprocess.run(["ssh-keygen", "-l", "-f", server.host_key + ".pub"], stdout=subprocess.PIPE,
                         universal_newlines=True, check=True).stdout
    return out.split()[1]


def test_unknown_host_key_is_refused_then_accepted_once(server, connect, home):
    known_hosts = os.path.join(home, ".ssh", "known_hosts")
    with pytest.raises(UnknownHostKeyError) as refused:
        connect(server, known=False).run(["true"])
    assert refused.value.exit_status == 78
    assert refused.value.fingerprint == _fingerprint(server)
    assert _fingerprint(server) in str(refused.value)
    assert "--accept-new-host-key" in str(refused.value)
    assert not os.path.exists(known_hosts)

    assert connect(server, known=False, accept_new_host_key=True).run(["true"])["rc"] == 0
    with open(known_hosts) as recorded:
        assert recorded.read() == server.host_key_line
    # Recorded for good: without the option, and for OpenSSH's own client too.
    assert connect(server, known=False).run(["true"])["rc"] == 0
    assert subprocess.run(server.ssh_command(known_hosts) + ["true"], stdin=subprocess.DEVNULL).returncode == 0


def test_known_hosts_as_openssh_writes_it(server, connect, home, tmp_path):
    known_hosts = os.path.join(home, ".ssh", "known_hosts")
    with open(known_hosts, "w") as out:
        out.write(server.host_key_line)
    # Hashed names, as ssh-keygen -H (and HashKnownHosts yes) write them.
    subprocess.run(["ssh-keygen", "-q", "-H", "-f", known_hosts], check=True, stdout=subprocess.DEVNULL)
    other = paramiko.Ed25519Key.from_private_key_file(keygen(str(tmp_path / "other_host_key")))
    with open(known_hosts, "a") as out:
        out.write("# a comment\n"
                  "@cert-authority *.example.com %s %s\n"
                  "@revoked * %s %s\n"
                  "damaged-line ssh-ed25519 !!!not-base64\n"
                  "elsewhere ssh-unknown-type AAAA\n"
                  "\n" % (other.get_name(), other.get_base64(), other.get_name(), other.get_base64()))
    with open(known_hosts) as hashed:
        assert "[127.0.0.1]" not in hashed.read()
    assert connect(server, known=False).run(["true"])["rc"] == 0


@pytest.mark.parametrize("accept_new", [False, True])
def test_changed_host_key_is_always_refused(server, connect, home, tmp_path, accept_new):
    other = paramiko.Ed25519Key.from_private_key_file(keygen(str(tmp_path / "other_host_key")))
    known_hosts = os.path.join(home, ".ssh", "known_hosts")
    line = "[127.0.0.1]:%d %s %s\n" % (server.port, other.get_name(), other.get_base64())
    with open(known_hosts, "w") as out:
        out.write(line)
    with pytest.raises(ChangedHostKeyError) as refused:
        connect(server, known=False, accept_new_host_key=accept_new).run(["true"])
    assert refused.value.exit_status == 76
    assert refused.value.fingerprint == _fingerprint(server)
    assert other.fingerprint in str(refused.value)
    with open(known_hosts) as kept:
        assert kept.read() == line


# -- logging in ----------------------------------------------------------------------


def test_key_that_is_not_authorized_is_refused(server, connect, tmp_path):
    stranger = keygen(str(tmp_path / "stranger"))
    with pytest.raises(AuthenticationError) as refused:
        connect(server, identity=stranger).run(["true"])
    assert refused.value.exit_status == 77
    assert stranger in str(refused.value)


@pytest.mark.parametrize("password, works", [("s3cret-Pa55", True), ("wrong-Pa55", False)])
def test_password_from_environment(password_server, connect, home, monkeypatch, password, works):
    monkeypatch.setenv("PELM_TEST_PASSWORD", password)
    target = connect(password_server, identity=None, password_env="PELM_TEST_PASSWORD",
                     allow_agent=False, look_for_keys=False)
    assert password not in repr(target) + repr(target.settings)
    if works:
        assert target.run(["python", "-c", "print(6 * 7)"])["stdout"] == "42\n"
    else:
        with pytest.raises(AuthenticationError) as refused:
            target.run(["true"])
        assert password not in str(refused.value)
        assert "a password" in str(refused.value)


# -- the connection going away ------------------------------------------------------------


def test_reconnects_once_after_server_restart(own_server, connect):
    target = connect(own_server)
    assert target.run(["python", "-c", "print('first')"])["stdout"] == "first\n"
    own_server.stop()
    own_server.start()
    target.create_file("/opt/after.txt")  # the first call after the restart
    target.write_to_file("/opt/after.txt", "ok")
    assert target.run(["cat", "/opt/after.txt"])["stdout"] == "ok\n"
    assert logins(own_server) == 2


def test_server_stopped_for_good(own_server, connect):
    target = connect(own_server)
    assert target.run(["true"])["rc"] == 0
    own_server.stop()
    target.write_to_file(SCRIPT, "print(1)")
    started = time.monotonic()
    with pytest.raises(RefusedConnectionError) as failed:
        target.run(["python", SCRIPT])
    assert time.monotonic() - started < 5
    assert failed.value.exit_status == 69
    assert "lost and cannot be made again" in str(failed.value)
    target.close()  # the lines that could not be sent are dropped, not tried again


def test_timeout_kills_the_command_and_keeps_the_connection(server, connect):
    target = connect(server)
    started = time.monotonic()
    with pytest.raises(TargetTimeoutError) as timed_out:
        target.run(["python", "-c", "import os, time; open('/opt/sleeper.pid', 'w').write(str(os.getpid())); "
                    "time.sleep(60)"], timeout=1)
    assert 1 <= time.monotonic() - started < 10
    assert timed_out.value.exit_status == 124
    with open(server.opt_path("sleeper.pid")) as pid_file:
        pid = int(pid_file.read())
    deadline = time.monotonic() + 5
    while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists("/proc/%d" % pid), "the timed-out command still runs"
    assert target.run(["python", "-c", "print('still here')"])["stdout"] == "still here\n"


def test_no_python_on_the_target(nopython_server, connect):
    target = connect(nopython_server)
    with pytest.raises(NoPythonError) as missing:
        target.run(["python", SCRIPT])
    assert missing.value.exit_status == 127
    assert "not found" in str(missing.value)
    # Another program that is missing is the command's own failure.
    assert target.run(["no-such-program"])["rc"] == 127


# -- ~/.ssh/config --------------------------------------------------------------------


def test_proxy_jump_through_two_hosts(connect, home):
    # Each hop may forward only to the next one, as on a real network where
    # the first jump host cannot see the board.
    with contextlib.ExitStack() as stack:
        def start(name, **kwargs):
            return stack.enter_context(contextlib.contextmanager(running_server)("pelm-sshd-%s-" % name, **kwargs))
        board = start("board")
        hop2 = start("hop2", extra_config=["PermitOpen 127.0.0.1:%d" % board.port])
        hop1 = start("hop1", extra_config=["PermitOpen 127.0.0.1:%d" % hop2.port])
        alias(home, "hop1", hop1)
        alias(home, "hop2", hop2)
        alias(home, "behind", board, "ProxyJump hop1,hop2")
        trust(home, hop1, hop2)
        target = connect(board, text="behind", identity=None)
        assert target.run(["python", "-c", "print('behind two hops')"])["stdout"] == "behind two hops\n"
        target.close()


def test_proxy_command(server, connect, home, tmp_path):
    relay = tmp_path / "relay.py"
    relay.write_text(RELAY)
    marker = tmp_path / "relay-ran"
    alias(home, "proxied", server, "ProxyCommand sh -c 'touch %s; exec %s %s %%h %%p'"
          % (marker, sys.executable, relay))
    assert connect(server, text="proxied", identity=None).run(["echo", "via proxy"])["stdout"] == "via proxy\n"
    assert marker.exists()
