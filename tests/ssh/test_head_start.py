"""The head start of a one-shot run: settings and TCP connection made while the SSH library is imported."""

import os
import socket
import stat
import subprocess
import sys
import threading
import time

import pytest

from varnik.targets import ahead, begin_ssh_target, ssh_config, tcp
from varnik.targets.errors import RefusedConnectionError, TargetError
from varnik.targets.options import SSHOptions
from varnik_standin.ssh_helpers import alias, needs_sshd, trust


@pytest.fixture
def fresh(monkeypatch, tmp_path):
    """No head start from an earlier test; a home without an ssh config (no ``ssh -G``)."""
    monkeypatch.setattr(ahead, "_started", None)
    monkeypatch.setenv("HOME", str(tmp_path))


@pytest.fixture
def listener():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        sock.listen(4)
        yield sock


@pytest.mark.paramiko_transport
def test_settings_and_socket_come_from_one_resolution_and_one_connection(fresh, listener):
    text = "ssh://pelmtest@127.0.0.1:%d" % listener.getsockname()[1]
    options = {"connect_timeout": 7.0}
    begin_ssh_target(text, **options)
    first = ahead.settings_for(text, SSHOptions(**options))
    second = ahead.settings_for(text, SSHOptions(**options))
    assert first == second == ssh_config.resolve(text, **options)
    assert first is not second and first.identity_files is not second.identity_files
    assert (first.port, first.connect_timeout) == (listener.getsockname()[1], 7.0)
    sock = ahead.take_socket(first)
    assert sock is not None
    accepted, _ = listener.accept()
    with accepted, sock:
        assert accepted.getpeername() == sock.getsockname()
        assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)  # tuned as every connection is
        # The socket goes to one login only; a later one connects itself.
        assert ahead.take_socket(second) is None


def test_other_texts_options_and_settings_are_left_to_themselves(fresh, listener, monkeypatch):
    port = listener.getsockname()[1]
    text = "ssh://pelmtest@127.0.0.1:%d" % port
    begin_ssh_target(text, connect_timeout=7.0)
    asked = []
    monkeypatch.setattr(ssh_config, "resolve_options", lambda t, o: asked.append((t, o)) or "resolved")
    assert ahead.settings_for(text, SSHOptions(connect_timeout=8.0)) == "resolved"
    assert ahead.settings_for(text + "0", SSHOptions(connect_timeout=7.0)) == "resolved"
    assert asked == [(text, SSHOptions(connect_timeout=8.0)), (text + "0", SSHOptions(connect_timeout=7.0))]
    monkeypatch.undo()
    other = ssh_config.resolve(text, connect_timeout=8.0)
    assert ahead.take_socket(other) is None


@pytest.mark.parametrize("text, options", [
    ("local", {}), ("local:/tmp/x", {}), ("", {}), ("board", {"no_such_option": 1}),
    ("board", {"password": "as text"}),
])
def test_nothing_starts_for_what_is_not_an_ssh_target_it_can_match(fresh, text, options):
    begin_ssh_target(text, **options)
    assert ahead._started is None


@pytest.mark.paramiko_transport
def test_errors_are_raised_where_they_were_and_as_they_were(fresh, listener):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        text = "ssh://pelmtest@127.0.0.1:%d" % probe.getsockname()[1]
        begin_ssh_target(text)
        settings = ahead.settings_for(text, SSHOptions())
        with pytest.raises(RefusedConnectionError) as direct:
            tcp.connect(settings, hop=False)
        with pytest.raises(RefusedConnectionError) as served:
            ahead.take_socket(settings)
    assert str(served.value) == str(direct.value) and "refused" in str(served.value)
    assert served.value.__context__ is None

    ahead._started = None
    bad = "ssh://-oProxyCommand=x@board"
    with pytest.raises(TargetError) as resolved:
        ssh_config.resolve(bad)
    begin_ssh_target(bad)
    for _ in range(2):  # every caller is told
        with pytest.raises(TargetError) as served:
            ahead.settings_for(bad, SSHOptions())
        assert (type(served.value), str(served.value)) == (type(resolved.value), str(resolved.value))


@pytest.mark.paramiko_transport
@needs_sshd
def test_a_one_shot_run_asks_the_client_once_and_connects_once(own_server, home, tmp_path):
    pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")
    trust(home, own_server)
    alias(home, "board", own_server)
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    calls = tmp_path / "calls"
    fake = bin_dir / "ssh"
    fake.write_text("#!/bin/sh\necho \"$*\" >> %s\nexec %s \"$@\"\n" % (calls, subprocess.check_output(
        ["sh", "-c", "command -v ssh"], universal_newlines=True).strip()))
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    script = tmp_path / "job.py"
    script.write_text("print('hello')\n")
    env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    env.update(HOME=home, PATH="%s:%s" % (bin_dir, env.get("PATH", "")))
    done = subprocess.run([sys.executable, "-m", "varnik", "run", "--target", "board", str(script)], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "hello\n"), done.stderr
    assert [line.split()[0] for line in calls.read_text().splitlines()] == ["-G"]
    with open(own_server.log_path) as log:
        text = log.read()
    assert text.count("Accepted publickey") == 1


@pytest.mark.parametrize("name", ["127.0.0.1", "::1", "board", "Board.Lab.example.", "a" * 63 + ".b",
                                  "a" * 64, "a..b", ".a", "a.", "bücher.example", ""])
def test_names_go_to_the_resolver_as_the_socket_module_would_send_them(name):
    sent = tcp.resolver_name(name)
    try:
        codec = name.encode("idna")
    except UnicodeError:
        codec = None  # the socket module raises the codec's error: left to it
    if codec and name.isascii():
        assert sent == codec  # the bytes that the codec would give
    else:
        assert sent is name


def test_connecting_to_an_address_leaves_the_idna_codec_unimported(listener):
    port = listener.getsockname()[1]
    done = subprocess.run([sys.executable, "-c",
                           "import sys\n"
                           "from varnik.targets import ssh_config, tcp\n"
                           "tcp.connect(ssh_config.resolve('ssh://u@127.0.0.1:%d'), hop=False).close()\n"
                           "print(sorted(m for m in ('encodings.idna', 'stringprep') if m in sys.modules))\n" % port],
                          stdout=subprocess.PIPE, universal_newlines=True, env=dict(os.environ, HOME="/nonexistent"))
    assert done.stdout.splitlines() == ["[]"]


@pytest.mark.paramiko_transport
def test_the_head_start_connects_with_the_ssh_library_not_yet_imported(listener):
    # The head start is there to connect while the main thread imports the SSH
    # library: if opening the connection needed that library, the thread would
    # wait for the import.
    port = listener.getsockname()[1]
    done = subprocess.run([sys.executable, "-c",
                           "import sys\n"
                           "from varnik.targets import ahead, begin_ssh_target\n"
                           "begin_ssh_target('ssh://u@127.0.0.1:%d')\n"
                           "assert ahead._started is not None and ahead._started.connected.wait(30)\n"
                           "print(ahead._started.sock is not None, ahead._started.connect_error)\n"
                           "print(sorted(m for m in sys.modules if m.split('.')[0] == 'paramiko'\n"
                           "             or m.split('.')[:3] == ['varnik', 'targets', 'ssh']))\n" % port],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          env=dict(os.environ, HOME="/nonexistent"), timeout=60)
    assert done.stdout.splitlines() == ["True None", "[]"], done.stderr


@pytest.mark.parametrize("problem", ["missing script", "missing upload"])
@pytest.mark.parametrize("users", [["pi"], ["pi", "pa"]], ids=["one-shot", "fleet"])
def test_a_run_that_cannot_start_connects_nowhere(listener, tmp_path, problem, users):
    # A fleet's first round logs in while pelm imports, as a one-shot run does: not when the run cannot start.
    pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")
    script = tmp_path / "job.py"
    extra = []
    if problem == "missing script":
        script = tmp_path / "no-such-job.py"
    else:
        script.write_text("print('hello')\n")
        extra = ["--put", str(tmp_path / "no-such-file")]
    env = dict(os.environ, HOME=str(tmp_path))
    for user in users:
        extra += ["--target", "ssh://%s@127.0.0.1:%d" % (user, listener.getsockname()[1])]
    done = subprocess.run([sys.executable, "-m", "varnik", "run", *extra, str(script)],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=60)
    assert done.returncode == 66, done.stderr
    listener.settimeout(0.5)
    with pytest.raises(socket.timeout):
        listener.accept()


def second_write_waits(client: socket.socket, server: socket.socket) -> float:
    """Seconds that the server's second of two small writes in a row takes to arrive, once the first is read.

    The server writes without TCP_NODELAY, as OpenSSH's server does on a
    command's connection: the second write waits until the first is
    acknowledged.  Round trips come first, as a login's do, so that the
    client's kernel delays its acknowledgements.
    """
    server.settimeout(5)  # a client that fails ends the server's part too

    def serve() -> None:
        for _ in range(30):
            server.recv(1)
            server.sendall(b"r")
        server.recv(2)
        server.sendall(b"a")
        server.sendall(b"b")

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        for _ in range(30):
            client.sendall(b"q")
            assert client.recv(1) == b"r"
        client.sendall(b"go")
        assert client.recv(1) == b"a"
        started = time.perf_counter()
        assert client.recv(1) == b"b"
        return time.perf_counter() - started
    finally:
        thread.join()


# Times a wait of milliseconds: alone, so that no other test delays the thread that answers.
@pytest.mark.serial
@pytest.mark.skipif(getattr(socket, "TCP_QUICKACK", None) is None, reason="no TCP_QUICKACK on this system")
def test_a_connection_acknowledges_at_once_what_it_reads(fresh, listener):
    settings = ssh_config.resolve("ssh://u@127.0.0.1:%d" % listener.getsockname()[1], connect_timeout=7.0)

    def waits(connect) -> float:
        best = 1.0
        for _ in range(3):
            with connect() as client:
                accepted, _ = listener.accept()
                with accepted:
                    best = min(best, second_write_waits(client, accepted))
        return best

    def plain() -> socket.socket:
        sock = socket.create_connection(("127.0.0.1", settings.port))
        tcp.tune_socket(sock, settings)
        return sock

    if waits(plain) < 0.03:
        pytest.skip("this kernel acknowledges at once without being asked")
    assert waits(lambda: tcp.connect(settings, hop=False)) < 0.02
    with tcp.connect(settings, hop=False) as sock:
        assert sock.gettimeout() == 7.0  # the connect timeout stays the socket's, as create_connection set it
        assert sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)
