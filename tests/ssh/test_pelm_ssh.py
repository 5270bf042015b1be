"""The Pelm host and the ``pelm`` command on SSH targets, against real OpenSSH servers."""

import json
import os
import socket
import subprocess
import sys
import threading
import time

import pytest

from varnik.wrapper import ScriptWrapper
from varnik_standin.ssh_helpers import alias, needs_sshd, trust

pelm_module = pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")

pytestmark = needs_sshd

SCRIPT = ["import os, sys", "print('port', os.environ['SSH_CONNECTION'].split()[3])",
          "sys.stderr.write('to stderr\\n')", "sys.exit(3)"]


def pelm(home, *args, stdin=None, timeout=60):
    env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    env["HOME"] = home
    return subprocess.run([sys.executable, "-m", "varnik", "run"] + list(args), input=stdin, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                          timeout=timeout)


@pytest.fixture
def script(tmp_path):
    path = tmp_path / "job.py"
    path.write_text("\n".join(SCRIPT) + "\n")
    return str(path)


@pytest.mark.paramiko_transport
def test_repeated_wrapper_calls_on_one_open_host(own_server, home):
    trust(home, own_server)
    alias(home, "board", own_server)
    with pelm_module.Pelm("board") as host:
        for n in (1, 10000):
            lines = ["x = 0"] * (n - 1) + SCRIPT
            result = host.run_wrapper_method({"wrapper": ScriptWrapper(lines), "method": "script", "params": {}})
            assert len(result) == 1
            info = result[0]
            assert (info["rc"], info["stdout"], info["stderr"]) == (3, ["port %d" % own_server.port],
                                                                      ["to stderr"])
    with open(own_server.log_path) as log:
        assert log.read().count("Accepted publickey") == 1


@pytest.mark.paramiko_transport
def test_first_run_stops_at_unknown_key_then_accepts_it_once(server, home, script):
    url = server.url
    first = pelm(home, "--target", url, "--identity", server.client_key, script)
    assert first.returncode == 78
    assert first.stdout == ""
    [line] = first.stderr.splitlines()
    assert line.startswith("pelm: error: ") and "SHA256:" in line and "--accept-new-host-key" in line

    accepted = pelm(home, "--target", url, "--identity", server.client_key, "--accept-new-host-key", script)
    assert (accepted.returncode, accepted.stdout) == (3, "port %d\n" % server.port)
    *notes, output = accepted.stderr.splitlines()
    assert output == "to stderr"
    # At most a note (as OpenSSH's client gives) that the key was recorded.
    assert len(notes) <= 1 and all("accepted new host key" in note for note in notes)
    with open(os.path.join(home, ".ssh", "known_hosts")) as known_hosts:
        assert known_hosts.read() == server.host_key_line
    again = pelm(home, "--target", url, "--identity", server.client_key, script)
    assert (again.returncode, again.stdout, again.stderr) == (3, "port %d\n" % server.port, "to stderr\n")


@pytest.mark.paramiko_transport
def test_two_targets_in_parallel_worst_status(server, second_server, home, tmp_path):
    trust(home, server, second_server)
    alias(home, "board1", server)
    alias(home, "board2", second_server)
    job = tmp_path / "slow.py"
    # Both boards are this machine: their clocks agree, so the scripts' own
    # times show whether they ran at once, however loaded the machine is.
    job.write_text("import os, sys, time\nstarted = time.time()\ntime.sleep(1)\n"
                   "port = int(os.environ['SSH_CONNECTION'].split()[3])\n"
                   "print('on', port)\nprint(started, time.time(), file=sys.stderr)\n"
                   "sys.exit(5 if port == %d else 0)\n" % second_server.port)
    done = pelm(home, "--target", "board1", "--target", "board2", "--group", str(job))
    assert done.returncode == 5
    assert done.stdout == "==> board1 <==\non %d\n\n==> board2 <==\non %d\n" % (server.port, second_server.port)
    assert "board2: exit status 5" in done.stderr
    spans = [tuple(map(float, line.split())) for line in done.stderr.splitlines() if line[:1].isdigit()]
    assert len(spans) == 2
    (start1, end1), (start2, end2) = spans
    assert start1 < end2 and start2 < end1, "the targets ran one after the other"


def _silent_listener():
    """A port that accepts connections and never says a word (a hung SSH server)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    accepted = []

    def accept():
        while True:
            try:
                accepted.append(listener.accept()[0])
            except OSError:
                return
    threading.Thread(target=accept, daemon=True).start()
    return listener


@pytest.mark.paramiko_transport
@pytest.mark.parametrize("case, status, words", [
    ("refused", 69, "refused"),
    ("hung server", 124, "within 1 s"),
    ("wrong key", 77, "refused the login"),
    ("no python", 127, '"python"'),
    ("timeout", 124, "did not finish within 1 s"),
])
def test_errors_are_one_line_with_their_status(server, nopython_server, home, script, tmp_path, case, status,
                                               words):
    trust(home, server, nopython_server)
    key = server.client_key
    target = server.url
    extra = []
    listener = None
    if case == "refused":
        # Bound and not listening, for the whole run: a connection is refused, and no server started by
        # another test meanwhile can take the port.
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        target = "ssh://pelmtest@127.0.0.1:%d" % listener.getsockname()[1]
    elif case == "hung server":
        listener = _silent_listener()
        target = "ssh://pelmtest@127.0.0.1:%d" % listener.getsockname()[1]
        extra = ["--connect-timeout", "1"]
    elif case == "wrong key":
        from varnik_standin.openssh_server import keygen
        key = keygen(str(tmp_path / "stranger"))
    elif case == "no python":
        target = nopython_server.url
        key = nopython_server.client_key
    elif case == "timeout":
        script = str(tmp_path / "sleep.py")
        with open(script, "w") as out:
            out.write("import time\ntime.sleep(30)\n")
        extra = ["--timeout", "1"]
    try:
        started = time.monotonic()
        done = pelm(home, "--target", target, "--identity", key, *extra, script)
    finally:
        if listener is not None:
            listener.close()
    assert time.monotonic() - started < 10
    assert done.returncode == status, done.stderr
    assert done.stdout == ""
    # What the board's shell said is shown as it came; pelm's own error is one line after it.
    lines = done.stderr.splitlines()
    assert [line for line in lines if line.startswith("pelm:")] == lines[-1:], done.stderr
    line = lines[-1]
    assert line.startswith("pelm: error: ") and words in line


@pytest.mark.paramiko_transport
def test_a_fleet_from_a_targets_file_sums_up_with_an_unknown_host_key_in_words(server, second_server, home,
                                                                                 tmp_path):
    trust(home, server)  # not second_server: its key is unknown
    alias(home, "board1", server)
    alias(home, "board2", second_server)
    local = "local:%s" % (tmp_path / "root")
    job = tmp_path / "job.py"
    job.write_text("import os\nprint('on', os.environ.get('SSH_CONNECTION', 'here').split()[-1])\n")
    lab = "# the bench\nboard1\nboard2   # not yet trusted\n\n%s\n" % local
    done = pelm(home, "--json", "--targets-file", "-", str(job), stdin=lab)
    assert done.returncode == 78
    entries = {entry["name"]: entry for entry in map(json.loads, done.stdout.splitlines())}
    assert sorted(entries) == sorted(["board1", "board2", local])
    assert entries["board1"]["stdout"] == ["on %d" % server.port] and entries[local]["stdout"] == ["on here"]
    unknown = entries["board2"]
    assert (unknown["rc"], unknown["exit_status"], unknown["stdout"]) == (None, 78, [])
    assert "SHA256:" in unknown["error"]
    *errors, summary = done.stderr.splitlines()
    assert summary == "pelm: 2 of 3 targets succeeded; failed: board2: 78 unknown host key"
    assert len(errors) == 1 and errors[0].startswith("pelm: error: board2: ")
