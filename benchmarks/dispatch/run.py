#!/usr/bin/env python3
"""Time the Pelm extension module against the plain-Python baseline and the floor.

All three run in this one process against the in-memory framework of
``memfw/`` (laid out in a temporary directory around the built module), in
alternating batches, so that drifts of the machine touch all three alike.

    python benchmarks/dispatch/run.py                 # the module installed for this interpreter
    python benchmarks/dispatch/run.py --module PATH   # a module built elsewhere (CMake output)
    python benchmarks/dispatch/run.py --rounds 41 --json results.json
    perf record python benchmarks/dispatch/run.py --spin "dispatch, 10 lines"   # then: perf report --sort dso,symbol

For each case it prints the median time per call of the module, the baseline
(``baseline.py``) and the floor (``floors.py``: the framework calls alone), the
ratio module/baseline, each one's cost above the floor and the ratio of those
costs (the goal is at most 0.25), then the cost per script line above the
floor, the memory each implementation keeps per call (tracemalloc), and how
much of the gap is the interpreter's surcharge for calling Python functions
from C rather than from Python.
"""

import argparse
import gc
import importlib
import importlib.util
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

import floors  # noqa: E402
import memtree  # noqa: E402

GOAL = 0.25
LINE_GOAL_NS = 5.0
SCRIPT_SIZES = (1, 10, 100, 10000)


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


class Timing(NamedTuple):
    module: float
    baseline: float
    floor: float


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
    """Import the module and the baseline against a fresh in-memory framework tree."""
    tree = memtree.make_tree(os.path.join(workdir, "tree"), module_file)
    sys.path.insert(0, tree)
    for name in [m for m in sys.modules if m == "varnik" or m.startswith("varnik.")]:
        del sys.modules[name]
    pelm = importlib.import_module("varnik.host.service.pelm")
    if not os.path.abspath(str(pelm.__file__)).startswith(os.path.abspath(tree)):
        raise RuntimeError("imported %s, not the module of the benchmark tree" % pelm.__file__)
    found = importlib.util.spec_from_file_location("pelm_baseline", os.path.join(HERE, "baseline.py"))
    assert found is not None
    baseline = importlib.util.module_from_spec(found)
    found.loader.exec_module(baseline)  # type: ignore[union-attr]
    from varnik.exception.wrapper_exception import WrapperException
    from varnik.host.linux.linux import Linux
    return pelm, baseline, Linux, WrapperException


def make_callables(case: Case, pelm: Any, baseline: Any, linux: Any,
                   exc: Any) -> Tuple[Callable[[Any], Any], Callable[[Any], Any], Callable[[Any], Any]]:
    module_host, baseline_host, floor_host = pelm.Pelm(), baseline.Pelm(), linux()
    if case.kind == "dispatch":
        floor = floors.dispatch_floor(floor_host, case.params)
    elif case.kind == "delegation":
        floor = floors.delegation_floor(floor_host, case.params, floor_host.run_wrapper_method)
    else:
        message = "Invalid method name '%s' specified for wrapper '%s'" % (case.params["method"],
                                                                           case.params["wrapper"])
        floor = floors.refusal_floor(case.params, exc, message)
    return module_host.run_wrapper_method, baseline_host.run_wrapper_method, floor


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
              batch_seconds: float) -> Timing:
    def measure(call: Callable[[Any], Any], n: int) -> float:
        if case.kind == "refusal":
            return per_call_catching(call, case.params, n, exc)
        return per_call(call, case.params, n)

    slowest = max(measure(call, 3) for call in impls)
    n = max(3, int(batch_seconds / max(slowest, 1e-9)))
    samples: List[List[float]] = [[], [], []]
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for r in range(rounds):
            order = [(r + k) % 3 for k in range(3)]  # alternate who goes first
            for k in order:
                samples[k].append(measure(impls[k], n))
            gc.collect()
    finally:
        if gc_was_enabled:
            gc.enable()
    med = [statistics.median(s) for s in samples]
    return Timing(med[0], med[1], med[2])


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


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", help="path of a built pelm module (default: the installed one)")
    parser.add_argument("--rounds", type=int, default=21, help="alternating rounds per case (default 21)")
    parser.add_argument("--batch-ms", type=float, default=20.0, help="length of one timed batch (default 20 ms)")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--spin", metavar="CASE",
                        help="only call one case for --spin-seconds (to run under a profiler such as perf)")
    parser.add_argument("--spin-impl", choices=("module", "baseline", "floor"), default="module")
    parser.add_argument("--spin-seconds", type=float, default=5.0)
    parser.add_argument("--spin-calls", type=int, help="make exactly this many calls instead (see instructions.py)")
    args = parser.parse_args(argv)

    module_file = os.path.abspath(args.module) if args.module else memtree.find_built_module(exclude=HERE)
    workdir = tempfile.mkdtemp(prefix="pelm-bench-")
    try:
        pelm, baseline, linux, exc = load_implementations(module_file, workdir)
        if args.spin:
            return spin(args.spin, args.spin_impl, args.spin_seconds, args.spin_calls, pelm, baseline, linux, exc)
        print("interpreter: %s %s" % (platform.python_implementation(), sys.version.replace("\n", " ")))
        print("machine:     %s" % machine())
        print("module:      %s" % module_file)
        print()
        header = ("case", "module", "baseline", "floor", "mod/base", "mod-floor", "base-floor", "ratio", "goal")
        print("%-18s %10s %10s %10s %8s %10s %10s %6s %5s" % header)
        rows: Dict[str, Dict[str, float]] = {}
        for case in cases():
            impls = make_callables(case, pelm, baseline, linux, exc)
            results = [outcome(call, case.params) for call in impls]
            if not (results[0] == results[1] == results[2]):
                raise SystemExit("%s: the implementations disagree: %r" % (case.name, results))
            t = time_case(case, impls, exc, args.rounds, args.batch_ms / 1000.0)
            above_m, above_b = t.module - t.floor, t.baseline - t.floor
            ratio = above_m / above_b if above_b > 0 else float("inf")
            rows[case.name] = {"module_ns": t.module * 1e9, "baseline_ns": t.baseline * 1e9,
                               "floor_ns": t.floor * 1e9, "lines": case.lines,
                               "retained_module_B": retained_per_call(impls[0], case.params),
                               "retained_baseline_B": retained_per_call(impls[1], case.params)}
            print("%-18s %10s %10s %10s %8.2f %10s %10s %6.2f %5s" % (
                case.name, fmt_ns(t.module), fmt_ns(t.baseline), fmt_ns(t.floor), t.module / t.baseline,
                fmt_ns(above_m), fmt_ns(above_b), ratio, "met" if ratio <= GOAL else "NOT"))

        print()
        small, big = rows["dispatch, 10 lines"], rows["dispatch, 10000 lines"]
        span = big["lines"] - small["lines"]
        for who in ("module", "baseline"):
            per_line = ((big[who + "_ns"] - big["floor_ns"]) - (small[who + "_ns"] - small["floor_ns"])) / span
            print("cost per script line above the floor, %-8s: %6.2f ns%s" % (
                who, per_line, "" if who != "module" else ("  (goal < %.0f ns: %s)" % (
                    LINE_GOAL_NS, "met" if per_line < LINE_GOAL_NS else "NOT met"))))
            rows["per_line_" + who] = {"ns": per_line}
        print()
        print("memory kept per call (tracemalloc: growth of what is retained from 100 to 1,000 calls, bytes):")
        for name, row in rows.items():
            if "retained_module_B" in row:
                print("  %-18s module %8.1f   baseline %8.1f" % (name, row["retained_module_B"],
                                                                 row["retained_baseline_B"]))
        py, c, c_named = call_anatomy(linux())
        module_line = rows["per_line_module"]["ns"]
        print()
        print("where a script line's time goes (each line is one call of the Python method write_to_file):")
        print("  write_to_file called from a Python loop:            %s" % fmt_ns(py))
        print("  called from C (map, the arguments in a vector):     %s  (+%s: a call from C into Python)"
              % (fmt_ns(c), fmt_ns(c - py)))
        print("  called from C, looked up by name each time:         %s  (+%s: the lookup, with a bound method)"
              % (fmt_ns(c_named), fmt_ns(c_named - c)))
        print("  the module's cost per line above the floor:        %6.1f ns, of which the call from C %.1f ns,"
              % (module_line, (c - py) * 1e9))
        print("  the lookup by name at most %.1f ns, the module's own walk and checks the rest"
              % ((c_named - c) * 1e9))
        rows["python_call_from_python"] = {"ns": py * 1e9}
        rows["python_call_from_c"] = {"ns": c * 1e9}
        rows["python_call_from_c_by_name"] = {"ns": c_named * 1e9}
        if args.json:
            with open(args.json, "w") as f:
                json.dump({"interpreter": sys.version, "machine": machine(), "cases": rows}, f, indent=2)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


def spin(name: str, impl: str, seconds: float, count: Optional[int], pelm: Any, baseline: Any, linux: Any,
         exc: Any) -> int:
    """Call one implementation of one case over and over (for ``seconds``, or ``count`` times)."""
    chosen = [c for c in cases() if c.name == name]
    if not chosen:
        raise SystemExit("no case %r; the cases: %s" % (name, ", ".join(c.name for c in cases())))
    case = chosen[0]
    call = make_callables(case, pelm, baseline, linux, exc)[("module", "baseline", "floor").index(impl)]
    if count is not None:
        if case.kind == "refusal":
            per_call_catching(call, case.params, count, exc)
        else:
            per_call(call, case.params, count)
        return 0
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
