"""A fleet run's cost per board: one ``ssh -G`` per target, and no more than two threads per running board.

pelm runs under a wrapper that samples its threads, with an ``ssh`` first
on the PATH that notes each ``-G`` call before it runs OpenSSH's client.
Two threads per board are the worker that runs its script and the
connection's reader (the SSH library's own); keep-alives, resolution and
the rest are a few threads for the whole fleet.
"""

import json
import os
import shutil
import subprocess
import sys

import pytest

from ssh_helpers import alias, needs_sshd, trust

pytestmark = needs_sshd

#: Runs pelm (the arguments are its own) while a thread notes the most threads it had at once.
SAMPLED = """\
import json, os, runpy, sys, threading, time

def sample(path=os.environ["THREADS_SEEN"]):
    most = -1
    while True:
        threads = [t for t in threading.enumerate() if t is not threading.current_thread()]
        if len(threads) > most:
            most = len(threads)
            seen = [{"name": t.name, "module": type(t).__module__} for t in threads]
            with open(path + ".new", "w") as f:
                json.dump(seen, f)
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


@pytest.mark.parametrize("how", ["--target", "--targets-file"])
def test_a_fleet_resolves_each_board_once_and_runs_it_on_two_threads(fleet, home, tmp_path, how):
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

    threads = json.loads(seen.read_text())
    readers = [t for t in threads if t["module"].startswith("paramiko")]
    assert len(readers) == len(names), threads  # the runs overlapped: every board was connected at once
    ours = [t for t in threads if t not in readers and t["name"] != "MainThread"]
    # A worker per board; at most the keep-alive thread and one helper for the whole fleet.
    assert len(ours) <= len(names) + 2, threads
    assert len(threads) <= 2 * len(names) + 3, threads


def sampled_pelm(tmp_path, home, env, args):
    """``pelm ARGS`` under the thread sampler, with HOME at ``home`` and without an ssh-agent."""
    environment = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    environment.update(env, HOME=home)
    return subprocess.run([sys.executable, str(tmp_path / "sampled.py")] + args, env=environment, timeout=60,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
