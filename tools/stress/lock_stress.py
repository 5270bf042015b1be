"""Rounds of concurrent ``pelm run`` on one board, controllers killed at random: no two scripts ever overlap.

    python tools/stress/lock_stress.py [--rounds 10] [--runs 8] [--seed N] [--shell /usr/bin/fish]

Run with an interpreter that has the package installed (and the compiled
module), as root on Linux: the board is the tests' OpenSSH server
(varnik_standin.openssh_server) in a mount namespace of its own.  In each
round, ``--runs`` controllers start at once, each running a script that
notes on the board when it starts and ends; a random few of them are killed
(SIGKILL) at a random moment, while they wait for the lock or while their
script runs.  At the end, once every script that started has ended (those
of killed controllers run on), the check is that

* no two scripts' intervals overlap, and
* every run ended with 0, 75 (busy) or the status of the signal that killed it.

Prints the figures; exits 1 on any failure.
"""

import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from typing import Dict, List, Tuple

from varnik_standin import openssh_server  # the tests' server helper
from varnik_standin.intervals import noted, script
from varnik_standin.ssh_helpers import alias, trust

NOTES = "/opt/notes"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--runs", type=int, default=8, help="concurrent runs per round")
    parser.add_argument("--kill", type=float, default=0.3, help="share of the controllers killed")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--shell", default="/bin/bash", help="the login shell of the board's user")
    parser.add_argument("--ssh-transport", choices=("openssh", "paramiko"), default="openssh")
    args = parser.parse_args()
    why = openssh_server.unavailable()
    if why is not None:
        print("lock-stress: cannot run a board here: %s" % why)
        return 1
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    chance = random.Random(seed)
    work = tempfile.mkdtemp(prefix="pelm-lock-stress-")
    os.chmod(work, 0o755)  # the board's user reads its home below it
    server = openssh_server.SSHServer(os.path.join(work, "board"), shell=args.shell)
    server.start()
    try:
        return stress(server, work, args.rounds, args.runs, args.kill, chance, seed, args.ssh_transport)
    finally:
        server.stop()
        shutil.rmtree(work, ignore_errors=True)


def stress(server: openssh_server.SSHServer, work: str, rounds: int, runs: int, kill: float,
           chance: random.Random, seed: int, transport: str) -> int:
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
    known_hosts = trust(home, server)
    # OpenSSH's client finds ~ in the user database: the config names the known_hosts file, and is named itself.
    alias(home, "board", server, "ServerAliveInterval 1", "ServerAliveCountMax 3", "UserKnownHostsFile " + known_hosts)
    config = os.path.join(home, ".ssh", "config")
    notes = server.opt_path("notes")
    os.mkdir(notes)
    os.chown(notes, server.uid, -1)
    env = {k: v for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "PYTHONUNBUFFERED")}
    env["HOME"] = home
    statuses: Dict[int, int] = {}
    failures: List[str] = []
    started = time.monotonic()
    for round_ in range(rounds):
        procs: List[Tuple[str, subprocess.Popen[bytes], float]] = []
        for n in range(runs):
            name = "r%02d-%d" % (round_, n)
            job = os.path.join(work, name + ".py")
            with open(job, "w") as out:
                out.write(script(NOTES, name, chance.uniform(0.05, 0.4)))
            proc = subprocess.Popen([sys.executable, "-m", "varnik", "run", "--target", "board", "--ssh-transport",
                                     transport, "--ssh-config", config, job], env=env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            kill_at = time.monotonic() + chance.uniform(0.2, 3.0) if chance.random() < kill else float("inf")
            procs.append((name, proc, kill_at))
        while any(proc.poll() is None for _, proc, _ in procs):
            now = time.monotonic()
            for _, proc, kill_at in procs:
                if now >= kill_at and proc.poll() is None:
                    proc.kill()
            time.sleep(0.02)
        for name, proc, _ in procs:
            rc = proc.wait()
            status = 128 - rc if rc < 0 else rc
            statuses[status] = statuses.get(status, 0) + 1
            assert proc.stderr is not None
            err = proc.stderr.read().decode("utf-8", "replace")
            proc.stderr.close()
            if status not in (0, 75, 128 + signal.SIGKILL):
                failures.append("%s ended with %d: %s" % (name, status, err.strip()[-300:]))
    deadline = time.monotonic() + 60
    while any(end == float("inf") for _, end, _ in noted(notes)) and time.monotonic() < deadline:
        time.sleep(0.1)  # scripts of killed controllers run on
    runs_noted = noted(notes)
    for (_, ended, name), (began, _, later) in zip(runs_noted, runs_noted[1:]):
        if began < ended:
            failures.append("%s started %.3f s before %s ended" % (later, ended - began, name))
    print("lock-stress: seed %d, %d rounds of %d runs in %.1f s; statuses %s; %d scripts ran, none beside another%s"
          % (seed, rounds, runs, time.monotonic() - started,
             ", ".join("%d: %d" % item for item in sorted(statuses.items())), len(runs_noted),
             "" if not failures else " (but see below)"))
    for failure in failures:
        print("lock-stress: FAILED: %s" % failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
