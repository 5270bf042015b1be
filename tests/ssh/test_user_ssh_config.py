"""pelm run under a user's ssh_config that sets what its own command line must decide: it runs the same.

Each case is a ``Host *`` block that a user may well have for other uses
of ``ssh`` (a command to run on login, no standard input, a client that
goes to the background, its own connection sharing, a quiet or chatty
log, a forwarding, a local command); the run must still be the script's,
its input, output and status unchanged, over both transports.
"""

import os
import shlex
import socket
import subprocess
import sys
import time

import pytest

from varnik.exit_status import ExitStatus
from varnik.targets.openssh import client_version
from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import RELAY, needs_sshd, pelm, stopped, trust

pytestmark = needs_sshd

#: Reads its standard input (the run's own text must not take it), says its arguments, ends with 3.
JOB = "import sys\nprint('args', sys.argv[1:])\nprint('input', repr(sys.stdin.read()))\nraise SystemExit(3)\n"

#: Options that came with OpenSSH 8.7: an older client refuses them in a config, so no user has them there.
NEWER = (8, 7)


def _cases():
    return [
        ("remote command", ["RemoteCommand touch /opt/remote-command-ran"], None),
        ("stdin null", ["StdinNull yes"], NEWER),
        ("fork after authentication", ["ForkAfterAuthentication yes"], NEWER),
        ("session type none", ["SessionType none"], NEWER),
        ("session type subsystem", ["SessionType subsystem"], NEWER),
        ("request tty", ["RequestTTY force"], None),
        ("own connection sharing", ["ControlMaster auto", "ControlPath @dir@/own-%C", "ControlPersist 30"], None),
        ("log level debug", ["LogLevel debug3"], None),
        ("log level quiet", ["LogLevel QUIET"], None),
        ("local command", ["PermitLocalCommand yes", "LocalCommand echo local-command-ran"], None),
        ("forwarding that fails", ["ExitOnForwardFailure yes", "LocalForward 127.0.0.1:@taken@ 127.0.0.1:9"], None),
        ("escape char", ["EscapeChar ~"], None),
        ("proxy command", ["ProxyCommand @relay@ %h %p"], None),
    ]


def _filled(line, words):
    for word, value in words.items():
        line = line.replace(word, value)
    return line


@pytest.mark.parametrize("lines, newer", [case[1:] for case in _cases()], ids=[case[0] for case in _cases()])
def test_a_run_is_the_script_s_whatever_the_user_config_sets(server: SSHServer, home: str, transport, tmp_path,
                                                              lines, newer) -> None:
    if newer is not None and (client_version() or (0, 0)) < newer:
        pytest.skip("OpenSSH's client here is older than %d.%d, which brought these options" % newer)
    with socket.socket() as taken:  # a port that a forwarding of the config cannot have
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = str(taken.getsockname()[1])
        relay = tmp_path / "relay.py"
        relay.write_text(RELAY)
        words = {"@dir@": str(tmp_path), "@taken@": port, "@relay@": "%s %s" % (shlex.quote(sys.executable), relay)}
        text = "".join("  %s\n" % _filled(line, words) for line in lines)
        with open(os.path.join(home, ".ssh", "config"), "w") as config:
            config.write("Host *\n" + text)
        trust(home, server)
        job = tmp_path / "job.py"
        job.write_text(JOB)
        done = pelm("run", "-t", server.url, "-i", server.client_key, *transport.args, str(job), "a b", "-c",
                    home=home, stdin=open(os.devnull))
    assert (done.returncode, done.stdout) == (3, "args ['a b', '-c']\ninput ''\n"), done.stderr
    assert "local-command-ran" not in done.stderr
    assert not os.path.exists(server.opt_path("remote-command-ran"))


@pytest.mark.parametrize("level", ["INFO", "QUIET", "FATAL"])
def test_a_host_key_that_is_not_known_is_said_whatever_the_log_level(server: SSHServer, home: str, transport,
                                                                     tmp_path, level) -> None:
    with open(os.path.join(home, ".ssh", "config"), "w") as config:
        config.write("Host *\n  LogLevel %s\n" % level)
    job = tmp_path / "job.py"
    job.write_text("print('ran')\n")
    done = pelm("run", "-t", server.url, "-i", server.client_key, *transport.args, str(job), home=home)
    assert (done.returncode, done.stdout) == (ExitStatus.EX_CONFIG, ""), done.stderr
    assert "host key" in done.stderr and "not known" in done.stderr, done.stderr


def _openssh_xfail(request, transport, reason):
    if transport.name == "openssh":
        request.node.add_marker(pytest.mark.xfail(strict=True, reason=reason))


@pytest.mark.parametrize("lines, freeze, limit", [
    (["ConnectTimeout 2"], "before the login", 2),
    (["ServerAliveInterval 1", "ServerAliveCountMax 2"], "during the run", 2),
], ids=["connect timeout", "keep-alives"])
def test_the_timeouts_of_the_user_config_hold_where_pelm_is_given_none(own_server, home, transport, tmp_path,
                                                                        request, lines, freeze, limit):
    _openssh_xfail(request, transport, "the defaults of pelm's command line (ConnectTimeout=10, "
                                       "ServerAliveInterval=5, ServerAliveCountMax=3) win over the user's config")
    trust(home, own_server)
    with open(os.path.join(home, ".ssh", "config"), "w") as config:
        config.write("Host *\n" + "".join("  %s\n" % line for line in lines))
    job = tmp_path / "job.py"
    job.write_text("import time\nopen('/opt/started', 'w').close()\ntime.sleep(60)\n")
    argv = [sys.executable, "-m", "varnik", "run", "-t", own_server.url, "-i", own_server.client_key, "--persist", "0"]
    env = {k: v for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "PYTHONUNBUFFERED")}
    env["HOME"] = home
    if freeze == "before the login":
        with stopped(own_server):
            started = time.monotonic()
            done = subprocess.run(argv + transport.args + [str(job)], env=env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
            took = time.monotonic() - started
        stdout, stderr, status = done.stdout, done.stderr, done.returncode
    else:
        pelm_run = subprocess.Popen(argv + transport.args + [str(job)], env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, universal_newlines=True)
        try:
            deadline = time.monotonic() + 30
            while not os.path.exists(own_server.opt_path("started")):
                assert time.monotonic() < deadline and pelm_run.poll() is None, "the script did not start"
                time.sleep(0.02)
            with stopped(own_server):
                started = time.monotonic()
                stdout, stderr = pelm_run.communicate(timeout=60)
                took = time.monotonic() - started
        finally:
            pelm_run.kill()
            pelm_run.wait()
        status = pelm_run.returncode
    assert status in (ExitStatus.EX_IOERR, 124) and stdout == "", stderr
    assert took < limit + 3, stderr
