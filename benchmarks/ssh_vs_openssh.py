#!/usr/bin/env python3
"""How long a script job takes over SSH: OpenSSH's client against pelm.

The job is the one the Pelm host does: put a script at
/opt/custom_raspi_cmd.py on the board and run it with python.  It is done
three ways against the same throwaway OpenSSH server on 127.0.0.1 (in a
private mount namespace, so this machine's /opt is untouched):

ssh python -
    ``ssh board python - < script``: one connection, the script on the
    standard input of the interpreter: the one-shot run that ``pelm run``
    must keep up with;
openssh
    ``ssh board 'cat > /opt/custom_raspi_cmd.py' < script && ssh board python /opt/custom_raspi_cmd.py``
    (two connections, as a shell script would do it), once with the client's
    defaults and once ("ssh c25519") with the key exchange that paramiko
    picks, curve25519, instead of OpenSSH's default post-quantum hybrid,
    which costs more CPU per connection;
pelm run
    the whole ``pelm run --target board script`` process: start-up, one
    connection, upload, run;
open host
    ``run_wrapper_method`` on a Pelm host whose connection is already open,
    as a test suite calls it again and again;
board alone
    the board's interpreter on the script file alone (start, compile, run),
    timed on the board itself: what no run can go below.

The three run in turns, round after round, so that they share whatever the
machine is doing; the medians and their ratios to OpenSSH are printed.  Needs
root (for the namespace), OpenSSH's server and client, and the package with
its compiled module and the standin package (standin/, for the server
helper) installed in the running interpreter.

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
from typing import List, Sequence

from varnik_standin import openssh_server  # the tests' server helper

REMOTE = "/opt/custom_raspi_cmd.py"
#: Run on the board: the seconds that python takes on the script file, then what it printed.
TIMER = ("import subprocess, sys, time\n"
         "started = time.perf_counter()\n"
         "done = subprocess.run(['python', %r], stdout=subprocess.PIPE, check=True)\n"
         "print(time.perf_counter() - started)\n"
         "sys.stdout.write(done.stdout.decode())\n" % REMOTE)


def make_script(lines: int) -> List[str]:
    body = ["v%d = %d" % (i, i) for i in range(lines - 1)]
    return body + ["print('done', %d)" % (lines - 1)]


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
    os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
    known_hosts = os.path.join(home, ".ssh", "known_hosts")
    with open(known_hosts, "w") as out:
        out.write(server.host_key_line)
    with open(os.path.join(home, ".ssh", "config"), "w") as out:
        out.write("Host board\n    HostName 127.0.0.1\n    Port %d\n    User %s\n    IdentityFile %s\n"
                  % (server.port, server.user, server.client_key))
    env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    env["HOME"] = home
    os.environ.pop("SSH_AUTH_SOCK", None)
    os.environ["HOME"] = home
    ssh = server.ssh_command(known_hosts)
    pelm_cmd = [sys.executable, "-m", "varnik", "run", "--target", "board"]
    server.start()
    try:
        print("OpenSSH server on 127.0.0.1:%d; %d rounds; python %s; paramiko %s"
              % (server.port, args.rounds, sys.version.split()[0], __import__("paramiko").__version__))
        print("%-8s %-12s %12s %12s %12s %12s %14s" % ("lines", "way", "median ms", "min ms", "/ openssh",
                                                          "/ ssh c25519", "/ ssh python -"))
        with Pelm("board") as host:
            for count in (int(n) for n in args.lines.split(",")):
                lines = make_script(count)
                expected = "done %d\n" % (count - 1)
                path = os.path.join(workdir, "script-%d.py" % count)
                with open(path, "w") as out:
                    out.write("\n".join(lines) + "\n")
                wrapper = ScriptWrapper(lines)

                def openssh(options: Sequence[str] = ()) -> None:
                    client = ssh[:1] + list(options) + ssh[1:]
                    with open(path, "rb") as script:
                        subprocess.run(client + ["cat > %s" % REMOTE], stdin=script, check=True)
                    done = subprocess.run(client + ["python", REMOTE], stdout=subprocess.PIPE, check=True,
                                          stdin=subprocess.DEVNULL)
                    assert done.stdout.decode() == expected, done.stdout

                def ssh_python_stdin() -> None:
                    with open(path, "rb") as script:
                        done = subprocess.run(ssh + ["python", "-"], stdin=script, stdout=subprocess.PIPE,
                                              check=True)
                    assert done.stdout.decode() == expected, done.stdout

                def openssh_c25519() -> None:
                    openssh(["-o", "KexAlgorithms=curve25519-sha256"])

                def pelm_run() -> None:
                    done = subprocess.run(pelm_cmd + [path], env=env, stdout=subprocess.PIPE,
                                          stdin=subprocess.DEVNULL)
                    assert done.returncode == 0 and done.stdout.decode() == expected, done

                def open_host() -> None:
                    [info] = host.run_wrapper_method({"wrapper": wrapper, "method": "script", "params": {}})
                    assert info["rc"] == 0 and info["stdout"] == [expected.strip()], info

                def board_alone() -> float:
                    done = subprocess.run(ssh + ["python", "-"], input=TIMER.encode(), stdout=subprocess.PIPE,
                                          check=True)
                    took, printed = done.stdout.decode().split("\n", 1)
                    assert printed == expected, printed  # the script of this size is the one in place
                    return float(took)

                # The openssh way puts the script in place before the board alone runs it.
                ways = [("ssh python -", ssh_python_stdin), ("openssh", openssh), ("board alone", board_alone),
                        ("ssh c25519", openssh_c25519), ("pelm run", pelm_run), ("open host", open_host)]  # type: List
                times = {name: [] for name, _ in ways}  # type: Dict[str, List[float]]
                for _, way in ways:  # warm-up: caches, the open host's connection
                    way()
                for turn in range(args.rounds):
                    order = ways[turn % len(ways):] + ways[:turn % len(ways)]
                    for name, way in order:  # type: str, Callable[[], Optional[float]]
                        started = time.perf_counter()
                        took = way()  # the board alone says its own time
                        times[name].append(time.perf_counter() - started if took is None else took)
                base = statistics.median(times["openssh"])
                c25519 = statistics.median(times["ssh c25519"])
                one_shot = statistics.median(times["ssh python -"])
                for name, _ in ways:
                    median = statistics.median(times[name])
                    print("%-8d %-12s %12.1f %12.1f %12.2f %12.2f %14.2f" % (
                        count, name, median * 1e3, min(times[name]) * 1e3, median / base, median / c25519,
                        median / one_shot))
        print("goals: pelm run <= 1.00 of ssh python -; open host <= 0.20 of ssh python -")
    finally:
        server.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
