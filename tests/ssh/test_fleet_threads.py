"""A fleet run's cost per board: one ``ssh -G`` per target, and one thread of ours per running board.

pelm runs under a wrapper that samples its threads, with an ``ssh`` first
on the PATH that notes each ``-G`` call before it runs OpenSSH's client.
Ours is the worker that runs the board's script; beside it the SSH library
keeps a reader thread per connection (and a timer while it logs in).
Keep-alives, resolution and the rest are a few threads for the whole fleet.
Over OpenSSH's client the boards are resolved all at once, and each logs
in once.
"""

import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import time

import pytest

from varnik_standin.ssh_helpers import alias, needs_sshd, trust

pytestmark = needs_sshd

#: Runs pelm (the arguments are its own) while a thread notes the most threads it had at once: its own,
#: and the SSH library's (a connection's reader, and a timer while it logs in).
SAMPLED = """\
import json, os, runpy, sys, threading, time

def library(thread):
    function = getattr(thread, "function", None)  # a threading.Timer's
    return any(type(part).__module__.startswith("paramiko")
               for part in (thread, getattr(function, "__self__", None)))

def sample(path=os.environ["THREADS_SEEN"]):
    most = {"ours": [], "readers": 0, "workers": 0}
    while True:
        threads = [t for t in threading.enumerate() if t is not threading.current_thread()]
        ours = [t.name for t in threads if not library(t)]
        readers = sum(1 for t in threads if type(t).__module__.startswith("paramiko"))
        workers = sum(1 for name in ours if name.startswith("pelm-run"))
        if len(ours) > len(most["ours"]) or readers > most["readers"] or workers > most["workers"]:
            if len(ours) > len(most["ours"]):
                most["ours"] = ours
            most["readers"] = max(readers, most["readers"])
            most["workers"] = max(workers, most["workers"])
            with open(path + ".new", "w") as f:
                json.dump(most, f)
            os.replace(path + ".new", path)
        time.sleep(0.002)

threading.Thread(target=sample, daemon=True).start()
sys.argv[0] = "pelm"
runpy.run_module("varnik", run_name="__main__", alter_sys=True)
"""

#: The ``ssh`` of pelm's PATH: one line per ``-G`` call (its last word is the host), then the real client.
WRAPPER = """#!/bin/sh
for word in "$@"; do
    if [ "$word" = -G ]; then for last in "$@"; do :; done; echo "$last" >> %(log)s; fi
done
exec %(ssh)s "$@"
"""


@pytest.fixture
def fleet(server, second_server, own_server, home, tmp_path):
    """Three boards named board1..board3 in the home's ssh config, and a PATH whose ssh notes ``-G`` calls."""
    ssh = shutil.which("ssh")
    if ssh is None:
        pytest.skip("needs OpenSSH's client (Debian: openssh-client)")
    boards = (server, second_server, own_server)
    trust(home, *boards)
    names = ["board%d" % number for number in range(1, len(boards) + 1)]
    for name, board in zip(names, boards):
        alias(home, name, board)
    tools = tmp_path / "bin"
    tools.mkdir()
    log = tmp_path / "ssh-G.log"
    (tools / "ssh").write_text(WRAPPER % {"log": log, "ssh": ssh})
    (tools / "ssh").chmod(0o755)
    (tmp_path / "sampled.py").write_text(SAMPLED)
    return names, str(tools), log


@pytest.mark.paramiko_transport  # the threads and resolutions of a fleet over paramiko
@pytest.mark.parametrize("how", ["--target", "--targets-file"])
def test_a_fleet_resolves_each_board_once_and_runs_it_on_one_thread_of_ours(fleet, home, tmp_path, how):
    names, tools, log = fleet
    job = tmp_path / "job.py"
    job.write_text("import time\ntime.sleep(1.5)\nprint('slept')\n")
    if how == "--target":
        chosen = [word for name in names for word in ("--target", name)]
    else:
        listed = tmp_path / "lab.txt"
        listed.write_text("\n".join(names) + "\n")
        chosen = ["--targets-file", str(listed)]
    seen = tmp_path / "threads.json"
    env = {"PATH": tools + os.pathsep + os.environ.get("PATH", ""), "THREADS_SEEN": str(seen)}
    done = sampled_pelm(tmp_path, home, env, ["run", "--parallel", str(len(names))] + chosen + [str(job)])
    assert done.returncode == 0, done.stderr
    assert done.stdout.count("slept") == len(names)

    resolved = log.read_text().split()
    assert sorted(resolved) == names  # each board once: not again in its worker, nor for the duplicate check

    most = json.loads(seen.read_text())
    assert most["readers"] == len(names)  # the runs overlapped: every board was connected at once
    # A worker per board; the main thread, and at most the keep-alive thread and one helper for the fleet.
    assert len(most["ours"]) <= len(names) + 3, most["ours"]


def sampled_pelm(tmp_path, home, env, args):
    """``pelm ARGS`` under the thread sampler, with HOME at ``home`` and without an ssh-agent."""
    environment = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    environment.update(env, HOME=home)
    return subprocess.run([sys.executable, str(tmp_path / "sampled.py")] + args, env=environment, timeout=60,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)


#: The ``ssh`` of pelm's PATH over OpenSSH's client: each ``-G`` call noted as it starts and as it ends, a
#: resolution made to take 0.4 s (so that resolutions one after another cannot overlap), and each master's login.
SLOW_RESOLVER = """#!/bin/sh
for last in "$@"; do :; done
case " $* " in
    *" -G "*) echo "resolving $last $(date +%%s.%%N)" >> %(log)s
              sleep 0.4
              %(ssh)s "$@"; status=$?
              echo "resolved $last $(date +%%s.%%N)" >> %(log)s
              exit $status ;;
    *" -N "*) echo "master $last" >> %(log)s ;;
esac
exec %(ssh)s "$@"
"""


def test_a_fleet_over_openssh_s_client_resolves_its_boards_at_once_and_each_once(fleet, home, tmp_path, runtime):
    # OpenSSH's client resolves the targets itself: the settings of paramiko's are not made beside.
    names, tools, log = fleet
    (tmp_path / "bin" / "ssh").write_text(SLOW_RESOLVER % {"log": log, "ssh": shutil.which("ssh")})
    config = tmp_path / "ssh_config"  # OpenSSH's client takes ~ from the user database, not from HOME
    config.write_text("Include %s/.ssh/config\nHost *\n  UserKnownHostsFile %s/.ssh/known_hosts\n" % (home, home))
    job = tmp_path / "job.py"
    job.write_text("import time\ntime.sleep(1.5)\nprint('ran')\n")
    seen = tmp_path / "threads.json"
    env = {"PATH": tools + os.pathsep + os.environ.get("PATH", ""), "THREADS_SEEN": str(seen)}
    chosen = [word for name in names for word in ("--target", name)]
    done = sampled_pelm(tmp_path, home, env, ["run", "--ssh-transport", "openssh", "--ssh-config", str(config),
                                              "--json", "--parallel", str(len(names))] + chosen + [str(job)])
    assert done.returncode == 0, done.stderr
    assert [json.loads(line)["transport"] for line in done.stdout.splitlines()] == ["openssh"] * len(names)

    calls = [line.split() for line in log.read_text().splitlines()]
    began = [float(words[2]) for words in calls if words[0] == "resolving"]
    ended = [float(words[2]) for words in calls if words[0] == "resolved"]
    assert sorted(words[1] for words in calls if words[0] == "resolving") == names  # each board once
    assert len(ended) == len(names) and max(began) < min(ended), calls  # all at once, not one after another
    assert sorted(words[1] for words in calls if words[0] == "master") == names  # one login a board

    most = json.loads(seen.read_text())
    assert most["workers"] == len(names)  # the runs overlapped
    # No thread of ours per session or pipe: the main thread, a worker per running board, and while the
    # fleet is resolved a resolver per board (of the few that there are at most).
    assert len(most["ours"]) <= 1 + 2 * len(names), most["ours"]


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_a_fleet_stopped_while_it_resolves_leaves_no_master(fleet, home, tmp_path, runtime, signum):
    # The first logins start while the fleet is still resolved: a stop then ends them with pelm (which, with
    # --persist 0, keeps none for a next run).  The last board's resolution waits until the test lets it go;
    # the others' masters log in meanwhile (a master is named by where its board's resolution leads).
    names, tools, log = fleet
    release = tmp_path / "release"
    waiting = ('if [ "$last" = %s ]; then i=0; while [ ! -e %s ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); '
               'done; fi' % (names[-1], release))
    early = len(names) - 1
    (tmp_path / "bin" / "ssh").write_text(SLOW_RESOLVER.replace("sleep 0.4", waiting)
                                          % {"log": log, "ssh": shutil.which("ssh")})
    config = tmp_path / "ssh_config"
    config.write_text("Include %s/.ssh/config\nHost *\n  UserKnownHostsFile %s/.ssh/known_hosts\n" % (home, home))
    job = tmp_path / "job.py"
    job.write_text("print('ran')\n")
    environment = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    environment.update(HOME=home, PATH=tools + os.pathsep + os.environ.get("PATH", ""))
    chosen = [word for name in names for word in ("--target", name)]
    pelm = subprocess.Popen([sys.executable, "-m", "varnik", "run", "--ssh-transport", "openssh", "--persist", "0",
                             "--ssh-config", str(config)] + chosen + [str(job)], env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                            preexec_fn=_as_from_a_terminal)
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not (
                log.exists() and sum(1 for line in log.read_text().splitlines() if line.startswith("master"))
                == early and _master_sockets(runtime) == early):
            time.sleep(0.05)
        assert _master_sockets(runtime) == early, log.read_text() if log.exists() else "no ssh call"
        assert "resolved %s " % names[-1] not in log.read_text()  # still resolving
        pelm.send_signal(signum)
        out, err = pelm.communicate(timeout=30)
    finally:
        pelm.kill()
        pelm.wait()
        release.touch()
    assert pelm.returncode == 128 + signum, err
    assert out == ""  # nothing ran
    # Ended with pelm (a moment for each to take its socket away), not left to their ControlPersist of 2 s.
    deadline = time.monotonic() + 0.5
    while _master_sockets(runtime) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert _master_sockets(runtime) == 0, err


def _as_from_a_terminal():
    # SIGINT as a terminal gives it: a test run in the background (the stress steps') hands it on ignored.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def _master_sockets(runtime):
    """How many masters have their sockets in ``runtime``'s private directory (not the names ssh binds first)."""
    where = os.path.join(runtime, "pelm-ssh")
    found = 0
    for name in os.listdir(where) if os.path.isdir(where) else ():
        try:
            found += re.match(r"[0-9a-f]{16}\Z", name) is not None and stat.S_ISSOCK(
                os.lstat(os.path.join(where, name)).st_mode)
        except FileNotFoundError:  # a master that ended meanwhile
            pass
    return found


#: Resolves the boards of its arguments on the resolvers' threads, waits in the main thread for the first, and
#: meanwhile sends SIGINT to a resolver's thread: the seconds until the main thread is interrupted.
INTERRUPTED_WAIT = """\
import signal, sys, threading, time
from varnik.targets.openssh import command
from varnik.targets.options import SSHOptions
made = [command.SSHCommand(name, SSHOptions(ssh_config=sys.argv[1])) for name in sys.argv[2:]]
command.resolve_all([(one, None) for one in made])
resolver = next(t for t in threading.enumerate() if t.name == "pelm resolver")
sent = []
def poke():
    time.sleep(0.5)  # the main thread waits for the resolution by then
    sent.append(time.monotonic())
    signal.pthread_kill(resolver.ident, signal.SIGINT)
threading.Thread(target=poke, daemon=True).start()
try:
    command.resolution(made[0], sys.argv[2])
    print("resolved")
except KeyboardInterrupt:
    print("%.2f" % (time.monotonic() - sent[0]))
"""


def test_a_signal_that_a_resolver_s_thread_takes_interrupts_the_wait_for_it(fleet, home, tmp_path):
    # The kernel gives a process's signal to any of its threads: the main thread, waiting for what a resolver
    # reads, must still handle it at once, not once that resolution has ended.
    names, tools, log = fleet
    release = tmp_path / "release"
    waiting = "i=0; while [ ! -e %s ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done" % release
    (tmp_path / "bin" / "ssh").write_text(SLOW_RESOLVER.replace("sleep 0.4", waiting)
                                          % {"log": log, "ssh": shutil.which("ssh")})
    config = tmp_path / "ssh_config"
    config.write_text("Include %s/.ssh/config\n" % home)
    environment = dict(os.environ, PATH=tools + os.pathsep + os.environ.get("PATH", ""))
    try:
        done = subprocess.run([sys.executable, "-c", INTERRUPTED_WAIT, str(config)] + names, env=environment,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60,
                              preexec_fn=_as_from_a_terminal)
    finally:
        release.touch()
    assert done.stdout != "resolved\n", done.stderr  # the resolution waits for the release, 15 s at most
    assert float(done.stdout) < 3, done.stderr
