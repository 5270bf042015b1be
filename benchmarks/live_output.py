#!/usr/bin/env python3
"""How much memory ``pelm run`` needs for a script with a lot of output.

The script prints MEGABYTES of 100-byte lines on standard output (and one
line on standard error).  ``pelm run`` runs it on each target given (a fresh
local root when none is), with its standard output read and counted here, so
that nothing is lost unnoticed.  For each run it prints pelm's peak resident
memory (its own ``ru_maxrss``, reported by a small driver around
``varnik.cli.main``), the bytes and lines that arrived, and the time taken.

    python benchmarks/live_output.py [--megabytes 300] [--mode live|group|json] [-t TARGET]...

Needs the package with its compiled module installed in the running
interpreter.  An SSH target is given as for ``pelm run`` (for instance an
alias of ``~/.ssh/config`` whose board has the package's python).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time
from typing import IO, List, Tuple

LINE = "x" * 99 + "\n"

SCRIPT = """\
import sys
block = %r * 1000
for _ in range(%d):
    sys.stdout.write(block)
sys.stdout.flush()
print("done", file=sys.stderr)
"""

# Runs the command as ``pelm`` would and writes its peak RSS (KiB) to argv[1].
DRIVER = """\
import resource, sys
from varnik.cli import main
report = sys.argv.pop(1)
try:
    rc = main(sys.argv[1:])
finally:
    with open(report, "w") as f:
        f.write(str(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss))
sys.exit(rc)
"""


def count(stream: IO[bytes], totals: List[int]) -> None:
    """Count the bytes and line feeds that arrive on ``stream`` until its end."""
    read = stream.read
    while True:
        data = read(1 << 20)
        if not data:
            return
        totals[0] += len(data)
        totals[1] += data.count(b"\n")


def run_once(args: argparse.Namespace, targets: List[str], workdir: str) -> Tuple[int, int, int, int, float, str]:
    script = os.path.join(workdir, "print_a_lot.py")
    with open(script, "w") as f:
        f.write(SCRIPT % (LINE, args.megabytes * 10))
    report = os.path.join(workdir, "maxrss")
    command = [sys.executable, "-c", DRIVER, report, "run"]
    for target in targets:
        command += ["--target", target]
    if args.mode == "group":
        command.append("--group")
    elif args.mode == "json":
        command.append("--json")
    command.append(script)
    totals = [0, 0]
    started = time.monotonic()
    proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    reader = threading.Thread(target=count, args=(proc.stdout, totals))
    reader.start()
    stderr = proc.stderr.read() if proc.stderr else b""
    reader.join()
    rc = proc.wait()
    seconds = time.monotonic() - started
    with open(report) as f:
        maxrss_kib = int(f.read())
    return rc, maxrss_kib, totals[0], totals[1], seconds, stderr.decode("utf-8", "replace")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--megabytes", type=int, default=300, help="output of the script (default 300)")
    parser.add_argument("--mode", choices=["live", "group", "json"], default="live",
                        help="how pelm shows the output (default: live)")
    parser.add_argument("--target", "-t", action="append", default=[], help="a target (repeatable)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="pelm-bench-") as workdir:
        targets = args.target or ["local:" + os.path.join(workdir, "root")]
        rc, maxrss, size, lines, seconds, stderr = run_once(args, targets, workdir)
    expected = args.megabytes * 10 * 1000 * len(LINE)
    print("pelm run, %d MB of output, %s, %d target(s): exit %d" % (args.megabytes, args.mode, len(targets), rc))
    print("  pelm's peak resident memory: %.1f MB" % (maxrss / 1024.0))
    print("  standard output: %d bytes in %d lines (the script printed %d bytes per target)"
          % (size, lines, expected))
    print("  time: %.1f s (%.0f MB/s)" % (seconds, args.megabytes * len(targets) / seconds))
    if rc != 0:
        print("  standard error:\n" + stderr)
    return 0 if rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
