"""The OpenSSH transport against a real server: host keys, passwords through the askpass helper, the control
master (shared, persisted, closed), ssh's own 255 told from the script's, and command lines that no outside
word can add an option to.

OpenSSH's client finds ~ in the user database, not in HOME: each target is handed ``-F /dev/null`` and the
test's known_hosts file; XDG_RUNTIME_DIR is a short private directory per test, so that masters never meet.
"""

import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time
from typing import Any, Callable, Iterator, List

import pytest

from varnik.targets import open_target
from varnik.targets.errors import (
    AuthenticationError,
    ChangedHostKeyError,
    RevokedHostKeyError,
    TargetError,
    UnknownHostKeyError,
)
from varnik.targets.openssh import OpenSSHTarget
from varnik.targets.openssh.master import control_directory
from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import stopped, trust

pytestmark = pytest.mark.skipif(shutil.which("ssh") is None, reason="needs OpenSSH's client (Debian: openssh-client)")


@pytest.fixture
def openssh(home: str, runtime: str) -> Iterator[Callable[..., OpenSSHTarget]]:
    made: List[OpenSSHTarget] = []

    def make(server: SSHServer, known: bool = True, **options: Any) -> OpenSSHTarget:
        if known:
            trust(home, server)
        options.setdefault("identity", server.client_key)
        options.setdefault("known_hosts", os.path.join(home, ".ssh", "known_hosts"))
        options.setdefault("ssh_config", "/dev/null")
        target = open_target(options.pop("text", server.url), ssh_transport="openssh", **options)
        assert isinstance(target, OpenSSHTarget)
        made.append(target)
        return target

    yield make
    for target in made:
        target.close()


def logins(server: SSHServer) -> int:
    """How many logins the server has accepted so far (each is one handshake)."""
    return len(re.findall(r"Accepted (publickey|password) for", server.log_text()))


@pytest.fixture(autouse=True)
def _full_log(monkeypatch: pytest.MonkeyPatch) -> None:
    # The server's log() shows its tail only; a count needs it whole.
    def log_text(server: SSHServer) -> str:
        with open(server.log_path, errors="replace") as log:
            return log.read()
    monkeypatch.setattr(SSHServer, "log_text", log_text, raising=False)


# -- host keys ------------------------------------------------------------------------------------

@pytest.mark.parametrize("listed, accept_new, outcome", [
    ("nothing", False, UnknownHostKeyError),
    ("nothing", True, None),
    ("another key", False, ChangedHostKeyError),
    ("another key", True, ChangedHostKeyError),  # accept-new never replaces a key that changed
])
def test_host_keys_are_checked_by_openssh(own_server: SSHServer, openssh: Callable[..., OpenSSHTarget], home: str,
                                          tmp_path: Any, listed: str, accept_new: bool, outcome: Any) -> None:
    known_hosts = os.path.join(home, ".ssh", "known_hosts")
    if listed == "another key":
        other = str(tmp_path / "other_key")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other], check=True)
        with open(other + ".pub") as public:
            kind, data = public.read().split()[:2]
        with open(known_hosts, "w") as out:
            out.write("[127.0.0.1]:%d %s %s\n" % (own_server.port, kind, data))
    target = openssh(own_server, known=False, accept_new_host_key=accept_new)
    before = logins(own_server)
    if outcome is None:
        assert target.run(["echo", "in"])["stdout"] == "in\n"
        with open(known_hosts) as recorded:
            assert own_server.host_key_line.split()[2] in recorded.read()
    else:
        with pytest.raises(outcome):
            target.run(["echo", "in"])
        assert logins(own_server) == before  # refused before any credential went out


# -- passwords -----------------------------------------------------------------------------------------

def _environ(pid: int) -> bytes:
    with open("/proc/%d/environ" % pid, "rb") as environ:
        return environ.read()


def _cmdline(pid: int) -> bytes:
    with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
        return cmdline.read()


def test_a_password_goes_through_the_askpass_helper_and_nowhere_else(password_server: SSHServer,
                                                                      openssh: Callable[..., OpenSSHTarget],
                                                                      runtime: str) -> None:
    secret = password_server.password or ""
    # No key: the password is the only way in; persist=0 keeps the master a child of ours to look at.
    target = openssh(password_server, identity=None, password=secret, persist=0, look_for_keys=False)
    assert target.run(["echo", "in"])["stdout"] == "in\n"
    master = target._connection
    pid = master._master_pid  # type: ignore[union-attr]
    assert pid is not None and b"SSH_ASKPASS_REQUIRE=force" in _environ(pid)
    for seen in (_environ(pid), _cmdline(pid)):
        assert secret.encode() not in seen
    assert "Accepted password for" in password_server.log_text()  # type: ignore[attr-defined]
    left = os.listdir(os.path.join(runtime, "pelm-ssh"))
    assert not [name for name in left if name.endswith((".pw", ".askpass"))], left


def test_a_wrong_password_is_refused_after_one_try(password_server: SSHServer,
                                                   openssh: Callable[..., OpenSSHTarget]) -> None:
    target = openssh(password_server, identity=None, password="not-it", persist=0)
    started = time.monotonic()
    with pytest.raises(AuthenticationError):
        target.run(["true"])
    assert time.monotonic() - started < 10


# -- the control master ------------------------------------------------------------------------------

def test_runs_uploads_and_the_lock_of_two_targets_share_one_master(server: SSHServer,
                                                                   openssh: Callable[..., OpenSSHTarget],
                                                                   tmp_path: Any) -> None:
    before = logins(server)
    blob = tmp_path / "blob"
    blob.write_bytes(os.urandom(4096))
    first = openssh(server, persist=60)
    with first.lock():
        first.put_file(str(blob), "/opt/%s.bin" % tmp_path.name)
        assert first.run(["cat", "/opt/%s.bin" % tmp_path.name])["rc"] == 0
    first.close()
    second = openssh(server, persist=60)  # a later "pelm run" of the same target
    assert second.run(["echo", "again"])["stdout"] == "again\n"
    assert logins(server) - before == 1
    assert second._connection is not None and not second._connection.started  # found the first one's master


def test_persist_0_leaves_no_master(server: SSHServer, openssh: Callable[..., OpenSSHTarget]) -> None:
    target = openssh(server, persist=0)
    target.run(["true"])
    connection = target._connection
    assert connection is not None and connection.check() is not None
    pid = connection._master_pid
    target.close()
    assert not os.path.exists(connection.socket)
    assert pid is not None and _state(pid) in (None, "Z")  # gone, or a zombie that init has yet to reap


def test_a_script_s_255_is_its_status_and_a_master_that_dies_is_a_lost_connection(
        server: SSHServer, openssh: Callable[..., OpenSSHTarget]) -> None:
    target = openssh(server, persist=60)
    assert target.run(["python", "-c", "import sys; sys.exit(255)"])["rc"] == 255
    connection = target._connection
    assert connection is not None
    pid = connection._master_pid
    assert pid is not None
    threading.Timer(1.0, os.kill, (pid, signal.SIGKILL)).start()
    started = time.monotonic()
    with pytest.raises(TargetError, match="connection") as lost:
        target.run(["python", "-c", "import time; print('on', flush=True); time.sleep(30)"])
    assert time.monotonic() - started < 10
    assert lost.value.stdout == "on\n"
    assert target.run(["echo", "back"])["stdout"] == "back\n"  # over a new master


def test_a_stopped_run_is_killed_on_the_board(server: SSHServer, openssh: Callable[..., OpenSSHTarget],
                                              tmp_path: Any) -> None:
    # The group of the run's shell goes: what the script started too, which OpenSSH's client cannot signal.
    marker = "/opt/%s.left" % tmp_path.name
    target = openssh(server, persist=0)
    code = ("import subprocess, time\nsubprocess.Popen(['sh', '-c', 'sleep 3; touch %s'])\n"
            "print('started', flush=True)\ntime.sleep(30)\n" % marker)
    with pytest.raises(TargetError):
        target.run(["python", "-c", code], timeout=1.5)
    time.sleep(3.5)
    assert not os.path.exists(server.opt_path(os.path.basename(marker)))


# -- the private directory ---------------------------------------------------------------------------------

@pytest.mark.parametrize("spoiled, words", [
    ("mode 0755", "open to others"),
    ("another owner", "belongs to another user"),
    ("a symbolic link", "is not a directory"),
])
def test_a_private_directory_that_is_not_private_is_refused(runtime: str, tmp_path: Any, spoiled: str,
                                                            words: str) -> None:
    where = os.path.join(runtime, "pelm-ssh")
    if spoiled == "a symbolic link":
        os.symlink(str(tmp_path), where)
    else:
        os.mkdir(where, 0o700)
        if spoiled == "mode 0755":
            os.chmod(where, 0o755)
        else:
            os.chown(where, 65534, 65534)
    with pytest.raises(TargetError, match=words):
        control_directory()


def test_the_private_directory_is_made_0700(runtime: str) -> None:
    where = control_directory()
    assert where == os.path.join(runtime, "pelm-ssh")
    assert stat.S_IMODE(os.lstat(where).st_mode) == 0o700


# -- command lines ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("text, options", [
    ("-oProxyCommand=MARKER", {}),
    ("ssh://127.0.0.1", {"user": "-oProxyCommand=MARKER"}),
    ("board", {"identity": "-oProxyCommand=MARKER"}),
])
def test_no_outside_word_becomes_an_option_of_ssh(server: SSHServer, openssh: Callable[..., OpenSSHTarget],
                                                  tmp_path: Any, text: str, options: Any) -> None:
    marker = tmp_path / "ran"
    script = tmp_path / "proxy.sh"
    script.write_text("#!/bin/sh\ntouch %s\n" % marker)
    script.chmod(0o755)
    text = text.replace("MARKER", str(script))
    options = {name: value.replace("MARKER", str(script)) for name, value in options.items()}
    with pytest.raises(TargetError):  # refused as a target text, or by ssh as a host name, user or key file
        openssh(server, known=False, text=text, connect_timeout=3, **options).run(["true"])
    assert not marker.exists()


def test_a_master_started_ahead_that_no_target_takes_ends_with_the_process(server: SSHServer, home: str,
                                                                          runtime: str) -> None:
    # A one-shot run starts its master while it imports; a run that ends before connecting leaves none.
    known_hosts = trust(home, server)
    code = ("import sys, time\nfrom varnik.targets import openssh\nfrom varnik.targets.options import SSHOptions\n"
            "openssh.begin(sys.argv[1], SSHOptions(identity=sys.argv[2], known_hosts=sys.argv[3], "
            "ssh_config='/dev/null', persist=0))\ndeadline = time.monotonic() + 10\n"
            "while not openssh.master.masters() and time.monotonic() < deadline:\n    time.sleep(0.01)\n"
            "print(len(openssh.master._ahead), openssh.master.masters() != [])\n")
    done = subprocess.run([sys.executable, "-c", code, server.url, server.client_key, known_hosts], check=True,
                          timeout=30, stdout=subprocess.PIPE, universal_newlines=True)
    assert done.stdout == "1 True\n"  # it was started, and logged in
    # Ended at exit, not left to its ControlPersist of 2 s (which counts from about then): 1.6 s leaves room for
    # a loaded machine.
    assert _masters_gone(runtime, within=1.6)


def test_a_target_that_comes_while_its_head_start_is_still_starting_the_master_takes_that_master_over(
        server: SSHServer, openssh: Callable[..., OpenSSHTarget], home: str, monkeypatch: pytest.MonkeyPatch) -> None:
    # A fleet's first logins start on resolver threads: a target's worker can come to the master's lock while
    # a head start holds it and has not yet put its master where the target looks (that wait was for ever).
    from varnik.targets.openssh import master as masters
    from varnik.targets.openssh.command import SSHCommand
    from varnik.targets.options import SSHOptions

    options = dict(identity=server.client_key, known_hosts=trust(home, server), ssh_config="/dev/null", persist=0)
    spawn, spawning = masters._spawn, threading.Event()

    def slow_spawn(*args: Any) -> Any:
        spawning.set()
        time.sleep(1)  # the lock held, the master not yet in the table
        return spawn(*args)

    monkeypatch.setattr(masters, "_spawn", slow_spawn)
    head = threading.Thread(target=masters.begin, args=(SSHCommand(server.url, SSHOptions(**options)), 0.0))
    head.start()
    assert spawning.wait(10)
    target = openssh(server, **options)
    done: List[Any] = []
    worker = threading.Thread(target=lambda: done.append(target.run(["echo", "ran"])), daemon=True)
    worker.start()
    worker.join(30)
    head.join(10)
    assert done == [{"rc": 0, "stdout": "ran\n", "stderr": ""}]
    assert target._connection is not None and target._connection.started  # the head start's master, taken over
    assert masters._ahead == {}


@pytest.mark.parametrize("master", ["answers", "killed", "none"])
def test_a_one_shot_run_s_lock_upload_and_run_take_the_sessions_started_ahead_on_its_master(
        server: SSHServer, openssh: Callable[..., OpenSSHTarget], home: str, master: str) -> None:
    # On a master that stands, they start while the command imports; on one that the head start logs in,
    # as soon as it is there; those started on a master that does not answer (its socket left) are ended.
    from varnik.targets.openssh import begin
    from varnik.targets.openssh import master as masters
    from varnik.targets.options import SSHOptions

    options = dict(identity=server.client_key, known_hosts=trust(home, server), ssh_config="/dev/null", persist=60)
    if master != "none":
        first = openssh(server, **options)
        assert first.run(["true"])["rc"] == 0
        assert first._connection is not None
        first_pid = first._connection._master_pid
        assert first_pid is not None
        first.close()
    if master == "killed":
        os.kill(first_pid, signal.SIGKILL)
        assert _wait(lambda: _state(first_pid) in (None, "Z"), 5)
    begin(server.url, SSHOptions(**options))
    early: Any = None
    if master != "none":
        [(_, early)] = masters._standing.values()
        assert early._holder is not None and early._run is not None and early._sftp is not None
        holder, run = early._holder[1], early._run[1]
    target = openssh(server, **options)
    with target.lock():
        connection = target._connection
        assert connection is not None and connection.started == (master != "answers")
        if master != "killed":  # the lock is held by the holder started ahead; the run's shell waits
            assert connection._early._holder is None and connection._early._run is not None
            run = connection._early._run[1]
        if master == "answers":
            assert target._lock_store._channel is holder
        target.put_file(__file__, "/opt/ahead.py")
        assert target.run(["sh", "-c", "echo locked >&2; wc -c < /opt/ahead.py"]) == {
            "rc": 0, "stdout": "%d\n" % os.path.getsize(__file__), "stderr": "locked\n"}
        if master != "killed":  # it ran in the shell started ahead
            assert run.closed and run.process is not None and run.process.returncode == 0
        else:  # those started on the dead master are ended; the lock and the run are over a new one
            assert target._lock_store._channel is not holder
            for channel in (holder, run):
                assert channel.closed and channel.process is not None and channel.process.poll() is not None
    assert masters._standing == {} and masters._ahead == {}


def test_sessions_started_ahead_that_no_target_takes_end_with_the_process(
        server: SSHServer, openssh: Callable[..., OpenSSHTarget], home: str) -> None:
    known_hosts = trust(home, server)
    first = openssh(server, persist=60, known_hosts=known_hosts)
    assert first.run(["true"])["rc"] == 0  # a master that stands, as a run with --persist leaves it
    first.close()
    code = ("import os, sys, time\nfrom varnik.targets import openssh\nfrom varnik.targets.options import SSHOptions\n"
            "openssh.begin(sys.argv[1], SSHOptions(identity=sys.argv[2], known_hosts=sys.argv[3], "
            "ssh_config='/dev/null', persist=60))\n"
            "[(_, sessions)] = openssh.master._standing.values()\n"
            "token, holder = sessions._holder\n"
            "deadline = time.monotonic() + 10\n"
            "while not holder.recv_ready() and time.monotonic() < deadline:\n    time.sleep(0.01)\n"
            "print(holder.recv(100).decode().split()[-1], token, sessions._run[0], holder.pid, "
            "sessions._run[1].pid, sessions._sftp.pid)\n")
    done = subprocess.run([sys.executable, "-c", code, server.url, server.client_key, known_hosts], check=True,
                          timeout=30, stdout=subprocess.PIPE, universal_newlines=True)
    said, holder_token, run_token, *pids = done.stdout.split()
    assert said == "ready"  # the holder was started on the board, and waited there for its program
    # Gone with the process: the three ssh here, and the board's side of each (on this machine too, in
    # another mount namespace), which the tokens name.
    assert _wait(lambda: all(_state(int(pid)) in (None, "Z") for pid in pids), 5)
    assert _wait(lambda: not [pid for pid in os.listdir("/proc") if pid.isdigit() and any(
        token.encode() in _cmdline_or_empty(int(pid)) for token in (holder_token, run_token))], 5)


def test_the_client_s_version_is_asked_again_only_of_a_changed_program(
        tmp_path: Any, runtime: str, monkeypatch: pytest.MonkeyPatch) -> None:
    from varnik.targets.openssh import command

    asked = tmp_path / "asked"
    fake = tmp_path / "bin" / "ssh"
    fake.parent.mkdir()

    def install(version: str) -> None:
        fake.write_text("#!/bin/sh\necho x >> %s\necho 'OpenSSH_%s, OpenSSL 3.0' >&2\n" % (asked, version))
        fake.chmod(0o755)

    def version_in_a_new_process() -> Any:
        monkeypatch.setattr(command, "_version", None)
        return command.client_version()

    monkeypatch.setenv("PATH", str(fake.parent))
    install("9.2p1")
    assert [version_in_a_new_process() for _ in range(3)] == [(9, 2)] * 3
    assert asked.read_text() == "x\n"
    install("8.3p1 Ubuntu")  # an upgrade (here, a downgrade) puts another program in its place
    assert [version_in_a_new_process() for _ in range(2)] == [(8, 3)] * 2
    assert asked.read_text() == "x\nx\n"


def _wait(condition: Callable[[], bool], within: float) -> bool:
    deadline = time.monotonic() + within
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def test_a_master_started_ahead_that_ended_before_its_target_came_is_started_again(
        own_server: SSHServer, openssh: Callable[..., OpenSSHTarget], home: str) -> None:
    # A fleet's first round logs in while pelm imports and resolves the rest; with persist=0 a master idle past its
    # ControlPersist of 2 s (a long list, a loaded machine) is gone when its target takes it over.
    from varnik.targets import openssh as transport
    from varnik.targets.options import SSHOptions

    known_hosts = trust(home, own_server)
    transport.begin(own_server.url, SSHOptions(identity=own_server.client_key, known_hosts=known_hosts,
                                               ssh_config="/dev/null", persist=0))
    [(socket, (login, _, _, _, command))] = transport.master._ahead.items()
    assert login.wait(20) == 0 and transport.master.masters() == [socket]  # logged in, in the background
    assert transport.master.end_master(command, socket)  # it ends, as one idle past its ControlPersist does
    deadline = time.monotonic() + 10
    while transport.master.masters() and time.monotonic() < deadline:
        time.sleep(0.02)
    assert not transport.master.masters() and logins(own_server) == 1
    target = openssh(own_server, persist=0)
    assert target.run(["echo", "back"])["stdout"] == "back\n"
    assert logins(own_server) == 2 and not transport.master._ahead


def _masters_gone(runtime: str, within: float) -> bool:
    """Whether no process names ``runtime`` on its command line (ours are the masters) within ``within`` s."""
    deadline = time.monotonic() + within
    while True:
        named = [pid for pid in os.listdir("/proc")
                 if pid.isdigit() and runtime.encode() in _cmdline_or_empty(int(pid))]
        if not named:
            return True
        if time.monotonic() > deadline:
            return False
        time.sleep(0.1)


def _state(pid: int) -> Any:
    """The state letter of process ``pid`` (None when it is gone)."""
    try:
        with open("/proc/%d/stat" % pid) as stat_file:
            return stat_file.read().rpartition(")")[2].split()[0]
    except OSError:
        return None


def _cmdline_or_empty(pid: int) -> bytes:
    try:
        return _cmdline(pid)
    except OSError:
        return b""


# -- keep-alives ------------------------------------------------------------------------------------------

def test_a_board_that_stops_answering_ends_the_run_within_openssh_s_keepalive_limit(
        own_server: SSHServer, openssh: Callable[..., OpenSSHTarget]) -> None:
    target = openssh(own_server, keepalive_interval=1, keepalive_count_max=3, connect_timeout=2, persist=0)
    assert target.run(["true"])["rc"] == 0
    with stopped(own_server):
        started = time.monotonic()
        with pytest.raises(TargetError, match="connection") as lost:
            target.run(["python", "-c", "import time; time.sleep(30)"])
        took = time.monotonic() - started
    assert took < 1 * 3 + 4, lost.value
    assert not target.connected
    assert target.run(["echo", "back"])["stdout"] == "back\n"  # the server goes on: a new master


# -- the user's configuration, read by OpenSSH alone ---------------------------------------------------

@pytest.mark.parametrize("case, lines, outcome", [
    ("RevokedHostKeys lists the key", ["RevokedHostKeys {revoked}"], RevokedHostKeyError),
    ("UserKnownHostsFile none", ["UserKnownHostsFile none", "GlobalKnownHostsFile none"], UnknownHostKeyError),
    ("ProxyJump user@IPv4:PORT", ["ProxyJump {user}@127.0.0.1:{jump_port}"], None),
])
def test_trust_settings_of_the_config_hold(server: SSHServer, second_server: SSHServer,
                                           openssh: Callable[..., OpenSSHTarget], home: str, tmp_path: Any,
                                           case: str, lines: List[str], outcome: Any) -> None:
    known_hosts = trust(home, server, second_server)
    revoked = tmp_path / "revoked"
    revoked.write_text(open(server.host_key + ".pub").read())
    config = tmp_path / "config"
    words = {"revoked": revoked, "user": second_server.user, "jump_port": second_server.port}
    config.write_text("Host board\n  HostName 127.0.0.1\n  Port %d\n  User %s\n%s\n"
                      "Host *\n  IdentityFile %s\n  IdentityFile %s\n  IdentitiesOnly yes\n  UserKnownHostsFile %s\n"
                      % (server.port, server.user, "".join("  %s\n" % line.format(**words) for line in lines),
                         server.client_key, second_server.client_key, known_hosts))
    jumps_before = logins(second_server)
    target = openssh(server, known=False, text="board", ssh_config=str(config), known_hosts=None, identity=None)
    if outcome is None:
        assert target.run(["echo", "through"])["stdout"] == "through\n"
        assert logins(second_server) - jumps_before == 1  # through the jump host
    else:
        with pytest.raises(outcome):
            target.run(["true"])


def test_a_session_never_connects_past_its_master(server: SSHServer, openssh: Callable[..., OpenSSHTarget]) -> None:
    # A client started after its master went must not log in on its own (a second handshake, other settings).
    target = openssh(server, persist=0)
    target.run(["true"])
    connection = target._connection
    assert connection is not None
    before = logins(server)
    channel = connection.open_session()
    connection.close()  # the master ends; the session's ssh has not started yet
    channel.exec_command("echo alone")
    channel.shutdown_write()
    assert channel.status_event.wait(20)
    assert channel.exit_status == 255 and logins(server) == before
    channel.close()


# -- the choice of transport ------------------------------------------------------------------------------

@pytest.mark.parametrize("says, variable, chosen", [
    ("OpenSSH_8.4p1 Debian-5, OpenSSL 1.1.1n", None, "openssh"),
    ("OpenSSH_10.0p2, LibreSSL 3.3.6", None, "openssh"),
    ("OpenSSH_8.3p1 Ubuntu-1, OpenSSL 1.1.1f", None, "paramiko"),
    ("Sun_SSH_1.5", None, "paramiko"),
    (None, None, "paramiko"),  # no ssh on the PATH
    ("OpenSSH_9.2p1", "paramiko", "paramiko"),
    ("OpenSSH_7.4p1", "openssh", "openssh"),
])
def test_the_default_transport_follows_the_client_s_version_unless_the_variable_names_one(
        tmp_path: Any, monkeypatch: pytest.MonkeyPatch, says: Any, variable: Any, chosen: str) -> None:
    from varnik.targets.openssh import command, default_transport

    bindir = tmp_path / "bin"
    bindir.mkdir()
    if says is not None:
        fake = bindir / "ssh"
        fake.write_text("#!/bin/sh\necho '%s' >&2\n" % says)
        fake.chmod(0o755)
    monkeypatch.setenv("PATH", str(bindir))
    monkeypatch.setattr(command, "_version", None)
    if variable is None:
        monkeypatch.delenv("PELM_SSH_TRANSPORT", raising=False)
    else:
        monkeypatch.setenv("PELM_SSH_TRANSPORT", variable)
    assert default_transport() == chosen
    target = open_target("ssh://pi@board.invalid")
    assert type(target).transport == chosen


def test_an_unknown_transport_is_refused() -> None:
    with pytest.raises(ValueError, match="openssh"):
        open_target("ssh://pi@board.invalid", ssh_transport="telnet")


def test_a_master_whose_maker_was_killed_goes_soon_after_its_last_session(server: SSHServer, home: str,
                                                                          runtime: str) -> None:
    # persist=0 closes the master at the target's close; a maker killed before it closes leaves it to OpenSSH.
    known_hosts = trust(home, server)
    code = ("import os, signal, sys\nfrom varnik.targets import open_target\n"
            "t = open_target(sys.argv[1], ssh_transport='openssh', identity=sys.argv[2], known_hosts=sys.argv[3], "
            "ssh_config='/dev/null', persist=0)\nprint(t.run(['echo', 'ran'])['stdout'], end='', flush=True)\n"
            "os.kill(os.getpid(), signal.SIGKILL)\n")
    done = subprocess.run([sys.executable, "-c", code, server.url, server.client_key, known_hosts], timeout=30,
                          stdout=subprocess.PIPE, universal_newlines=True)
    assert (done.returncode, done.stdout) == (-signal.SIGKILL, "ran\n")
    assert _masters_gone(runtime, within=8)
