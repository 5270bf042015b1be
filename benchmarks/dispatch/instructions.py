#!/usr/bin/env python3
"""Instructions per call of each benchmark case, counted by valgrind (callgrind).

One process runs under callgrind with collection off; for each case and
implementation it makes a few calls to warm up (the specialising
interpreters settle), then the C floor's ``count`` loop makes N calls with
collection on and dumps the count under a label.  Only those loops are
counted, start-up and set-up not at all.  Unlike times, the counts hardly
move with the machine's load, so that two builds of the module can be
compared call for call; run.py prints them beside its times.

    python benchmarks/dispatch/instructions.py                      # the installed module
    python benchmarks/dispatch/instructions.py --module A.so --module B.so
    python benchmarks/dispatch/instructions.py --impl baseline --impl cfloor -k dispatch
"""

import argparse
import gc
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
from typing import Dict, List, Optional, Sequence, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from varnik_standin import tree as standin_tree  # noqa: E402

IMPLS = ("module", "baseline", "floor", "cfloor")


def available() -> bool:
    return shutil.which("valgrind") is not None


def calls_for(lines: int) -> Tuple[int, int]:
    """How many calls warm a case up, and how many are counted."""
    if lines >= 10000:
        return 3, 3
    if lines >= 100:
        return 40, 40
    return 100, 200


def count(module_file: str, impls: Sequence[str] = ("module",),
          names: Optional[Sequence[str]] = None) -> Dict[Tuple[str, str], float]:
    """Instructions per call of each (case, implementation), from one run under callgrind."""
    with tempfile.TemporaryDirectory(prefix="pelm-callgrind-") as out:
        cmd = ["valgrind", "--tool=callgrind", "--collect-atstart=no",
               "--callgrind-out-file=" + os.path.join(out, "cg.out"),
               sys.executable, os.path.abspath(__file__), "--child", "--module", module_file]
        cmd += [a for i in impls for a in ("--impl", i)] + [a for n in (names or ()) for a in ("--case", n)]
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True,
                              env=dict(os.environ, PYTHONHASHSEED="0"))
        if done.returncode != 0:
            raise SystemExit("callgrind failed (%d): %s" % (done.returncode, done.stderr[-3000:]))
        counts: Dict[Tuple[str, str], float] = {}
        for path in glob.glob(os.path.join(out, "cg.out*")):
            with open(path) as f:
                text = f.read()
            label = re.search(r"^desc: Trigger: Client Request: (.*)$", text, re.M)
            total = re.search(r"^(?:totals|summary): (\d+)", text, re.M)
            if label and total and "|" in label.group(1):  # not a warm-up
                name, impl, calls = label.group(1).split("|")
                counts[(name, impl)] = int(total.group(1)) / float(calls)
    return counts


def child(module_file: str, impls: Sequence[str], names: Sequence[str]) -> int:
    """The run under callgrind (see the module's docstring)."""
    import cfloor
    import run
    workdir = tempfile.mkdtemp(prefix="pelm-bench-")
    try:
        pelm, baseline, linux, exc = run.load_implementations(module_file, workdir)
        ext = cfloor.build(workdir)
        gc.disable()
        for case in run.cases():
            if names and case.name not in names:
                continue
            callables = run.make_callables(case, pelm, baseline, linux, exc, ext)
            warm, calls = calls_for(case.lines)
            catch = exc if case.kind == "refusal" else None
            for impl in impls:
                call = callables[IMPLS.index(impl)]
                ext.count(call, case.params, warm, catch, "warm-up")
                ext.count(call, case.params, calls, catch, "%s|%s|%d" % (case.name, impl, calls))
                gc.collect()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", action="append", default=[], help="a built module (repeatable)")
    parser.add_argument("--impl", action="append", choices=IMPLS,
                        help="what to count (repeatable; default: module)")
    parser.add_argument("-k", action="append", default=[], help="only cases whose name contains this (repeatable)")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--case", action="append", default=[], help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    impls = args.impl or ["module"]
    if args.child:
        return child(args.module[0], impls, args.case)
    import run
    modules = [os.path.abspath(m) for m in args.module] or [standin_tree.find_built_module(exclude=HERE)]
    names = [c.name for c in run.cases() if not args.k or any(k in c.name for k in args.k)]
    columns = [(m, i) for m in modules for i in impls if i == "module" or m == modules[0]]
    counts = {m: count(m, [i for mm, i in columns if mm == m], names) for m in modules}
    for n, (module, impl) in enumerate(columns):
        print("[%d] %s%s" % (n, impl, ": " + module if impl == "module" else ""))
    print("%-22s" % "case" + "".join("%14s" % ("[%d]" % n) for n in range(len(columns))))
    for name in names:
        print("%-22s" % name + "".join("%14.0f" % counts[m][(name, i)] for m, i in columns))
    if "cfloor" in impls:
        above_floor(counts, columns, names)
    return 0


def above_floor(counts: Dict[str, Dict[Tuple[str, str], float]], columns: Sequence[Tuple[str, str]],
                names: Sequence[str]) -> None:
    """Each column's instructions above the C floor's, per case, and per script line."""
    floor = counts[columns[0][0]]
    others = [(n, c) for n, c in enumerate(columns) if c[1] != "cfloor"]
    print()
    print("above the C floor:" + "".join("%14s" % ("[%d]" % n) for n, _ in others))
    for name in names:
        base = floor[(name, "cfloor")]
        print("%-22s" % name + "".join("%14.0f" % (counts[m][(name, i)] - base) for _, (m, i) in others))
    small, big = "dispatch, 10 lines", "dispatch, 10000 lines"
    if small in names and big in names:
        def slope(m: str, i: str) -> float:
            return (counts[m][(big, i)] - counts[m][(small, i)]) / 9990.0
        print("per script line (slope from 10 to 10,000 lines):")
        print("  C floor %10.1f" % slope(columns[0][0], "cfloor") + "".join(
            "   [%d] %10.1f (%+.1f, x%.3f)" % (n, slope(m, i), slope(m, i) - slope(columns[0][0], "cfloor"),
                                              slope(m, i) / slope(columns[0][0], "cfloor"))
            for n, (m, i) in others))


if __name__ == "__main__":
    sys.exit(main())
