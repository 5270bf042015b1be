#!/usr/bin/env python3
"""How long a one-shot script job takes: pelm run against OpenSSH's client.

The job is the one the Pelm host does: put a script at
/opt/custom_raspi_cmd.py on the board and run it with python.  Every way
below runs against the same throwaway OpenSSH server on 127.0.0.1 (in a
private mount namespace, so this machine's /opt is untouched), named by an
alias of a config file that every client is given with ``-F`` (``--ssh-config``
for pelm), as a user would: OpenSSH's client reads no private ``$HOME``.
The config asks for curve25519, the key exchange that paramiko picks, on
every side (``ssh default kex`` alone keeps OpenSSH's default):

ssh python3 -
    ``ssh board python3 - < script``: one connection, the script on the
    interpreter's standard input, curve25519: the goals' yardstick;
ssh default kex
    the same with OpenSSH's default key exchange (a post-quantum hybrid,
    which costs the client more processor time);
pelm cold
    the whole ``pelm run --persist 0 -t board script`` process over OpenSSH's
    client: start-up, login, lock, upload, run, the master ended;
pelm warm
    the same with ``--persist 60`` on a target whose master an earlier run
    left up: no handshake;
pelm paramiko
    ``pelm run --ssh-transport paramiko``;
open host
    ``run_wrapper_method`` on a Pelm host whose connection is already open,
    as a test suite calls it again and again;
board alone
    the board's interpreter on the script file alone (start, compile, run),
    timed on the board itself: what no run can go below.

The ways run in turns, round after round, so that they share whatever the
machine is doing; the medians, minima and the goals' ratios are printed.
pelm runs without PYTHONUNBUFFERED and PYTHONDONTWRITEBYTECODE, as on a
user's machine.  Needs root (for the namespace), OpenSSH's server and
client, and the package with its compiled module and the standin package
(standin/, for the server helper) installed in the running interpreter.

    python benchmarks/ssh_vs_openssh.py [--rounds N] [--lines 10,10000]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Callable, Dict, List, Optional, Tuple

from varnik_standin import openssh_server  # the tests' server helper

REMOTE = "/opt/custom_raspi_cmd.py"
#: Run on the board: the seconds that python takes on the script file, then what it printed.
TIMER = ("import subprocess, sys, time\n"
         "started = time.perf_counter()\n"
         "done = subprocess.run(['python', %r], stdout=subprocess.PIPE, check=True)\n"
         "print(time.perf_counter() - started)\n"
         "sys.stdout.write(done.stdout.decode())\n" % REMOTE)
#: The key exchange of paramiko, asked of OpenSSH's client too.
KEX = "curve25519-sha256"
#: The goals: (what, way, yardstick, at most).
GOALS = [("cold pelm run / ssh python3 -", "pelm cold", "ssh python3 -", 1.05),
         ("warm-master pelm run / cold ssh python3 -", "pelm warm", "ssh python3 -", 0.30),
         ("paramiko pelm run / ssh python3 -", "pelm paramiko", "ssh python3 -", None),
         ("open host / ssh python3 -", "open host", "ssh python3 -", None)]


def make_script(lines: int) -> List[str]:
    body = ["v%d = %d" % (i, i) for i in range(lines - 1)]
    return body + ["print('done', %d)" % (lines - 1)]


def write_config(path: str, server: "openssh_server.SSHServer", known_hosts: str) -> None:
    """Two aliases of the board (cold and warm runs must not share a master), curve25519 on both."""
    with open(path, "w") as out:
        for alias in ("board", "board-warm"):
            out.write("Host %s\n    HostName 127.0.0.1\n    Port %d\n    User %s\n    IdentityFile %s\n"
                      "    IdentitiesOnly yes\n    UserKnownHostsFile %s\n    KexAlgorithms %s\n"
                      % (alias, server.port, server.user, server.client_key, known_hosts, KEX))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=15, help="turns of each way (default: 15)")
    parser.add_argument("--lines", default="10,10000", help="script sizes in lines (default: 10,10000)")
    args = parser.parse_args()

    reason = openssh_server.unavailable()
    if reason:
        print("cannot run the benchmark: %s" % reason, file=sys.stderr)
        return 1
    try:
        from varnik.host.service.pelm import Pelm
        from varnik.wrapper import ScriptWrapper
    except ImportError as exc:
        print("cannot run the benchmark: the package is not installed with its module (%s)" % exc,
              file=sys.stderr)
        return 1

    workdir = tempfile.mkdtemp(prefix="pelm-bench-")
    os.chmod(workdir, 0o755)  # the server's user reads its home below it
    server = openssh_server.SSHServer(os.path.join(workdir, "server"))
    home = os.path.join(workdir, "home")
    os.makedirs(home, mode=0o700)
    known_hosts = os.path.join(workdir, "known_hosts")
    with open(known_hosts, "w") as out:
        out.write(server.host_key_line)
    config = os.path.join(workdir, "ssh_config")
    write_config(config, server, known_hosts)
    drop = ("SSH_AUTH_SOCK", "PYTHONUNBUFFERED", "PYTHONDONTWRITEBYTECODE", "PELM_SSH_TRANSPORT")
    env = {k: v for k, v in os.environ.items() if k not in drop}
    env["HOME"] = home
    env["XDG_RUNTIME_DIR"] = os.path.join(workdir, "run")  # the masters' sockets: ours alone
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    os.environ.pop("SSH_AUTH_SOCK", None)
    os.environ["HOME"] = home
    os.environ["XDG_RUNTIME_DIR"] = env["XDG_RUNTIME_DIR"]
    ssh = ["ssh", "-F", config, "-o", "BatchMode=yes"]
    pelm = [sys.executable, "-m", "varnik", "run", "--ssh-config", config]
    server.start()
    try:
        print("OpenSSH server on 127.0.0.1:%d; %d rounds; python %s; paramiko %s; %s"
              % (server.port, args.rounds, sys.version.split()[0], __import__("paramiko").__version__,
                 subprocess.run(["ssh", "-V"], stderr=subprocess.PIPE).stderr.decode().strip()))
        print("%-7s %-15s %10s %10s %10s %10s" % ("lines", "way", "median ms", "min ms", "max ms",
                                                "/ ssh py3 -"))
        results: List[Tuple[int, Dict[str, List[float]]]] = []
        with Pelm("board", ssh_config=config, persist=60) as host:
            for count in (int(n) for n in args.lines.split(",")):
                times = one_size(count, workdir, ssh, pelm, env, host, ScriptWrapper, args.rounds)
                results.append((count, times))
                yardstick = statistics.median(times["ssh python3 -"])
                for name, took in times.items():
                    median = statistics.median(took)
                    print("%-7d %-15s %10.1f %10.1f %10.1f %10.2f" % (
                        count, name, median * 1e3, min(took) * 1e3, max(took) * 1e3, median / yardstick))
        print("goals (median / median):")
        for what, way, base, most in GOALS:
            ratios = ", ".join("%d lines %.2f" % (count, statistics.median(times[way]) / statistics.median(times[base]))
                               for count, times in results)
            print("  %-42s %s%s" % (what, ratios, "   (goal <= %.2f)" % most if most is not None else ""))
        subprocess.run([sys.executable, "-m", "varnik", "close", "--ssh-config", config], env=env,
                       stdout=subprocess.DEVNULL)
    finally:
        server.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


def one_size(count: int, workdir: str, ssh: List[str], pelm: List[str], env: Dict[str, str], host: object,
             wrapper_class: Callable[[List[str]], object], rounds: int) -> Dict[str, List[float]]:
    """Every way's times, in seconds, for a script of ``count`` lines."""
    lines = make_script(count)
    expected = "done %d\n" % (count - 1)
    path = os.path.join(workdir, "script-%d.py" % count)
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
    wrapper = wrapper_class(lines)
    said = subprocess.run(["ssh", "-G", "-F", "/dev/null", "board", "true"], stdout=subprocess.PIPE,
                          check=True).stdout
    [default_kex] = [line.split()[1] for line in said.decode().splitlines() if line.startswith("kexalgorithms ")]

    def ssh_stdin(options: List[str]) -> None:
        with open(path, "rb") as script:
            done = subprocess.run(ssh + options + ["board", "python3", "-"], stdin=script, stdout=subprocess.PIPE,
                                  check=True)
        assert done.stdout.decode() == expected, done.stdout

    def pelm_run(*options: str) -> None:
        done = subprocess.run(pelm + list(options) + [path], env=env, stdout=subprocess.PIPE,
                              stdin=subprocess.DEVNULL)
        assert done.returncode == 0 and done.stdout.decode() == expected, done

    def open_host() -> None:
        [info] = host.run_wrapper_method(  # type: ignore[attr-defined]
            {"wrapper": wrapper, "method": "script", "params": {}})
        assert info["rc"] == 0 and info["stdout"] == [expected.strip()], info

    def board_alone() -> float:
        done = subprocess.run(ssh + ["board", "python", "-"], input=TIMER.encode(), stdout=subprocess.PIPE,
                              check=True)
        took, printed = done.stdout.decode().split("\n", 1)
        assert printed == expected, printed  # the script of this size is the one in place
        return float(took)

    # A pelm run puts the script in place before the board alone runs it.
    ways: List[Tuple[str, Callable[[], Optional[float]]]] = [
        ("ssh python3 -", lambda: ssh_stdin([])),
        ("ssh default kex", lambda: ssh_stdin(["-o", "KexAlgorithms=" + default_kex])),
        ("pelm cold", lambda: pelm_run("--persist", "0", "-t", "board")),
        ("board alone", board_alone),
        ("pelm warm", lambda: pelm_run("--persist", "60", "-t", "board-warm")),
        ("pelm paramiko", lambda: pelm_run("--ssh-transport", "paramiko", "-t", "board")),
        ("open host", open_host)]
    times: Dict[str, List[float]] = {name: [] for name, _ in ways}
    for _, way in ways:  # warm-up: caches, the warm master, the open host's connection
        way()
    for turn in range(rounds):
        order = ways[turn % len(ways):] + ways[:turn % len(ways)]
        for name, way in order:
            started = time.perf_counter()
            took = way()  # the board alone says its own time
            times[name].append(time.perf_counter() - started if took is None else took)
    return times


if __name__ == "__main__":
    sys.exit(main())
