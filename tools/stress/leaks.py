#!/usr/bin/env python3
"""Hunt reference leaks of the Pelm module, the way CPython's ``-R`` option does.

Every call scenario of ``scenarios.py`` is warmed up, then repeated in rounds
of calls; after each round the cycle collector runs and the interpreter's
counters are read: the total reference count (debug interpreters only), the
number of allocated memory blocks, and the reference count of each object the
scenario hands to the module.  A scenario fails when a counter grows in every
measured round (or the total reference count shrinks in every round: a
reference released that was never owned), or when an object handed in ends
with another reference count than it had.  Imports are hunted in subprocesses, one per framework variant: a
framework module that fails to import, a name that it lacks, a class body
that fails, the same failures under another import name, and then, once the
framework is mended, a successful import followed by rounds of re-imports; and
a method object kept from a failed import, called while its host operation
imports the module again (failing, then succeeding).

    python3.11d tools/stress/leaks.py --module build/stress/dbg/pelm.cpython-311d-x86_64-linux-gnu.so
    python tools/stress/leaks.py                # the module installed for this interpreter
    python tools/stress/leaks.py -k refusal     # scenarios whose name contains "refusal"

Exits 1 when any scenario leaks or does not behave as expected.
"""

import argparse
import importlib
import importlib.util
import json
import os
import subprocess
import sys
from typing import Any, Dict, List, Optional, Tuple

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
import scenarios  # noqa: E402
from varnik_standin.tree import ENUM_PATH, EXCEPTION_PATH, LINUX_PATH, enum_without, framework_text  # noqa: E402

ALIAS = "pelm_alias"


def hunt(name: str, step: Any, keep: Tuple[Any, ...], warmup: int, rounds: int,
         judge_blocks: bool = True) -> Tuple[bool, str]:
    """Run ``step`` (one round of calls) warmup + rounds times; (leaked?, report line).

    ``judge_blocks`` False reports the block counts without judging them: the
    interpreter itself keeps a block or two per import of any extension
    module (its own multi-phase modules do the same), so imports are judged
    by the total reference count alone.
    """
    for _ in range(warmup):
        step()
    # The lists are made in full beforehand: appending to them would itself
    # add references between two readings of the counters.
    refs, blocks = [0] * rounds, [0] * rounds
    start = before = harness.counts(keep)
    for i in range(rounds):
        step()
        after = harness.counts(keep)
        refs[i] = after.refs - before.refs
        blocks[i] = after.blocks - before.blocks
        before = after
    kept = [a - b for a, b in zip(before.kept, start.kept)]
    bad = harness.drifted(refs) or (judge_blocks and harness.leaked(blocks)) or any(kept)
    line = "%-4s %-62s refs %-22s blocks %-22s kept %s" % (
        "LEAK" if bad else "ok", name, " ".join("%+d" % d for d in refs), " ".join("%+d" % d for d in blocks),
        " ".join("%+d" % d for d in kept) or "-")
    return bad, line


def call_scenarios(pelm: Any, pattern: str, calls: int, warmup: int, rounds: int) -> int:
    failures = 0
    for sc in scenarios.build(pelm):
        if pattern not in sc.name:
            continue
        with scenarios.Patched(pelm.__dict__, sc.patch):
            wrong = scenarios.check(scenarios.run(sc), sc.expect)
        if wrong:
            failures += 1
            print("FAIL %-62s %s" % (sc.name, wrong))
            continue

        def step(sc: scenarios.Scenario = sc) -> None:
            with scenarios.Patched(pelm.__dict__, sc.patch):
                for _ in range(calls):
                    scenarios.run(sc)

        failures += hunt_again_if_flagged(sc.name, step, sc.keep, warmup, rounds)
    return failures


#: Hunts of a flagged scenario before it counts as leaking.
HUNTS = 3


def hunt_again_if_flagged(name: str, step: Any, keep: Tuple[Any, ...], warmup: int, rounds: int) -> bool:
    """Hunt ``step``; a flagged scenario is hunted again, and leaks only when every hunt flags it.

    The allocated-block count of the interpreter moves by some blocks now and
    then with no object left behind (the reference counts stay flat): seen in
    about one hunt in four of a re-entrant dispatch, with the module of
    before as well.  A leak grows in every hunt; that noise does not.
    """
    for attempt in range(HUNTS):
        bad, line = hunt(name, step, keep, warmup, rounds)
        print(line if attempt == 0 else "%s (hunt %d of %d)" % (line, attempt + 1, HUNTS))
        sys.stdout.flush()
        if not bad:
            return False
    return True


# --- imports, each variant in a subprocess of its own

def broken_framework(variant: str) -> Dict[str, Optional[str]]:
    """The tree overrides that make the import fail in the given way."""
    if variant in ("linux fails", "linux fails, other name"):
        return {LINUX_PATH: "raise ImportError('the Linux host cannot be loaded here')\n"}
    if variant == "name missing":
        return {EXCEPTION_PATH: "class SomethingElse(Exception):\n    pass\n"}
    if variant == "class body fails":
        return {ENUM_PATH: enum_without("HostType", "PELM")}
    raise ValueError(variant)


def import_child(module: str, variant: str, calls: int, warmup: int, rounds: int) -> Dict[str, Any]:
    """In a fresh process: hunt leaks of failing imports, then of a good one and re-imports."""
    tree = harness.Tree(module, broken_framework(variant))
    other_name = variant.endswith("other name")
    results: List[Tuple[bool, str]] = []
    try:
        def failing_imports() -> None:
            for _ in range(calls):
                try:
                    if other_name:
                        found = importlib.util.spec_from_file_location(ALIAS, tree.module_path())
                        assert found is not None
                        mod = importlib.util.module_from_spec(found)
                        sys.modules[ALIAS] = mod
                        try:
                            found.loader.exec_module(mod)  # type: ignore[union-attr]
                        finally:
                            sys.modules.pop(ALIAS, None)
                    else:
                        importlib.import_module(harness.MODULE_NAME)
                except ImportError:
                    pass
                except AttributeError:  # the class body's failure
                    pass
                else:
                    raise AssertionError("the import succeeded with a broken framework (%s)" % variant)
                if harness.MODULE_NAME in sys.modules:
                    raise AssertionError("a failed import left %s in sys.modules" % harness.MODULE_NAME)

        results.append(hunt("import: " + variant, failing_imports, (), warmup, rounds, judge_blocks=False))

        for relpath in broken_framework(variant):
            tree.write(relpath, framework_text(relpath))
        for name in [m for m in sys.modules if m.startswith("varnik.") and "service" not in m]:
            del sys.modules[name]
        pelm = harness.import_pelm()
        sc = scenarios.build(pelm)[0]
        if scenarios.check(scenarios.run(sc), sc.expect):
            raise AssertionError("the module does not work after the mended import")

        def reimports() -> None:
            for _ in range(calls):
                del sys.modules[harness.MODULE_NAME]
                again = importlib.import_module(harness.MODULE_NAME)
                if again is not pelm:
                    raise AssertionError("a re-import gave another module object")

        results.append(hunt("import: mended after '%s', then re-imports" % variant, reimports, (pelm,), warmup,
                            rounds, judge_blocks=False))
    finally:
        tree.close()
    return {"results": results}


#: Appended to the stand-in Linux: while FAIL is set, the class statement of
#: Pelm fails after its method objects exist, and the new class is kept.
KEEPING_LINUX = '''

FAIL = True
kept = []


def _keep_and_fail(cls, **kwargs):
    if FAIL:
        kept.append(cls)
        raise ValueError("the class statement fails")


Linux.__init_subclass__ = classmethod(_keep_and_fail)
'''


def kept_method_child(module: str, calls: int, warmup: int, rounds: int) -> Dict[str, Any]:
    """A method object of a failed import, called while its host operation imports again.

    The import fails after the class body made the method objects; the kept
    ``_raspi_cmd_method`` is then called over and over, and its ``delete_file``
    imports the module once more: first while the framework still fails (each
    call runs a failing exec step), then once it is mended (the first call's
    import succeeds, the later ones give the registered module).  The calls
    must keep working, and leak nothing.
    """
    tree = harness.Tree(module, {LINUX_PATH: framework_text(LINUX_PATH) + KEEPING_LINUX})
    results: List[Tuple[bool, str]] = []
    try:
        try:
            importlib.import_module(harness.MODULE_NAME)
        except ValueError:
            pass
        else:
            raise AssertionError("the import succeeded with a failing class statement")
        linux_module = sys.modules["varnik.host.linux.linux"]
        stale = linux_module.kept[0].__dict__["_raspi_cmd_method"]
        host = linux_module.Linux()
        wrapper = scenarios.Wrapper()
        script = ["a", "b"]

        def delete_and_import(path: str) -> None:
            linux_module.Linux.delete_file(host, path)
            sys.modules.pop(harness.MODULE_NAME, None)
            try:
                importlib.import_module(harness.MODULE_NAME)
            except ValueError:
                del linux_module.kept[1:]

        host.delete_file = delete_and_import

        def stale_calls() -> None:
            for _ in range(calls):
                if stale(host, wrapper, script) != scenarios.OK or host.files[scenarios.SCRIPT_PATH] != script:
                    raise AssertionError("the kept method went wrong after a re-import")

        results.append(hunt("import: kept method re-imports, import fails", stale_calls, (host, wrapper, script),
                            warmup, rounds, judge_blocks=False))
        linux_module.FAIL = False
        results.append(hunt("import: kept method re-imports, import succeeds", stale_calls, (host, wrapper, script),
                            warmup, rounds, judge_blocks=False))
        if not hasattr(sys.modules[harness.MODULE_NAME], "Pelm"):
            raise AssertionError("the import from inside the kept method did not succeed")
    finally:
        tree.close()
    return {"results": results}


IMPORT_VARIANTS = ("linux fails", "name missing", "class body fails", "linux fails, other name", "kept method")


def import_scenarios(module: str, args: argparse.Namespace) -> int:
    failures = 0
    for variant in IMPORT_VARIANTS:
        if args.k not in "import: " + variant:
            continue
        cmd = [sys.executable, os.path.abspath(__file__), "--module", module, "--import-child", variant,
               "--calls", str(max(5, args.calls // 5)), "--warmup", str(args.warmup), "--rounds", str(args.rounds)]
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
        if proc.returncode != 0:
            failures += 1
            print("FAIL %-62s exit %d\n%s" % ("import: " + variant, proc.returncode, proc.stderr[-3000:]))
            continue
        for bad, line in json.loads(proc.stdout)["results"]:
            failures += bad
            print(line)
    return failures


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", help="the built module (default: the one installed for this interpreter)")
    parser.add_argument("-k", default="", help="only scenarios whose name contains this text")
    parser.add_argument("--calls", type=int, default=50, help="calls per round (default 50)")
    parser.add_argument("--warmup", type=int, default=5, help="rounds before measuring (default 5)")
    parser.add_argument("--rounds", type=int, default=6, help="measured rounds (default 6)")
    parser.add_argument("--no-imports", action="store_true", help="skip the import subprocesses")
    parser.add_argument("--import-child", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    module = harness.module_file(args.module)

    if args.import_child == "kept method":
        print(json.dumps(kept_method_child(module, args.calls, args.warmup, args.rounds)))
        return 0
    if args.import_child:
        print(json.dumps(import_child(module, args.import_child, args.calls, args.warmup, args.rounds)))
        return 0

    print("leak hunt on %s, module %s" % (harness.describe_interpreter(), module))
    if not hasattr(sys, "gettotalrefcount"):
        print("(a release build: total reference counts are not available, blocks and object counts are)")
    tree = harness.Tree(module)
    try:
        failures = call_scenarios(harness.import_pelm(), args.k, args.calls, args.warmup, args.rounds)
        if not args.no_imports:
            failures += import_scenarios(module, args)
    finally:
        tree.close()
    print("leak hunt: %s" % ("%d scenario(s) failed" % failures if failures else "no leaks"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
