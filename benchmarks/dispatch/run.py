#!/usr/bin/env python3
"""Time the Pelm extension module against the plain-Python baseline and the floors.

All four run in this one process against the stand-in framework of the
``varnik_standin`` package (``pip install ./standin``; laid out in a temporary
directory around the built module), in alternating batches, so that drifts
of the machine touch them alike: the module, the baseline
(``varnik_standin.baseline``: the same methods as a Python class), the
Python floor (``floors.py``) and the C floor (``cfloor.c``, compiled for
this interpreter at run time): the framework calls alone, made from Python
and from C with every operation looked up once and the arguments prepared.

    python benchmarks/dispatch/run.py                 # the module installed for this interpreter
    python benchmarks/dispatch/run.py --module PATH   # a module built elsewhere (CMake output)
    python benchmarks/dispatch/run.py --rounds 41 --json results.json
    perf record python benchmarks/dispatch/run.py --spin "dispatch, 10 lines"   # then: perf report --sort dso,symbol

For each case it prints the median time per call of each, the ratio
module/baseline (goal: at most 0.9, 0.75 for 10 lines), the module's and the
baseline's cost above the C floor, and beside them the instructions per call
that callgrind counts (instructions.py; skipped without valgrind or with
--no-instructions).  Then the cost per script line (the slope from 10 to
10,000 lines) and its ratio to the C floor's (goal: at most 1.15), the
memory each implementation keeps per call (tracemalloc), and how much of a
line is the interpreter's surcharge for calling Python functions from C.
"""

import argparse
import gc
import importlib
import json
import operator
import os
import platform
import shutil
import statistics
import sys
import tempfile
import time
import tracemalloc
from collections import deque
from itertools import repeat
from typing import Any, Callable, Dict, List, NamedTuple, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import cfloor  # noqa: E402
import floors  # noqa: E402
import instructions  # noqa: E402
from varnik_standin import tree as standin_tree  # noqa: E402

#: module / baseline, at most: for every case, and for dispatch with 10 lines.
GOAL_RATIO = 0.9
GOAL_RATIO_10_LINES = 0.75
#: The module's cost per script line over the C floor's, at most.
GOAL_PER_LINE = 1.15
SCRIPT_SIZES = (1, 10, 100, 10000)
#: What is measured, in the order of make_callables.
IMPLS = ("module", "baseline", "floor", "cfloor")


class Wrapper:
    """A wrapper object of the cheapest kind: a fixed session type and answer."""

    def __init__(self, session_type: str, answer: Any) -> None:
        self.session_type = session_type
        self.answer = answer

    def can(self, method: Any) -> Any:
        return self.answer

    def __str__(self) -> str:
        return "bench-wrapper"


class Case(NamedTuple):
    """One benchmark case: its name, its request and how its floor is made."""

    name: str
    params: Dict[str, Any]
    kind: str  # "dispatch", "delegation" or "refusal"
    lines: int


def cases() -> List[Case]:
    out = []
    for n in SCRIPT_SIZES:
        script = ["print(%d)" % i for i in range(n)]
        out.append(Case("dispatch, %d line%s" % (n, "" if n == 1 else "s"),
                        {"wrapper": Wrapper("raspi_cmd", True), "method": "run", "params": script},
                        "dispatch", n))
    out.append(Case("delegation", {"wrapper": Wrapper("ssh", True), "method": "run", "params": []},
                    "delegation", 0))
    out.append(Case("refusal, caught", {"wrapper": Wrapper("raspi_cmd", False), "method": "run", "params": []},
                    "refusal", 0))
    return out


def load_implementations(module_file: str, workdir: str) -> Tuple[Any, Any, Any, Any]:
    """Import the module and the baseline against a fresh stand-in framework tree."""
    tree = standin_tree.make_tree(os.path.join(workdir, "tree"), module_file)
    sys.path.insert(0, tree)
    for name in [m for m in sys.modules if m == "varnik" or m.startswith("varnik.")]:
        del sys.modules[name]
    pelm = importlib.import_module("varnik.host.service.pelm")
    if not os.path.abspath(str(pelm.__file__)).startswith(os.path.abspath(tree)):
        raise RuntimeError("imported %s, not the module of the benchmark tree" % pelm.__file__)
    baseline = importlib.import_module("varnik_standin.baseline")  # against the tree's framework, imported first here
    from varnik.exception.wrapper_exception import WrapperException
    from varnik.host.linux.linux import Linux
    return pelm, baseline, Linux, WrapperException


def make_callables(case: Case, pelm: Any, baseline: Any, linux: Any, exc: Any,
                   cfloor_ext: Any) -> Tuple[Callable[[Any], Any], ...]:
    """The module, the baseline, the Python floor and the C floor of ``case`` (as IMPLS)."""
    module_host, baseline_host, floor_host, cfloor_host = pelm.Pelm(), baseline.Pelm(), linux(), linux()
    message = "Invalid method name '%s' specified for wrapper '%s'" % (case.params["method"], case.params["wrapper"])
    if case.kind == "dispatch":
        floor = floors.dispatch_floor(floor_host, case.params)
    elif case.kind == "delegation":
        floor = floors.delegation_floor(floor_host, case.params, floor_host.run_wrapper_method)
    else:
        floor = floors.refusal_floor(case.params, exc, message)
    c_floor = cfloor.make_floor(cfloor_ext, case.kind, cfloor_host, case.params, floors.SCRIPT_PATH, exc, message)
    return module_host.run_wrapper_method, baseline_host.run_wrapper_method, floor, c_floor


def outcome(call: Callable[[Any], Any], params: Any) -> Any:
    try:
        return ("returned", call(params))
    except Exception as e:  # the refusal case
        return ("raised", type(e).__name__, str(e))


def per_call(call: Callable[[Any], Any], arg: Any, n: int) -> float:
    loop = range(n)
    start = time.perf_counter()
    for _ in loop:
        call(arg)
    return (time.perf_counter() - start) / n


def per_call_catching(call: Callable[[Any], Any], arg: Any, n: int, exc: Any) -> float:
    loop = range(n)
    start = time.perf_counter()
    for _ in loop:
        try:
            call(arg)
        except exc:
            pass
    return (time.perf_counter() - start) / n


def time_case(case: Case, impls: Tuple[Callable[[Any], Any], ...], exc: Any, rounds: int,
              batch_seconds: float) -> List[float]:
    """The median time per call of each of ``impls``, in seconds."""
    def measure(call: Callable[[Any], Any], n: int) -> float:
        if case.kind == "refusal":
            return per_call_catching(call, case.params, n, exc)
        return per_call(call, case.params, n)

    slowest = max(measure(call, 3) for call in impls)
    n = max(3, int(batch_seconds / max(slowest, 1e-9)))
    samples: List[List[float]] = [[] for _ in impls]
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            order = [(r + k) % len(impls) for k in range(len(impls))]  # alternate who goes first
            for k in order:
                samples[k].append(measure(impls[k], n))
            gc.collect()
    finally:
        if gc_was_enabled:
            gc.enable()
    return [statistics.median(s) for s in samples]


def retained_after(call: Callable[[Any], Any], params: Any, calls: int) -> int:
    """Bytes still allocated (tracemalloc) after ``calls`` calls, over what one call leaves."""
    tracemalloc.start()
    try:
        # Warm up under tracing: what the framework holds from the previous
        # call (the last script written) is then traced at both readings.
        for _ in range(3):
            outcome(call, params)
        gc.collect()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(calls):
            outcome(call, params)
        gc.collect()
        return tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()


def retained_per_call(call: Callable[[Any], Any], params: Any) -> float:
    """Bytes kept per call: the growth of what is retained from 100 to 1,000 calls."""
    return (retained_after(call, params, 1000) - retained_after(call, params, 100)) / 900.0


def call_anatomy(host: Any, lines: int = 10000, rounds: int = 15) -> Tuple[float, float, float]:
    """Time per call of ``write_to_file`` as each caller makes it, in seconds.

    (the function called from a Python loop; from C, by ``map``, with its
    arguments in a vector; from C, ``map`` of a ``methodcaller`` that looks
    the method up by name on the host each time).  The second minus
    the first is what calling a Python function from C costs over calling
    it from Python; the third minus the second is what a lookup by name
    from C costs (an upper bound for the module, which makes no bound method).
    """
    write = type(host).write_to_file  # the plain function: no bound method on either side
    path = floors.SCRIPT_PATH
    script = ["x"] * lines
    by_name = operator.methodcaller("write_to_file", path, "x")
    hosts = [host] * lines

    def from_python() -> None:
        for line in script:
            write(host, path, line)

    def from_c() -> None:
        deque(map(write, hosts, repeat(path, lines), script), 0)

    def from_c_by_name() -> None:
        deque(map(by_name, hosts), 0)

    samples: List[List[float]] = [[], [], []]
    for _ in range(rounds):
        for k, f in enumerate((from_python, from_c, from_c_by_name)):
            host.create_file(path)
            start = time.perf_counter()
            f()
            samples[k].append((time.perf_counter() - start) / lines)
    py, c, c_named = (statistics.median(s) for s in samples)
    return py, c, c_named


def machine() -> str:
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for row in f:
                if row.startswith("model name"):
                    model = row.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %s cores, %s %s" % (model, os.cpu_count(), platform.system(), platform.release())


def per_line(rows: Dict[str, Dict[str, float]], key: str) -> float:
    """The slope of ``key`` from the 10-line to the 10,000-line dispatch: the cost of one more line."""
    small, big = rows["dispatch, 10 lines"], rows["dispatch, 10000 lines"]
    return (big[key] - small[key]) / (big["lines"] - small["lines"])


def goal_ratio(case: Case) -> float:
    return GOAL_RATIO_10_LINES if case.name == "dispatch, 10 lines" else GOAL_RATIO


def report(rows: Dict[str, Dict[str, float]], counted: bool) -> None:
    """The table of every case, then the figures per script line."""
    header = ("case", "module", "baseline", "py floor", "C floor", "mod/base", "goal", "mod-C", "base-C")
    print("%-21s %9s %9s %9s %9s %8s %5s %9s %9s" % header, end="")
    print("   instructions: %8s %8s %8s %8s %8s" % ("module", "baseline", "C floor", "mod-C", "base-C")
          if counted else "")
    for case in cases():
        row = rows[case.name]
        t = [row[i + "_ns"] / 1e9 for i in IMPLS]
        ratio = t[0] / t[1]
        print("%-18s %9s %9s %9s %9s %8.2f %5s %9s %9s" % (
            case.name, fmt_ns(t[0]), fmt_ns(t[1]), fmt_ns(t[2]), fmt_ns(t[3]), ratio,
            "met" if ratio <= goal_ratio(case) else "NOT", fmt_ns(t[0] - t[3]), fmt_ns(t[1] - t[3])), end="")
        if counted:
            ir = [row[i + "_ir"] for i in ("module", "baseline", "cfloor")]
            print("                 %8.0f %8.0f %8.0f %8.0f %8.0f" % (ir[0], ir[1], ir[2], ir[0] - ir[2],
                                                                      ir[1] - ir[2]))
        else:
            print()
    print()
    print("per script line (slope from 10 to 10,000 lines):")
    for unit, scale, fmt in (("ns", 1.0, "%8.2f"), ("ir", 1.0, "%8.0f")):
        if unit == "ir" and not counted:
            continue
        slopes = {i: per_line(rows, i + "_" + unit) * scale for i in ("module", "baseline", "cfloor")}
        ratio = slopes["module"] / slopes["cfloor"]
        rows["per_line_" + unit] = dict(slopes, module_over_cfloor=ratio)
        print(("  %-13s module " + fmt + "   baseline " + fmt + "   C floor " + fmt +
               "   module / C floor %5.2f (goal <= %.2f: %s)") % (
            "instructions" if unit == "ir" else "time (ns)", slopes["module"], slopes["baseline"],
            slopes["cfloor"], ratio, GOAL_PER_LINE, "met" if ratio <= GOAL_PER_LINE else "NOT met"))


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", help="path of a built pelm module (default: the installed one)")
    parser.add_argument("--rounds", type=int, default=21, help="alternating rounds per case (default 21)")
    parser.add_argument("--batch-ms", type=float, default=20.0, help="length of one timed batch (default 20 ms)")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--no-instructions", action="store_true", help="time only, without callgrind's counts")
    parser.add_argument("--spin", metavar="CASE",
                        help="only call one case for --spin-seconds (to run under a profiler such as perf)")
    parser.add_argument("--spin-impl", choices=IMPLS, default="module")
    parser.add_argument("--spin-seconds", type=float, default=5.0)
    args = parser.parse_args(argv)

    module_file = os.path.abspath(args.module) if args.module else standin_tree.find_built_module(exclude=HERE)
    workdir = tempfile.mkdtemp(prefix="pelm-bench-")
    try:
        pelm, baseline, linux, exc = load_implementations(module_file, workdir)
        cfloor_ext = cfloor.build(workdir)
        if args.spin:
            return spin(args.spin, args.spin_impl, args.spin_seconds, pelm, baseline, linux, exc, cfloor_ext)
        print("interpreter: %s %s (%s)" % (platform.python_implementation(), sys.version.replace("\n", " "),
                                           sys.executable))
        print("machine:     %s" % machine())
        print("module:      %s" % module_file)
        print()
        rows: Dict[str, Dict[str, float]] = {}
        for case in cases():
            impls = make_callables(case, pelm, baseline, linux, exc, cfloor_ext)
            results = [outcome(call, case.params) for call in impls]
            if any(r != results[0] for r in results):
                raise SystemExit("%s: the implementations disagree: %r" % (case.name, results))
            times = time_case(case, impls, exc, args.rounds, args.batch_ms / 1000.0)
            rows[case.name] = dict({i + "_ns": t * 1e9 for i, t in zip(IMPLS, times)}, lines=case.lines,
                                   retained_module_B=retained_per_call(impls[0], case.params),
                                   retained_baseline_B=retained_per_call(impls[1], case.params))
        counted = not args.no_instructions and instructions.available()
        if counted:
            for (name, impl), count in instructions.count(module_file, ("module", "baseline", "cfloor")).items():
                rows[name][impl + "_ir"] = count
        report(rows, counted)
        print()
        print("memory kept per call (tracemalloc: growth of what is retained from 100 to 1,000 calls, bytes):")
        for case in cases():
            row = rows[case.name]
            print("  %-21s module %8.1f   baseline %8.1f" % (case.name, row["retained_module_B"],
                                                             row["retained_baseline_B"]))
        py, c, c_named = call_anatomy(linux())
        module_line = rows["per_line_ns"]["module"] - rows["per_line_ns"]["cfloor"]
        print()
        print("where a script line's time goes (each line is one call of the Python method write_to_file):")
        print("  write_to_file called from a Python loop:            %s" % fmt_ns(py))
        print("  called from C (map, the arguments in a vector):     %s  (+%s: a call from C into Python)"
              % (fmt_ns(c), fmt_ns(c - py)))
        print("  called from C, looked up by name each time:         %s  (+%s: the lookup, with a bound method)"
              % (fmt_ns(c_named), fmt_ns(c_named - c)))
        print("  the module's cost per line above the C floor:      %6.1f ns" % module_line)
        rows["python_call_from_python"] = {"ns": py * 1e9}
        rows["python_call_from_c"] = {"ns": c * 1e9}
        rows["python_call_from_c_by_name"] = {"ns": c_named * 1e9}
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"interpreter": sys.version, "executable": sys.executable, "machine": machine(),
                           "cases": rows}, f, indent=2)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


def spin(name: str, impl: str, seconds: float, pelm: Any, baseline: Any, linux: Any, exc: Any,
         cfloor_ext: Any) -> int:
    """Call one implementation of one case over and over, and nothing else."""
    chosen = [c for c in cases() if c.name == name]
    if not chosen:
        raise SystemExit("no case %r; the cases: %s" % (name, ", ".join(c.name for c in cases())))
    case = chosen[0]
    call = make_callables(case, pelm, baseline, linux, exc, cfloor_ext)[IMPLS.index(impl)]
    calls, end = 0, time.perf_counter() + seconds
    while time.perf_counter() < end:
        if case.kind == "refusal":
            per_call_catching(call, case.params, 1000, exc)
        else:
            per_call(call, case.params, 1000)
        calls += 1000
    print("%s, %s: %d calls in %.1f s" % (case.name, impl, calls, seconds))
    return 0


def fmt_ns(seconds: float) -> str:
    ns = seconds * 1e9
    if abs(ns) >= 100000:
        return "%.1f us" % (ns / 1000)
    return "%.0f ns" % ns


if __name__ == "__main__":
    sys.exit(main())
