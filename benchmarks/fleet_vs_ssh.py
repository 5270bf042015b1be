#!/usr/bin/env python3
"""A fleet of boards on loopback: ``pelm run --parallel N`` paired with an ``xargs -P N ssh`` loop.

It starts ``--boards`` throwaway OpenSSH servers on 127.0.0.1 (the SSH
tests' server; needs root), names them board01, board02, ... in the
``~/.ssh/config`` of a fresh home, and then, ``--rounds`` times, runs a
script that sleeps ``--sleep`` seconds on every board: once with pelm
(``--parallel`` = the number of boards, from a targets file) and once with
``xargs -P N ssh -o KexAlgorithms=curve25519-sha256 BOARD python3 -``, in
turns.  For pelm it also counts, by a wrapper named ``ssh`` first on the
PATH, how many times ``ssh -G`` ran, and, by a ``sitecustomize`` that samples
``threading.enumerate()``, the most threads pelm had at once.  It prints
each figure's minimum, median and maximum over the rounds: wall time, the
ratio of pelm's to the loop's (paired per round), processor time (user +
system, with the processes each one waited for; the system part beside it) and context switches.

    python benchmarks/fleet_vs_ssh.py [--boards 20] [--sleep 1] [--rounds 5]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Sequence

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "ssh"))

import openssh_server  # noqa: E402  (the tests' server helper)

SCRIPT = "import sys, time\ntime.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else %r)\nprint('done')\n"

#: Started in pelm's process: writes the most threads seen at once (and their names) as they grow.
SAMPLER = """\
import os, threading, time
def _sample(path=os.environ["PELM_BENCH_THREADS"]):
    most = 0
    while True:
        names = [t.name for t in threading.enumerate() if t is not threading.current_thread()]
        if len(names) > most:
            most = len(names)
            with open(path, "w") as f:
                f.write("%d\\n%s\\n" % (most, "\\n".join(sorted(names))))
        time.sleep(0.01)
threading.Thread(target=_sample, name="bench sampler", daemon=True).start()
"""

#: The ``ssh`` of pelm's PATH: notes each ``-G`` call, then runs the real client.
WRAPPER = """#!/bin/sh
for word in "$@"; do [ "$word" = -G ] && echo "$*" >> %(log)s; done
exec %(ssh)s "$@"
"""


def timed(argv: Sequence[str], env: Dict[str, str], stdin: str = "") -> Dict[str, float]:
    """Run ``argv``: its wall time, processor time and context switches (with its waited-for children)."""
    with open(stdin or os.devnull) as source, open(os.devnull, "w") as sink:
        started = time.monotonic()
        proc = subprocess.Popen(list(argv), stdin=source, stdout=sink, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - started
    if status != 0:
        raise SystemExit("fleet_vs_ssh: %s ended with wait status %d" % (argv[0], status))
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "system": usage.ru_stime,
            "switches": float(usage.ru_nvcsw + usage.ru_nivcsw)}


def spread(values: List[float], form: str) -> str:
    return "%s  %s  %s" % tuple(form % v for v in (min(values), statistics.median(values), max(values)))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--boards", type=int, default=20, help="OpenSSH servers (default: 20)")
    parser.add_argument("--sleep", type=float, default=1.0, help="seconds the script sleeps (default: 1)")
    parser.add_argument("--rounds", type=int, default=5, help="paired runs (default: 5)")
    args = parser.parse_args()
    reason = openssh_server.unavailable()
    if reason:
        print("fleet_vs_ssh: cannot run the OpenSSH test servers: %s" % reason, file=sys.stderr)
        return 2
    ssh = shutil.which("ssh")
    if ssh is None:
        print("fleet_vs_ssh: no ssh client on the PATH", file=sys.stderr)
        return 2
    workdir = tempfile.mkdtemp(prefix="pelm-bench-fleet-ssh-")
    os.chmod(workdir, 0o755)  # each server's user reaches its home below it
    servers = []
    try:
        home = os.path.join(workdir, "home")
        os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
        for i in range(args.boards):
            server = openssh_server.SSHServer(os.path.join(workdir, "server%02d" % (i + 1)))
            server.start()
            servers.append(server)
        config = os.path.join(home, ".ssh", "config")
        known = os.path.join(home, ".ssh", "known_hosts")
        names = ["board%02d" % (i + 1) for i in range(len(servers))]
        with open(config, "w") as c, open(known, "w") as k:
            for name, server in zip(names, servers):
                c.write("Host %s\n    HostName 127.0.0.1\n    Port %d\n    User %s\n    IdentityFile %s\n"
                        "    IdentitiesOnly yes\n    UserKnownHostsFile %s\n"
                        % (name, server.port, server.user, server.client_key, known))
                k.write(server.host_key_line)
        lab = os.path.join(workdir, "lab.txt")
        with open(lab, "w") as f:
            f.write("\n".join(names) + "\n")
        job = os.path.join(workdir, "job.py")
        with open(job, "w") as f:
            f.write(SCRIPT % args.sleep)
        tools = os.path.join(workdir, "bin")
        os.makedirs(tools)
        calls = os.path.join(workdir, "ssh-G.log")
        with open(os.path.join(tools, "ssh"), "w") as f:
            f.write(WRAPPER % {"log": calls, "ssh": ssh})
        os.chmod(os.path.join(tools, "ssh"), 0o755)
        with open(os.path.join(tools, "sitecustomize.py"), "w") as f:
            f.write(SAMPLER)
        threads_file = os.path.join(workdir, "threads.txt")

        env = {k: v for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "PYTHONUNBUFFERED",
                                                                "PYTHONDONTWRITEBYTECODE")}
        env["HOME"] = home
        pelm_env = dict(env, PATH=tools + os.pathsep + env.get("PATH", ""), PELM_BENCH_THREADS=threads_file,
                        PYTHONPATH=os.pathsep.join(p for p in (tools, env.get("PYTHONPATH")) if p))
        pelm = [sys.executable, "-m", "varnik", "run", "--parallel", str(len(names)), "--targets-file", lab, job]
        loop = ["sh", "-c", "printf '%%s\\n' %s | xargs -P %d -I@ sh -c 'ssh -F %s -o BatchMode=yes "
                "-o KexAlgorithms=curve25519-sha256 @ python3 - < %s'"
                % (" ".join(names), len(names), config, job)]
        figures: Dict[str, List[float]] = {key: [] for key in ("pelm", "ssh", "ratio", "pelm cpu", "ssh cpu",
                                                             "pelm switches", "ssh switches", "threads", "-G",
                                                             "pelm system", "ssh system")}
        for _ in range(args.rounds):
            if os.path.exists(calls):
                os.unlink(calls)
            mine = timed(pelm, pelm_env)
            theirs = timed(loop, env)
            with open(calls) as f:
                figures["-G"].append(float(len(f.read().splitlines())))
            with open(threads_file) as f:
                figures["threads"].append(float(f.readline()))
            figures["pelm"].append(mine["wall"])
            figures["ssh"].append(theirs["wall"])
            figures["ratio"].append(mine["wall"] / theirs["wall"])
            figures["pelm cpu"].append(mine["cpu"])
            figures["pelm system"].append(mine["system"])
            figures["ssh system"].append(theirs["system"])
            figures["ssh cpu"].append(theirs["cpu"])
            figures["pelm switches"].append(mine["switches"])
            figures["ssh switches"].append(theirs["switches"])
        print("%d boards, %g s script, %d paired rounds (min  median  max)" % (len(names), args.sleep, args.rounds))
        print("wall, pelm (s)            %s" % spread(figures["pelm"], "%6.2f"))
        print("wall, xargs -P ssh (s)    %s" % spread(figures["ssh"], "%6.2f"))
        print("ratio pelm / ssh loop     %s" % spread(figures["ratio"], "%6.2f"))
        print("cpu, pelm (s)             %s" % spread(figures["pelm cpu"], "%6.2f"))
        print("cpu, ssh loop (s)         %s" % spread(figures["ssh cpu"], "%6.2f"))
        print("  of it system, pelm (s)  %s" % spread(figures["pelm system"], "%6.2f"))
        print("  of it system, ssh (s)   %s" % spread(figures["ssh system"], "%6.2f"))
        print("context switches, pelm    %s" % spread(figures["pelm switches"], "%6d"))
        print("context switches, ssh     %s" % spread(figures["ssh switches"], "%6d"))
        print("pelm's threads at most    %s  (%.1f per board)"
              % (spread(figures["threads"], "%4d"), max(figures["threads"]) / len(names)))
        print("ssh -G calls per run      %s  (%.1f per board)"
              % (spread(figures["-G"], "%4d"), max(figures["-G"]) / len(names)))
        with open(threads_file) as f:
            print("threads of the last run at their most:\n  " + "\n  ".join(f.read().split("\n")[1:]).rstrip())
        return 0
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
