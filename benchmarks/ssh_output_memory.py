#!/usr/bin/env python3
"""How much memory an SSH run takes for a script that prints a lot.

A script on a throwaway OpenSSH server on 127.0.0.1 (the tests' server, in a
private mount namespace) prints ``--megabytes`` MB of lines.  A client
process runs it through ``SSHTarget.run`` with a line callback that counts
the lines, and reports its peak resident memory (VmHWM), the time and the
rate.  By default the client keeps no output (``keep_output=False``), the way
``pelm run`` follows a script; ``--keep`` keeps it, for comparison.  Needs
root (for the namespace) and OpenSSH's server; the package and the standin
package (standin/, for the server helper) must be importable by the running
interpreter (installed, or on PYTHONPATH).

    python benchmarks/ssh_output_memory.py [--megabytes 300] [--keep]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from varnik_standin import openssh_server  # the tests' server helper

LINE = 100  # bytes per line, its line feed included

CLIENT = r"""
import json, sys, time
from varnik.targets.ssh import SSHTarget

url, key, known_hosts, megabytes, width, keep = sys.argv[1:]
target = SSHTarget.from_text(url, identity=key, known_hosts=known_hosts, allow_agent=False, look_for_keys=False)
target.connect()
lines = {"stdout": 0, "stderr": 0}
characters = [0]

def on_line(stream, line):
    lines[stream] += 1
    characters[0] += len(line) + 1

script = ("import sys\n"
          "line = 'x' * %d + '\\n'\n"
          "block = line * 10000\n"
          "for _ in range(%d): sys.stdout.write(block)\n"
          "sys.stderr.write('done\\n')\n" % (int(width) - 1, int(megabytes) * 10 ** 6 // (int(width) * 10000)))
started = time.monotonic()
result = target.run(["python", "-c", script], on_line=on_line, keep_output=keep == "keep")
seconds = time.monotonic() - started
target.close()
with open("/proc/self/status") as status:
    fields = dict(line.split(":", 1) for line in status.read().splitlines() if ":" in line)
print(json.dumps({"rc": result["rc"], "lines": lines, "bytes": characters[0], "seconds": seconds,
                  "kept": len(result["stdout"]), "peak_rss_kib": int(fields["VmHWM"].split()[0])}))
"""


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--megabytes", type=int, default=300, help="MB that the script prints (default: 300)")
    parser.add_argument("--keep", action="store_true", help="keep the output in the result as well")
    args = parser.parse_args()

    reason = openssh_server.unavailable()
    if reason:
        print("ssh_output_memory: cannot run an OpenSSH test server: %s" % reason, file=sys.stderr)
        return 2
    workdir = tempfile.mkdtemp(prefix="pelm-bench-mem-")
    server = openssh_server.SSHServer(workdir)
    server.start()
    try:
        known_hosts = os.path.join(workdir, "known_hosts")
        with open(known_hosts, "w") as out:
            out.write(server.host_key_line)
        done = subprocess.run([sys.executable, "-c", CLIENT, server.url, server.client_key, known_hosts,
                               str(args.megabytes), str(LINE), "keep" if args.keep else "drop"],
                              stdout=subprocess.PIPE, universal_newlines=True, check=True,
                              env=dict(os.environ, HOME=workdir))
    finally:
        server.stop()
        shutil.rmtree(workdir, ignore_errors=True)
    report = json.loads(done.stdout)
    megabytes = report["bytes"] / 1e6
    print("printed %.0f MB in %d lines (+%d on stderr), rc %d, in %.1f s (%.0f MB/s)"
          % (megabytes, report["lines"]["stdout"], report["lines"]["stderr"], report["rc"], report["seconds"],
             megabytes / report["seconds"]))
    print("output kept: %s; peak resident memory of the client: %.1f MB"
          % ("yes (%d characters)" % report["kept"] if args.keep else "no", report["peak_rss_kib"] * 1024 / 1e6))
    return 0


if __name__ == "__main__":
    sys.exit(main())
