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
import sys

import pytest

from varnik.exit_status import ExitStatus
from varnik.targets.openssh import client_version
from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import RELAY, needs_sshd, pelm, trust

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
