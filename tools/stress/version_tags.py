#!/usr/bin/env python3
"""The method caches when the type version tags run out or come back, against the plain-Python class.

    python tools/stress/version_tags.py [--module PATH]

Each case runs in two fresh interpreters, one with the module's ``Pelm``
and one with the plain-Python class of ``varnik_standin.baseline``, and
both must print the same calls.  The tags are used up by a small C helper
(tagburn.c, compiled here for the running interpreter), 2^32 of them:

  * 3.12: the last tag goes to a subclass whose base then gets none (3.12
    leaves the tag on the subclass without its valid flag, and a change of
    the base no longer reaches it); the base's write_to_file is rebound.
  * 3.7 to 3.10: the counter starts again after 2^32 tags, and a class whose
    write_to_file was rebound is given the very tag it had before.  When
    the interpreter's symbols show where the counter is (tagcounter.py), it
    is moved to 256 tags before its end first, and a second or so does what
    takes minutes tag by tag; the wrap-around and every tag after it are
    given out as ever.  Without them, every tag is given out.

3.12 gives out all 2^32, about 11 ns each (half a minute or so).

Other versions have no such case (3.11 and 3.13 stop at the last tag and
keep no tag without a valid one); the tool says so and exits 0.
"""

import argparse
import os
import shlex
import subprocess
import sys
import sysconfig
import tempfile
from typing import Dict, List, Optional, Tuple

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import harness  # noqa: E402

PRELUDE = """
import importlib.machinery, importlib.util, sys, types
module_place = importlib.util.spec_from_file_location(
    "_tagburn", sys.argv[2], loader=importlib.machinery.ExtensionFileLoader("_tagburn", sys.argv[2]))
tagburn = importlib.util.module_from_spec(module_place)
module_place.loader.exec_module(tagburn)
if sys.argv[1] == "module":
    from varnik.host.service.pelm import Pelm as P
else:
    from varnik_standin.baseline import Pelm as P
from varnik.host.linux.linux import Linux
from varnik_standin.recording import make_host_classes

classes = make_host_classes(P, Linux)
log = []

def write(tag):
    def write_to_file(self, path, line):
        log.append((tag, line))
    return write_to_file

class Scratch:
    pass

def fresh_tag():
    fresh = type("Fresh", (), {})
    getattr(fresh, "_tagburn_probe", None)  # a lookup gives it a tag
    tag, valid = tagburn.tag(fresh)
    assert valid
    return tag

def near_the_end():
    # Before 3.11, the counter moved close to its last value when it can be
    # found: the tags up to there would go to the scratch type, and nothing
    # looks at them.  The wrap-around and the tags after it are given out
    # one by one as ever.
    import tagcounter
    counter = tagcounter.find(fresh_tag)
    if counter is None:
        print("tags: no counter found, every tag given out", file=sys.stderr)
        return
    counter.value = 0xFFFFFF00
    print("tags: counter moved to 0xFFFFFF00, %d tags before it wraps" % 0x100, file=sys.stderr)

def script(host, line):
    # host._raspi_cmd_method("W", [line]); the plain-Python method from a fresh
    # copy of its code each time, whose inline caches are empty: 3.12's own
    # caches fall for the same tag left without its flag (they call the freed
    # old function), and the reference is what Python's lookup gives.  (Before
    # 3.8 there are no such caches, nor code.replace.)
    method = host._raspi_cmd_method
    if sys.argv[1] == "baseline" and sys.version_info >= (3, 8):
        function = method.__func__
        code = function.__code__.replace(co_name=function.__code__.co_name)
        method = types.MethodType(types.FunctionType(code, function.__globals__, function.__name__), host)
    method("W", [line])
"""

# 3.12: the subclass takes the last tag, its base gets none.
EXHAUSTED = """
class Base(classes.host):
    write_to_file = write("old")
class Sub(Base):
    pass
host = Sub([])
script(host, "1")
Base.marker = 1  # neither has a tag now
tagburn.burn(Scratch, 0xFFFFFFFE, Sub)
assert tagburn.tag(Scratch)[0] == 0xFFFFFFFE, tagburn.tag(Scratch)
assert tagburn.tag(Sub) == (0xFFFFFFFF, False) and tagburn.tag(Base)[0] == 0, (tagburn.tag(Sub), tagburn.tag(Base))
script(host, "2")
Base.write_to_file = write("new")
script(host, "3")
print(log)
"""

# 3.7 to 3.10: the class is given its old tag back.
RESTARTED = """
class C(classes.host):
    write_to_file = write("old")
host = C([])
script(host, "1")
old, valid = tagburn.tag(C)
assert valid
C.write_to_file = write("new")
near_the_end()
tagburn.burn(Scratch, old - 1 if old > 1 else 0xFFFFFFFF, C)
assert tagburn.tag(C) == (old, True), (tagburn.tag(C), old)
script(host, "2")
print(log)
"""


def build_helper(workdir: str) -> str:
    config = sysconfig.get_config_vars()
    out = os.path.join(workdir, "_tagburn" + str(config["EXT_SUFFIX"]))
    cmd = (shlex.split(str(config["LDSHARED"])) + shlex.split(str(config.get("CFLAGS") or "")) +
           shlex.split(str(config.get("CCSHARED") or "")) +
           ["-O2", "-I" + sysconfig.get_paths()["include"], os.path.join(HERE, "tagburn.c"), "-o", out])
    subprocess.run(cmd, check=True)
    return out


def run_both(root: str, body: str) -> Dict[str, Tuple[str, str, int]]:
    """The case in two fresh interpreters at once: output, errors and exit status of each."""
    with tempfile.TemporaryDirectory(prefix="pelm-tags-") as workdir:
        helper = build_helper(workdir)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join([root] + sys.path))
        runs = {impl: subprocess.Popen([sys.executable, "-X", "faulthandler", "-c", PRELUDE + body, impl, helper],
                                       env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       universal_newlines=True)
                for impl in ("baseline", "module")}
        return {impl: run.communicate() + (run.returncode,) for impl, run in runs.items()}


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--module", help="a built module (default: the installed one)")
    args = parser.parse_args(argv)
    if sys.version_info[:2] == (3, 12):
        name, body = "tags exhausted, base rebound", EXHAUSTED
    elif sys.version_info < (3, 11):
        name, body = "old tag given back, class rebound", RESTARTED
    else:
        print("version_tags: no version-tag case on %d.%d" % sys.version_info[:2])
        return 0
    tree = harness.Tree(harness.module_file(args.module))
    try:
        results = run_both(tree.root, body)
    finally:
        tree.close()
    for impl, (out, err, rc) in results.items():
        notes = [line for line in err.splitlines() if line.startswith("tags: ")]
        print("%s: %s (exit %d)%s" % (impl, out.strip(), rc, ("\n" + err[-2000:]) if rc else ""))
        for line in notes:
            print("   %s" % line)
    expected = results["baseline"]
    if expected[2] != 0 or "'new'" not in expected[0]:
        print("version_tags: FAILED, the plain-Python run does not show the case")
        return 1
    if results["module"][0] != expected[0] or results["module"][2] != 0:
        print("version_tags: FAILED (%s): the module differs from plain Python" % name)
        return 1
    print("version_tags: ok (%s)" % name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
