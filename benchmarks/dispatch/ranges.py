#!/usr/bin/env python3
"""The figures of repeated paired runs of run.py, as ranges: the README's table.

Each run of run.py times the module, the plain-Python baseline and the C
floor side by side (alternating batches) and counts their instructions;
times move with the machine's load from run to run, so one run says little.
This runs run.py several times (or reads the --json files of earlier runs)
and prints, per case, the lowest and highest of each ratio over the runs:
module / plain and C floor / plain (by time and by instructions), module /
C floor, and the module's instructions above the C floor, then the same
for the cost per script line.

    python benchmarks/dispatch/ranges.py --runs 3 [--module PATH] [-- more run.py arguments]
    python benchmarks/dispatch/ranges.py run1.json run2.json run3.json
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
from typing import Any, Dict, List, Optional, Sequence

HERE = os.path.dirname(os.path.abspath(__file__))
CASES = ("dispatch, 1 line", "dispatch, 10 lines", "dispatch, 100 lines", "dispatch, 10000 lines", "delegation",
         "refusal, caught")


def span(values: Sequence[float], fmt: str = "%.2f") -> str:
    low, high = fmt % min(values), fmt % max(values)
    return low if low == high else "%s–%s" % (low, high)


def per_line(cases: Dict[str, Any], key: str) -> float:
    small, big = cases["dispatch, 10 lines"], cases["dispatch, 10000 lines"]
    return (big[key] - small[key]) / (big["lines"] - small["lines"])


def table(runs: List[Dict[str, Any]]) -> str:
    """Markdown rows of one interpreter's runs."""
    counted = all("module_ir" in r["cases"][CASES[0]] for r in runs)
    out = ["%s, %d runs" % (runs[0]["interpreter"].split()[0] + " " + runs[0]["executable"], len(runs)), "",
           "| case | module / plain, time | C floor / plain, time | module / C floor, time |"
           " module / plain, instructions | C floor / plain, instructions | module − C floor, instructions |",
           "|---|---|---|---|---|---|---|"]
    for name in CASES:
        rows = [r["cases"][name] for r in runs]
        cells = [span([c["module_ns"] / c["baseline_ns"] for c in rows]),
                 span([c["cfloor_ns"] / c["baseline_ns"] for c in rows]),
                 span([c["module_ns"] / c["cfloor_ns"] for c in rows])]
        if counted:
            cells += [span([c["module_ir"] / c["baseline_ir"] for c in rows]),
                      span([c["cfloor_ir"] / c["baseline_ir"] for c in rows]),
                      span([c["module_ir"] - c["cfloor_ir"] for c in rows], "%.0f")]
        else:
            cells += ["", "", ""]
        out.append("| %s | %s |" % (name, " | ".join(cells)))
    slopes = {k: [per_line(r["cases"], k + "_ns") for r in runs] for k in ("module", "baseline", "cfloor")}
    cells = [span([m / b for m, b in zip(slopes["module"], slopes["baseline"])]),
             span([f / b for f, b in zip(slopes["cfloor"], slopes["baseline"])]),
             span([m / f for m, f in zip(slopes["module"], slopes["cfloor"])])]
    if counted:
        ir = {k: [per_line(r["cases"], k + "_ir") for r in runs] for k in ("module", "baseline", "cfloor")}
        cells += [span([m / b for m, b in zip(ir["module"], ir["baseline"])]),
                  span([f / b for f, b in zip(ir["cfloor"], ir["baseline"])]),
                  span([m - f for m, f in zip(ir["module"], ir["cfloor"])], "%.0f")]
    else:
        cells += ["", "", ""]
    out.append("| per script line | %s |" % " | ".join(cells))
    return "\n".join(out)


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", help="--json files of earlier runs of run.py")
    parser.add_argument("--runs", type=int, default=0, help="run run.py this many times first")
    parser.add_argument("--module", help="path of a built pelm module (passed to run.py)")
    argv = list(sys.argv[1:] if argv is None else argv)
    rest = argv[argv.index("--") + 1:] if "--" in argv else []
    args = parser.parse_args(argv[:len(argv) - len(rest) - (1 if "--" in argv else 0)])
    files = list(args.files)
    with tempfile.TemporaryDirectory(prefix="pelm-ranges-") as out:
        for n in range(args.runs):
            path = os.path.join(out, "run%d.json" % n)
            cmd = [sys.executable, os.path.join(HERE, "run.py"), "--json", path] + (
                ["--module", args.module] if args.module else []) + rest
            print("run %d of %d: %s" % (n + 1, args.runs, " ".join(cmd)), file=sys.stderr)
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)
            files.append(path)
        if not files:
            parser.error("give --runs N or the --json files of runs")
        runs = []
        for path in files:
            with open(path) as f:
                runs.append(json.load(f))
    print(table(runs))
    return 0


if __name__ == "__main__":
    sys.exit(main())
