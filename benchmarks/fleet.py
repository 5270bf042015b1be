#!/usr/bin/env python3
"""One ``pelm run`` on a fleet: 100 targets, local roots and OpenSSH servers on loopback.

It starts ``--servers`` throwaway OpenSSH servers on 127.0.0.1 (the SSH
tests' server, each in a private mount namespace; needs root), names them
board01, board02, ... in an ssh config file of its own, which pelm is given
with ``--ssh-config`` (OpenSSH's client takes ``~`` from the user database,
not from a fresh $HOME), and adds local roots up to ``--targets``.  A script that prints where it runs and
sleeps ``--sleep`` seconds runs once on a single local target and once on a
single board (one run), then on the whole fleet from a targets file with
``--json``, for each ``--parallel`` value.  Each fleet run's lines are checked
(one per target, exit status 0, the output that target gives), and the
benchmark prints its wall time beside ceil(targets / N) times one run, and
pelm's peak resident memory (the ru_maxrss of its process).  A run on a
quarter of the fleet with the first N shows whether memory grows with the
length of the list.  The package and the standin package (standin/, for the
server helper) must be importable by the running interpreter (installed, or
on PYTHONPATH).

    python benchmarks/fleet.py [--targets 100] [--servers 20] [--sleep 1] [--parallel 8 --parallel 25 ...]
"""

import argparse
import json
import math
import os
import shutil
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Tuple

from varnik_standin import openssh_server  # the tests' server helper

SCRIPT = """\
import os, sys, time
where = os.environ.get("SSH_CONNECTION")
print("on", where.split()[3] if where else os.path.basename(os.getcwd()))
time.sleep(float(sys.argv[1]))
"""


def pelm(home: str, args: List[str]) -> Tuple[int, str, str, float, int]:
    """Run ``pelm run ARGS``: its exit status, outputs, wall time and peak resident memory (KiB)."""
    env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    env["HOME"] = home
    env["XDG_RUNTIME_DIR"] = os.path.join(home, "run")  # the masters' sockets: the benchmark's own
    config = ["--ssh-config", os.path.join(home, ".ssh", "config"), "--persist", "0"]
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        started = time.monotonic()
        proc = subprocess.Popen([sys.executable, "-m", "varnik", "run"] + config + args, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=err, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        seconds = time.monotonic() - started
        proc.returncode = os.waitstatus_to_exitcode(status) if hasattr(os, "waitstatus_to_exitcode") else status >> 8
        out.seek(0)
        err.seek(0)
        return (proc.returncode, out.read().decode("utf-8"), err.read().decode("utf-8"), seconds,
                int(usage.ru_maxrss))


def check(stdout: str, expected: Dict[str, str]) -> List[str]:
    """What is wrong with the JSON lines of a fleet run (nothing: [])."""
    problems = []
    seen = set()
    for line in stdout.splitlines():
        entry = json.loads(line)
        name = entry["name"]
        seen.add(name)
        if entry["rc"] != 0 or entry["error"] is not None:
            problems.append("%s: rc %r, error %r" % (name, entry["rc"], entry["error"]))
        elif entry["stdout"] != [expected.get(name)]:
            problems.append("%s: printed %r, not %r" % (name, entry["stdout"], expected.get(name)))
    missing = sorted(set(expected) - seen)
    if missing:
        problems.append("no line for %d targets (%s, ...)" % (len(missing), missing[0]))
    if len(stdout.splitlines()) != len(expected):
        problems.append("%d lines for %d targets" % (len(stdout.splitlines()), len(expected)))
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--targets", type=int, default=100, help="targets in all (default: 100)")
    parser.add_argument("--servers", type=int, default=20, help="of them OpenSSH servers (default: 20)")
    parser.add_argument("--sleep", type=float, default=1.0, help="seconds the script sleeps (default: 1)")
    parser.add_argument("--parallel", type=int, action="append",
                        help="values of --parallel to try (default: 8, 25 and 0, all at once)")
    args = parser.parse_args()
    parallels = args.parallel or [8, 25, 0]
    if not 0 < args.servers <= args.targets:
        parser.error("--servers must be from 1 to --targets")

    reason = openssh_server.unavailable()
    if reason:
        print("fleet: cannot run the OpenSSH test servers: %s" % reason, file=sys.stderr)
        return 2
    workdir = tempfile.mkdtemp(prefix="pelm-bench-fleet-")
    os.chmod(workdir, 0o755)  # each server's user reaches its home below it
    servers = []
    try:
        home = os.path.join(workdir, "home")
        os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
        os.makedirs(os.path.join(home, "run"), mode=0o700)
        started = time.monotonic()
        for i in range(args.servers):
            server = openssh_server.SSHServer(os.path.join(workdir, "server%02d" % (i + 1)))
            server.start()
            servers.append(server)
        print("started %d OpenSSH servers in %.1f s" % (len(servers), time.monotonic() - started))
        expected: Dict[str, str] = {}
        with open(os.path.join(home, ".ssh", "config"), "w") as config, \
                open(os.path.join(home, ".ssh", "known_hosts"), "w") as known_hosts:
            for i, server in enumerate(servers):
                name = "board%02d" % (i + 1)
                config.write("Host %s\n    HostName 127.0.0.1\n    Port %d\n    User %s\n    IdentityFile %s\n"
                             "    IdentitiesOnly yes\n    UserKnownHostsFile %s\n"
                             % (name, server.port, server.user, server.client_key,
                                os.path.join(home, ".ssh", "known_hosts")))
                known_hosts.write(server.host_key_line)
                expected[name] = "on %d" % server.port
        for i in range(args.targets - args.servers):
            root = os.path.join(workdir, "roots", "r%03d" % i)
            expected["local:" + root] = "on r%03d" % i
        names = sorted(expected, key=lambda n: (not n.startswith("board"), n))
        # Boards and roots mixed, so that every round of the pool has both.
        step = max(1, len(names) // len(servers))
        order = [n for n in names if not n.startswith("board")]
        for i, board in enumerate(n for n in names if n.startswith("board")):
            order.insert(min(i * step, len(order)), board)
        lab = os.path.join(workdir, "lab.txt")
        with open(lab, "w") as f:
            f.write("# %d targets: %d boards on loopback, local roots\n" % (len(order), len(servers)))
            f.write("\n".join(order) + "\n")
        job = os.path.join(workdir, "job.py")
        with open(job, "w") as f:
            f.write(SCRIPT)

        ones = {}
        for kind, name in (("local", order[0] if not order[0].startswith("board") else order[1]),
                           ("ssh", "board01")):
            rc, out, err, seconds, rss = pelm(home, ["-t", name, job, str(args.sleep)])
            if rc != 0 or out != expected[name] + "\n":
                print("fleet: one run on %s failed (%d): %s%s" % (name, rc, out, err), file=sys.stderr)
                return 1
            ones[kind] = seconds
            print("one run, %-5s  %6.2f s   peak RSS %6.1f MB" % (kind, seconds, rss / 1024))
        one = max(ones.values())

        failed = False
        print("\n%8s %8s %10s %14s %7s %12s" % ("targets", "parallel", "wall (s)", "ceil(T/N)*one", "ratio",
                                                "peak RSS"))
        runs = [(len(order), n) for n in parallels] + [(len(order) // 4, parallels[0])]
        for count, n in runs:
            targets_file = lab
            wanted = expected
            if count != len(order):
                targets_file = os.path.join(workdir, "quarter.txt")
                with open(targets_file, "w") as f:
                    f.write("\n".join(order[:count]) + "\n")
                wanted = {name: expected[name] for name in order[:count]}
            rc, out, err, seconds, rss = pelm(home, ["--json", "--parallel", str(n), "--targets-file", targets_file,
                                                     job, str(args.sleep)])
            problems = check(out, wanted)
            summary = err.splitlines()[-1] if err else ""
            if rc != 0 or problems or summary != "pelm: %d of %d targets succeeded" % (count, count):
                failed = True
                print("fleet: %d targets, --parallel %d: exit %d; %s; %s"
                      % (count, n, rc, "; ".join(problems[:5]), err.strip()[-2000:]), file=sys.stderr)
                continue
            rounds = math.ceil(count / (n or count))
            print("%8d %8s %10.2f %14.2f %7.2f %9.1f MB"
                  % (count, n if n else "0 (all)", seconds, rounds * one, seconds / (rounds * one), rss / 1024))
        return 1 if failed else 0
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
