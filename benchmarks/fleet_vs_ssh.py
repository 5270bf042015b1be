#!/usr/bin/env python3
"""A fleet of boards on loopback: ``pelm run --parallel N`` paired with an ``xargs -P N ssh`` loop.

It starts as many throwaway OpenSSH servers on 127.0.0.1 as the largest
``--boards`` (the SSH tests' server; needs root) and names them board001,
board002, ... in an ssh config file of its own, which both sides are given
with ``-F`` (pelm: ``--ssh-config``, as a user of a config outside ~/.ssh
would; OpenSSH's client takes ``~`` from the user database, not from
$HOME).  The file sets one key exchange, curve25519-sha256, for every
board, so both sides pay the same handshake.  Then, for each ``--boards``
count N, ``--rounds`` times, a script that sleeps ``--sleep`` seconds runs
on the first N boards: once with pelm (``--parallel N``, from a targets
file, ``--persist 0``, so that every round logs in as the loop does), once
with ``xargs -P N ssh BOARD python3 -``; which one goes first alternates.
With ``--persist S`` pelm leaves its masters as a user's run does by
default (60 s), and ``pelm close`` ends them after each of its runs,
untimed: every round still logs in.

For each count it prints the minimum, median and maximum over the rounds:
wall time, the ratio of pelm's to the loop's (paired per round) beside its
goal (1.10 for 20 boards, 1.15 for more), the processor time of either
side (with the processes each waited for), pelm's own process's processor
time per board and peak resident memory (its ``getrusage`` at exit, goal
below 60 MB), context switches, and the summed proportional set size
(PSS, /proc/PID/smaps_rollup) of the ``ssh`` processes of either side at
their most (sampled every 50 ms: the ``ssh`` processes whose command line
names the benchmark's config file).

One more run for each count, not timed, goes under a wrapper: an ``ssh``
first on the PATH notes what each call of OpenSSH's client was for
(``-G``, the master, ``-O``, a session, sftp), and a ``sitecustomize``
samples pelm's threads, for the calls and threads per board.

    python benchmarks/fleet_vs_ssh.py [--boards 20 --boards 100] [--sleep 1] [--rounds 5]
                                      [--ssh-transport openssh|paramiko] [--persist 0]
"""

import argparse
import collections
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from typing import Dict, List, Optional, Sequence, Tuple

from varnik_standin import openssh_server  # the tests' server helper

SCRIPT = "import sys, time\ntime.sleep(float(sys.argv[1]) if len(sys.argv) > 1 else %r)\nprint('done')\n"

#: Started in pelm's process: at exit, its own resource usage; with PELM_BENCH_THREADS, the most threads
#: seen at once (and their names) as they grow.
SITECUSTOMIZE = """\
import atexit, json, os, resource, threading, time
def _usage(path=os.environ.get("PELM_BENCH_USAGE")):
    if path:
        u = resource.getrusage(resource.RUSAGE_SELF)
        with open(path, "w") as f:
            json.dump({"cpu": u.ru_utime + u.ru_stime, "system": u.ru_stime, "maxrss_kib": u.ru_maxrss,
                       "switches": u.ru_nvcsw + u.ru_nivcsw, "involuntary": u.ru_nivcsw}, f)
atexit.register(_usage)
def _sample(path=os.environ.get("PELM_BENCH_THREADS")):
    most = 0
    while True:
        names = [t.name for t in threading.enumerate() if t is not threading.current_thread()]
        if len(names) > most:
            most = len(names)
            with open(path, "w") as f:
                f.write("%d\\n%s\\n" % (most, "\\n".join(sorted(names))))
        time.sleep(0.01)
if os.environ.get("PELM_BENCH_THREADS"):
    threading.Thread(target=_sample, name="bench sampler", daemon=True).start()
"""

#: The ``ssh`` of pelm's PATH in the counted run: one line per call saying what it was for, then the real client.
WRAPPER = """#!/bin/sh
kind=session
for word in "$@"; do
    case "$word" in
        -G) kind=resolve; break ;;  # with -N too (see the resolution's command line)
        -N) kind=master ;;
        -O) kind=control ;;
        -s) kind=subsystem ;;
        -V) kind=version ;;
    esac
done
echo "$kind" >> %(log)s
exec %(ssh)s "$@"
"""

#: Seconds between two looks at the ssh processes' memory.
PSS_INTERVAL = 0.05


class PssSampler:
    """The most ssh processes whose command line holds ``mark``, and their most summed PSS, while it runs."""

    def __init__(self, mark: str) -> None:
        self.mark = mark.encode()
        self.most_kib = 0
        self.most_processes = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self) -> "PssSampler":
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._done.set()
        self._thread.join()

    def _run(self) -> None:
        while not self._done.wait(PSS_INTERVAL):
            total = count = 0
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    with open("/proc/%s/comm" % entry, "rb") as f:
                        if f.read().strip() != b"ssh":
                            continue
                    with open("/proc/%s/cmdline" % entry, "rb") as f:
                        if self.mark not in f.read():
                            continue
                    with open("/proc/%s/smaps_rollup" % entry, "rb") as f:
                        for line in f:
                            if line.startswith(b"Pss:"):
                                total += int(line.split()[1])
                                count += 1
                                break
                except OSError:  # it ended meanwhile
                    continue
            self.most_kib = max(self.most_kib, total)
            self.most_processes = max(self.most_processes, count)


def timed(argv: Sequence[str], env: Dict[str, str], mark: str, stdin: str = "") -> Dict[str, float]:
    """Run ``argv``: its wall time, processor time and context switches (with its waited-for children)."""
    with open(stdin or os.devnull) as source, tempfile.TemporaryFile() as err, PssSampler(mark) as pss:
        started = time.monotonic()
        proc = subprocess.Popen(list(argv), stdin=source, stdout=subprocess.DEVNULL, stderr=err, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.monotonic() - started
        if status != 0:
            err.seek(0)
            raise SystemExit("fleet_vs_ssh: %s ended with wait status %d:\n%s"
                             % (" ".join(argv[:4]), status, err.read().decode("utf-8", "replace")[-3000:]))
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "system": usage.ru_stime,
            "switches": float(usage.ru_nvcsw + usage.ru_nivcsw), "pss": pss.most_kib / 1024.0,
            "ssh processes": float(pss.most_processes)}


def spread(values: List[float], form: str) -> str:
    return "%s  %s  %s" % tuple(form % v for v in (min(values), statistics.median(values), max(values)))


def make_boards(workdir: str, count: int) -> Tuple[List[openssh_server.SSHServer], str, List[str]]:
    """``count`` servers, the config file that names them, and their names."""
    servers = []
    for i in range(count):
        server = openssh_server.SSHServer(os.path.join(workdir, "server%03d" % (i + 1)))
        server.start()
        servers.append(server)
    config = os.path.join(workdir, "ssh_config")
    known = os.path.join(workdir, "known_hosts")
    names = ["board%03d" % (i + 1) for i in range(count)]
    with open(config, "w") as c, open(known, "w") as k:
        for name, server in zip(names, servers):
            c.write("Host %s\n    HostName 127.0.0.1\n    Port %d\n    User %s\n    IdentityFile %s\n"
                    % (name, server.port, server.user, server.client_key))
            k.write(server.host_key_line)
        c.write("Host *\n    IdentitiesOnly yes\n    UserKnownHostsFile %s\n    KexAlgorithms curve25519-sha256\n"
                "    BatchMode yes\n" % known)
    return servers, config, names


def counted_run(pelm: List[str], env: Dict[str, str], workdir: str, ssh: str) -> Tuple[Dict[str, int], List[str]]:
    """One run of ``pelm`` under the wrapper and the thread sampler: its ssh calls by kind, its threads at most."""
    tools = os.path.join(workdir, "bin")
    os.makedirs(tools, exist_ok=True)
    calls = os.path.join(workdir, "ssh-calls.log")
    threads = os.path.join(workdir, "threads.txt")
    for path in (calls, threads):
        if os.path.exists(path):
            os.unlink(path)
    with open(os.path.join(tools, "ssh"), "w") as f:
        f.write(WRAPPER % {"log": calls, "ssh": ssh})
    os.chmod(os.path.join(tools, "ssh"), 0o755)
    wrapped = dict(env, PATH=tools + os.pathsep + env.get("PATH", ""), PELM_BENCH_THREADS=threads)
    subprocess.run(pelm, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, env=wrapped, check=True)
    kinds: Dict[str, int] = collections.Counter()
    if os.path.exists(calls):
        with open(calls) as f:
            kinds.update(line.strip() for line in f if line.strip())
    with open(threads) as f:
        seen = f.read().split("\n")
    return dict(kinds), [str(int(seen[0]))] + [name for name in seen[1:] if name]


def compare(count: int, names: List[str], config: str, workdir: str, env: Dict[str, str], args: argparse.Namespace,
            ssh: str) -> None:
    """The paired rounds on the first ``count`` boards, and what they come to."""
    lab = os.path.join(workdir, "lab%d.txt" % count)
    with open(lab, "w") as f:
        f.write("\n".join(names[:count]) + "\n")
    job = os.path.join(workdir, "job.py")
    usage_file = os.path.join(workdir, "usage.json")
    pelm = [sys.executable, "-m", "varnik", "run", "--parallel", str(count), "--ssh-config", config,
            "--ssh-transport", args.ssh_transport, "--persist", str(args.persist), "--targets-file", lab, job]
    close = [sys.executable, "-m", "varnik", "close"]
    loop = ["sh", "-c", "printf '%%s\\n' %s | xargs -P %d -I@ sh -c 'ssh -F %s @ python3 - < %s'"
            % (" ".join(names[:count]), count, config, job)]
    figures: Dict[str, List[float]] = collections.defaultdict(list)
    pelm_env = dict(env, PELM_BENCH_USAGE=usage_file)
    for round_ in range(args.rounds):
        order = [("pelm", pelm, pelm_env), ("ssh", loop, env)]
        if round_ % 2:
            order.reverse()
        for side, argv, side_env in order:
            seen = timed(argv, side_env, config)
            for key, value in seen.items():
                figures["%s %s" % (side, key)].append(value)
            if side == "pelm" and args.persist:
                subprocess.run(close, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        with open(usage_file) as f:
            own = json.load(f)
        figures["own cpu"].append(own["cpu"])
        figures["own system"].append(own["system"])
        figures["own rss"].append(own["maxrss_kib"] / 1024.0)
        figures["own switches"].append(float(own["switches"]))
        figures["ratio"].append(figures["pelm wall"][-1] / figures["ssh wall"][-1])
    goal = 1.10 if count <= 20 else 1.15
    ratio = statistics.median(figures["ratio"])
    print("\n%d boards, %g s script, %d paired rounds, pelm over %s, --persist %g (min  median  max)"
          % (count, args.sleep, args.rounds, args.ssh_transport, args.persist))
    print("wall, pelm (s)                  %s" % spread(figures["pelm wall"], "%6.2f"))
    print("wall, xargs -P ssh (s)          %s" % spread(figures["ssh wall"], "%6.2f"))
    print("ratio pelm / ssh loop           %s   goal <= %.2f: %s"
          % (spread(figures["ratio"], "%6.2f"), goal, "met" if ratio <= goal else "not met"))
    print("cpu, pelm and its children (s)  %s" % spread(figures["pelm cpu"], "%6.2f"))
    print("cpu, ssh loop (s)               %s" % spread(figures["ssh cpu"], "%6.2f"))
    print("cpu, pelm's own process (s)     %s   (%.1f ms per board)"
          % (spread(figures["own cpu"], "%6.2f"), 1000 * statistics.median(figures["own cpu"]) / count))
    print("  of it system (s)              %s" % spread(figures["own system"], "%6.2f"))
    print("peak RSS, pelm's process (MB)   %s   goal < 60: %s"
          % (spread(figures["own rss"], "%6.1f"), "met" if max(figures["own rss"]) < 60 else "not met"))
    print("context switches, pelm's own    %s" % spread(figures["own switches"], "%6d"))
    print("context switches, pelm + kids   %s" % spread(figures["pelm switches"], "%6d"))
    print("context switches, ssh loop      %s" % spread(figures["ssh switches"], "%6d"))
    print("ssh processes at once, pelm     %s" % spread(figures["pelm ssh processes"], "%6d"))
    print("ssh processes at once, loop     %s" % spread(figures["ssh ssh processes"], "%6d"))
    print("summed PSS of ssh, pelm (MB)    %s" % spread(figures["pelm pss"], "%6.1f"))
    print("summed PSS of ssh, loop (MB)    %s" % spread(figures["ssh pss"], "%6.1f"))
    if args.ssh_transport == "openssh" or args.count_calls:
        kinds, threads = counted_run(pelm, env, workdir, ssh)
        if args.persist:
            subprocess.run(close, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True)
        shown = ", ".join("%s %d (%.2f)" % (kind, n, n / count) for kind, n in sorted(kinds.items()))
        print("ssh calls of one run (per board) %s; in all %.1f per board"
              % (shown or "none", sum(kinds.values()) / count))
        print("pelm's threads at most          %s (%.2f per board): %s"
              % (threads[0], int(threads[0]) / count, summarise(threads[1:])))


def summarise(names: List[str]) -> str:
    """Thread names, those that differ only by a number counted together."""
    counted = collections.Counter(name.rstrip("0123456789_").rstrip(" -") for name in names)
    return ", ".join("%s x%d" % (name or "?", n) if n > 1 else name for name, n in sorted(counted.items()))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--boards", type=int, action="append",
                        help="boards of a comparison (repeat for several; default: 20 and 100)")
    parser.add_argument("--sleep", type=float, default=1.0, help="seconds the script sleeps (default: 1)")
    parser.add_argument("--rounds", type=int, default=5, help="paired runs (default: 5)")
    parser.add_argument("--ssh-transport", choices=("openssh", "paramiko"), default="openssh",
                        help="pelm's SSH transport (default: openssh)")
    parser.add_argument("--persist", type=float, default=0.0,
                        help="pelm's --persist; its masters are closed after each of its runs (default: 0)")
    parser.add_argument("--count-calls", action="store_true",
                        help="the counted run over paramiko too (threads; it makes no ssh calls but -G)")
    args = parser.parse_args()
    counts = sorted(set(args.boards or [20, 100]))
    reason = openssh_server.unavailable()
    if reason:
        print("fleet_vs_ssh: cannot run the OpenSSH test servers: %s" % reason, file=sys.stderr)
        return 2
    ssh: Optional[str] = shutil.which("ssh")
    if ssh is None:
        print("fleet_vs_ssh: no ssh client on the PATH", file=sys.stderr)
        return 2
    workdir = tempfile.mkdtemp(prefix="pelm-bench-fleet-ssh-")
    os.chmod(workdir, 0o755)  # each server's user reaches its home below it
    servers: List[openssh_server.SSHServer] = []
    try:
        home = os.path.join(workdir, "home")
        runtime = os.path.join(workdir, "run")
        os.makedirs(home, mode=0o700)
        os.makedirs(runtime, mode=0o700)
        started = time.monotonic()
        servers, config, names = make_boards(workdir, max(counts))
        print("started %d OpenSSH servers in %.1f s; %d processors usable"
              % (len(servers), time.monotonic() - started, len(os.sched_getaffinity(0))))
        with open(os.path.join(workdir, "job.py"), "w") as f:
            f.write(SCRIPT % args.sleep)
        sitecustomize = os.path.join(workdir, "site")
        os.makedirs(sitecustomize)
        with open(os.path.join(sitecustomize, "sitecustomize.py"), "w") as f:
            f.write(SITECUSTOMIZE)
        env = {k: v for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "PYTHONUNBUFFERED",
                                                                "PYTHONDONTWRITEBYTECODE", "PELM_SSH_TRANSPORT")}
        # The masters' sockets in a directory of the benchmark's; pelm's own python, with its usage at exit.
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime,
                   PYTHONPATH=os.pathsep.join(p for p in (sitecustomize, env.get("PYTHONPATH")) if p))
        for count in counts:
            compare(count, names, config, workdir, env, args, ssh)
        return 0
    finally:
        for server in servers:
            server.stop()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
