#!/usr/bin/env python3
"""Instructions per call of each benchmark case, counted by valgrind (callgrind).

Each case runs twice under callgrind with ``run.py --spin CASE --spin-calls N``,
with N calls and with N + extra calls; the difference of the two totals over
the extra calls is the cost of one call, start-up and set-up cancelled out.
Unlike times, the counts hardly move with the machine's load, so that two
builds of the module can be compared call for call.

    python benchmarks/dispatch/instructions.py                      # the installed module
    python benchmarks/dispatch/instructions.py --module A.so --module B.so
    python benchmarks/dispatch/instructions.py --impl baseline --impl floor -k dispatch
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from typing import List, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import memtree  # noqa: E402
from run import cases  # noqa: E402


def total_instructions(module: str, case: str, impl: str, calls: int) -> int:
    """Instructions that one run of ``calls`` calls executes in all (callgrind's total)."""
    with tempfile.TemporaryDirectory(prefix="pelm-callgrind-") as out:
        cmd = ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + os.path.join(out, "callgrind.out"),
               sys.executable, os.path.join(HERE, "run.py"), "--module", module, "--spin", case,
               "--spin-impl", impl, "--spin-calls", str(calls)]
        env = dict(os.environ, PYTHONHASHSEED="0")
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env)
    found = re.search(r"Collected : (\d+)", done.stderr)
    if done.returncode != 0 or not found:
        raise SystemExit("callgrind failed (%d): %s" % (done.returncode, done.stderr[-2000:]))
    return int(found.group(1))


def per_call(module: str, case: str, impl: str, calls: int, extra: int) -> float:
    return (total_instructions(module, case, impl, calls + extra)
            - total_instructions(module, case, impl, calls)) / float(extra)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", default=[], help="a built module (repeatable)")
    parser.add_argument("--impl", action="append", choices=("module", "baseline", "floor"),
                        help="what to count (repeatable; default: module)")
    parser.add_argument("-k", action="append", default=[], help="only cases whose name contains this (repeatable)")
    parser.add_argument("--calls", type=int, default=200, help="calls of the first run (default 200)")
    parser.add_argument("--extra", type=int, default=1000, help="more calls of the second run (default 1000)")
    args = parser.parse_args(argv)
    modules = [os.path.abspath(m) for m in args.module] or [memtree.find_built_module(exclude=HERE)]
    impls = args.impl or ["module"]
    names = [c.name for c in cases() if not args.k or any(k in c.name for k in args.k)]
    columns = [(m, i) for m in modules for i in impls if i == "module" or m == modules[0]]
    for n, (module, impl) in enumerate(columns):
        print("[%d] %s%s" % (n, impl, ": " + module if impl == "module" else ""))
    print("%-22s" % "case" + "".join("%14s" % ("[%d]" % n) for n in range(len(columns))))
    for name in names:
        counts = [per_call(module, name, impl, args.calls, args.extra) for module, impl in columns]
        print("%-22s" % name + "".join("%14.0f" % c for c in counts), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
