#!/usr/bin/env python3
"""Fail each memory allocation of the Pelm module's paths in turn.

With ``_testcapi.set_nomemory(n, n + 1)`` the n-th allocation after the
hook is set fails, and only that one.  For each call scenario of
``scenarios.py``, and for the import, every n is tried from 0 until the path
has run to its normal end many times in a row (so the failure came after it):

- the process must not crash or abort (each sweep runs in a subprocess of its
  own, so that a crash is seen and reported with the n that caused it);
- the call returns what it returns without the failure, or raises an
  exception: MemoryError, or the exception the scenario expects; a
  SystemError (a NULL returned without an exception, or a result with one
  set) counts as a fault;
- right after, without the hook, the same call behaves exactly as expected
  (the module stays usable);
- the objects handed to the module keep their reference counts, and the
  total reference count (on a debug interpreter; the number of allocated
  blocks on a release one) does not grow when the same failure is repeated.

The import is swept in a chain of subprocesses: an import succeeds only
once per process, so each child starts at the n after the previous child's
successful import, until several children in a row import at their first n.

    python3.11d tools/stress/nomem.py --module build/stress/dbg/pelm.cpython-311d-x86_64-linux-gnu.so
    python tools/stress/nomem.py -k "rwm/refusal" -j 4

Exits 1 when any sweep finds a fault.
"""

import argparse
import concurrent.futures
import gc
import importlib
import importlib.util
import json
import os
import subprocess
import sys
from typing import Any, Callable, Dict, List, Optional, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import scenarios  # noqa: E402

# A sweep ends after this many attempts in a row that ran to their normal end.
STREAK = 60
# Children in a row that import at their first n end the import sweep.  Some
# failures during an import are absorbed by the interpreter (the import goes
# on and succeeds), in runs of a dozen allocations and more, so the streak
# has to be longer than those runs.
IMPORT_STREAK = 60


def total_refs() -> int:
    """The total reference count on a debug build, the allocated blocks on a release build."""
    if hasattr(sys, "gettotalrefcount"):
        return sys.gettotalrefcount()  # type: ignore[attr-defined]
    return sys.getallocatedblocks()


def attempt(call: Callable[[], Any], n: int) -> Tuple[str, Any]:
    """Make the call with the n-th allocation failing; the outcome as plain data."""
    import _testcapi

    _testcapi.set_nomemory(n, n + 1)
    try:
        value = call()
        _testcapi.remove_mem_hooks()
        return ("returned", value)
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        return ("raised", (type(e), str(e)))


def judge(outcome: Tuple[str, Any], expect: scenarios.Expect) -> Optional[str]:
    """None when an outcome under allocation failure is acceptable, else the fault."""
    kind, value = outcome
    if kind == "returned":
        if expect.error is not None:
            return "returned %r where %s was expected" % (value, expect.error.__name__)
        if value != expect.value:
            return "returned %r, not %r" % (value, expect.value)
        return None
    error, text = value
    if issubclass(error, SystemError):
        return "SystemError: %s" % text
    if issubclass(error, MemoryError):
        return None
    if expect.error is not None and issubclass(error, expect.error):
        return None
    return "unexpected %s: %s" % (error.__name__, text)


def sweep_call(sc: scenarios.Scenario, namespace: Dict[str, Any], max_n: int) -> Dict[str, Any]:
    faults: List[str] = []
    with scenarios.Patched(namespace, sc.patch):
        wrong = scenarios.check(scenarios.run(sc), sc.expect)
    if wrong:
        return {"n": 0, "faults": ["without allocation failure: " + wrong]}
    kept = [sys.getrefcount(o) for o in sc.keep]
    streak = n = 0
    suspects: List[int] = []
    while streak < STREAK and n < max_n and len(faults) < 10:
        sys.stderr.write("n=%d\n" % n)
        with scenarios.Patched(namespace, sc.patch):
            before = total_refs()
            outcome = attempt(sc.call, n)
            fault = judge(outcome, sc.expect)
            clean = scenarios.check(outcome, sc.expect) is None
            outcome = ("", None)  # drop what the call returned before counting
            # One reference more is the integer ``before`` itself.
            if total_refs() > before + 1:
                gc.collect()
                if total_refs() > before + 1:
                    suspects.append(n)
            wrong = scenarios.check(scenarios.run(sc), sc.expect)
        if fault:
            faults.append("n=%d: %s" % (n, fault))
        if wrong:
            faults.append("n=%d: the next call without failure: %s" % (n, wrong))
        now = [sys.getrefcount(o) for o in sc.keep]
        if now != kept:
            gc.collect()
            now = [sys.getrefcount(o) for o in sc.keep]
            if now != kept:
                faults.append("n=%d: reference counts of the objects handed in went from %s to %s" % (n, kept, now))
                kept = now
        streak = streak + 1 if clean else 0
        n += 1
    faults.extend(confirm_leaks(sc, namespace, suspects))
    return {"n": n, "faults": faults}


def repeated_growth(call: Callable[[], Any], n: int, times: int = 3) -> List[int]:
    """How much the total reference count grows at each of ``times`` attempts at n.

    The same measurement of an attempt that fails nothing is subtracted, so
    that what the measuring itself holds (the integers read) cancels out.
    """
    def growth(f: Callable[[], Any], at: int) -> int:
        gc.collect()
        before = total_refs()
        attempt(f, at)
        gc.collect()
        return total_refs() - before

    deltas = [0] * times
    for i in range(times):
        deltas[i] = growth(call, n) - growth(nothing, 1 << 30)
    return deltas


def nothing() -> None:
    return None


def confirm_leaks(sc: scenarios.Scenario, namespace: Dict[str, Any], suspects: List[int]) -> List[str]:
    """Repeat each failure after which the total count grew: a leak grows it every time."""
    leaks = []
    for n in suspects:
        with scenarios.Patched(namespace, sc.patch):
            deltas = repeated_growth(sc.call, n)
        if harness.leaked(deltas):
            leaks.append("n=%d: the total reference count grows at each repetition: %s" % (n, deltas))
    return leaks


def sweep_import(tree: harness.Tree, start: int, max_n: int) -> Dict[str, Any]:
    """Import attempts from n = start until one succeeds; then check the module."""
    # The framework and the module's package are imported beforehand, so that
    # the failures land in the module's own steps.
    for framework_module in ("varnik.config.enum", "varnik.exception.wrapper_exception", "varnik.host.linux.linux",
                             "varnik.host.service"):
        importlib.import_module(framework_module)

    found = importlib.util.find_spec(harness.MODULE_NAME)
    if found is None or not found.origin or not found.origin.startswith(tree.root):
        return {"faults": ["the module of the stress tree is not found"], "imported_at": None}
    name = harness.MODULE_NAME
    faults: List[str] = []

    def load() -> Any:
        module = importlib.util.module_from_spec(found)
        sys.modules[name] = module
        try:
            found.loader.exec_module(module)  # type: ignore[union-attr]
        except BaseException:
            sys.modules.pop(name, None)
            raise
        return module

    def growth_of_attempt() -> int:
        """The growth of the total count over one attempt whose outcome is not kept."""
        gc.collect()
        before = total_refs()
        attempt(load, n)
        gc.collect()
        return total_refs() - before - 1  # one more: the integer ``before`` itself

    n = start
    while n < max_n:
        sys.stderr.write("n=%d\n" % n)
        outcome = attempt(load, n)
        deltas = []
        if outcome[0] == "raised":
            # The first failed imports fill the interpreter's caches, and the
            # n-th allocation of a later attempt can be another one: the
            # failure is repeated and judged on the last repetitions.
            for _ in range(4):
                deltas.append(growth_of_attempt())
                if name in sys.modules:  # a repetition imported after all
                    outcome = ("returned", sys.modules[name])
                    break
        if outcome[0] == "returned":
            pelm = outcome[1]
            outcome = ("", None)
            return {"faults": faults + check_imported(pelm), "imported_at": n}
        error, text = outcome[1]
        outcome = ("", None)
        if issubclass(error, SystemError) or not issubclass(error, (MemoryError, ImportError)):
            faults.append("n=%d: %s: %s" % (n, error.__name__, text))
        if name in sys.modules:
            faults.append("n=%d: a failed import left the module in sys.modules" % n)
            sys.modules.pop(name, None)
        # Release builds keep a block or two per import of any extension
        # module; only the total reference count of a debug build is judged.
        if hasattr(sys, "gettotalrefcount") and len(deltas) == 4 and harness.leaked(deltas[1:]):
            faults.append("n=%d: each failed import leaves references: %s" % (n, deltas))
        if len(faults) >= 10:
            break
        n += 1
    return {"faults": faults, "imported_at": None}


def check_imported(pelm: Any) -> List[str]:
    """An import that succeeded despite a failed allocation must give a whole module."""
    faults = []
    for sc in scenarios.build(pelm):
        with scenarios.Patched(pelm.__dict__, sc.patch):
            wrong = scenarios.check(scenarios.run(sc), sc.expect)
        if wrong:
            faults.append("after the import: %s: %s" % (sc.name, wrong))
    return faults


def child(args: argparse.Namespace) -> Dict[str, Any]:
    tree = harness.Tree(harness.module_file(args.module))
    try:
        if args.import_from is not None:
            return sweep_import(tree, args.import_from, args.max_n)
        pelm = harness.import_pelm()
        chosen = [sc for sc in scenarios.build(pelm) if sc.name == args.child]
        if len(chosen) != 1:
            return {"n": 0, "faults": ["no scenario named %r" % args.child]}
        return sweep_call(chosen[0], pelm.__dict__, args.max_n)
    finally:
        tree.close()


def run_child(extra: List[str], module: str, max_n: int) -> Tuple[Optional[Dict[str, Any]], str]:
    cmd = [sys.executable, os.path.abspath(__file__), "--module", module, "--max-n", str(max_n)] + extra
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    if proc.returncode != 0 or not proc.stdout.strip():
        tail = [line for line in proc.stderr.splitlines() if not line.startswith("n=")][-15:]
        last = [line for line in proc.stderr.splitlines() if line.startswith("n=")][-1:]
        what = "CRASH (signal %d)" % -proc.returncode if proc.returncode < 0 else "exit %d" % proc.returncode
        return None, "%s at %s\n      %s" % (what, last[0] if last else "start", "\n      ".join(tail))
    return json.loads(proc.stdout), ""


def import_chain(module: str, max_n: int) -> Tuple[bool, str]:
    start, firsts, faults, children = 0, 0, [], 0
    while firsts < IMPORT_STREAK and start < max_n:
        result, crash = run_child(["--import-from", str(start)], module, max_n)
        children += 1
        if result is None:
            return False, "import from n=%d: %s" % (start, crash)
        faults.extend(result["faults"])
        if result["imported_at"] is None:
            faults.append("no import succeeded from n=%d up to %d" % (start, max_n))
            break
        firsts = firsts + 1 if result["imported_at"] == start else 0
        start = result["imported_at"] + 1
    line = "%-62s %d children, last n %d" % ("import", children, start)
    return not faults, line + "".join("\n      " + f for f in faults[:10])


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", help="the built module (default: the one installed for this interpreter)")
    parser.add_argument("-k", default="", help="only scenarios whose name contains this text")
    cpus = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 2
    parser.add_argument("-j", "--jobs", type=int, default=cpus, help="sweeps at once")
    parser.add_argument("--max-n", type=int, default=20000, help="give up a sweep after this many allocations")
    parser.add_argument("--no-import", action="store_true", help="skip the import sweep")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--import-from", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)

    if args.child is not None or args.import_from is not None:
        print(json.dumps(child(args)))
        return 0

    import _testcapi

    if not hasattr(_testcapi, "set_nomemory"):
        print("nomem: this interpreter's _testcapi has no set_nomemory")
        return 1
    module = harness.module_file(args.module)
    print("allocation-failure sweep on %s, module %s" % (harness.describe_interpreter(), module))
    tree = harness.Tree(module)
    try:
        names = [sc.name for sc in scenarios.build(harness.import_pelm()) if args.k in sc.name]
    finally:
        tree.close()

    failures = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        futures: Dict[Any, str] = {pool.submit(run_child, ["--child", name], module, args.max_n): name
                                   for name in names}
        if not args.no_import and args.k in "import":
            futures[pool.submit(import_chain, module, args.max_n)] = "import"
        for future in concurrent.futures.as_completed(futures):
            name = futures[future]
            if name == "import":
                ok, line = future.result()
                failures += not ok
                print("%-4s %s" % ("ok" if ok else "FAIL", line))
                continue
            result, crash = future.result()
            if result is None:
                failures += 1
                print("FAIL %-62s %s" % (name, crash))
            elif result["faults"]:
                failures += 1
                print("FAIL %-62s swept %d\n      %s" % (name, result["n"], "\n      ".join(result["faults"])))
            else:
                print("ok   %-62s swept %d allocations" % (name, result["n"] - STREAK))
            sys.stdout.flush()
    print("allocation-failure sweep: %s" % ("%d sweep(s) failed" % failures if failures else "no faults"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
