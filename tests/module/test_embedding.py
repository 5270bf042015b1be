"""The module in a program that embeds the interpreter, finalises it and initialises it again.

The test builds a small C program against this interpreter's headers and
library: it runs ``Py_Initialize``, a piece of Python, ``Py_FinalizeEx``, and
the same again.  Each round imports the module from a stand-in framework
tree and reports what it got.  Without a C compiler or the interpreter's
headers the test is skipped and says why, except under CI=true, where it must
run.
"""

import json
import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path
from typing import Any, Dict, List

import pytest

from varnik_standin.scenario import FrameworkTree

PROGRAM = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>

/* Runs the Python code argv[1] in two lifetimes of the interpreter. */
int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    for (int round = 1; round <= 2; ++round) {
        Py_Initialize();
        if (PyRun_SimpleString(argv[1]) != 0) {
            return 3;
        }
        if (Py_FinalizeEx() < 0) {
            return 4;
        }
    }
    return 0;
}
"""

#: One round: import the module and make one call that reaches the framework.
ROUND = """
import json
try:
    import varnik.host.service.pelm as m
    host = object.__new__(m.Pelm)
    report = {"imported": True, "class": repr(m.Pelm),
              "call": host.run_wrapper_method({"wrapper": None})}
except Exception as exc:
    report = {"imported": False, "type": type(exc).__name__, "message": str(exc)}
print(json.dumps(report), flush=True)
"""

REFUSAL = ("Module 'pelm' cannot be initialised twice in one process: the interpreter that "
           "loaded it has been finalised.")


def unavailable(reason: str) -> None:
    """Skip, except in CI, where the embedding test must run."""
    if os.environ.get("CI") == "true":
        pytest.fail("CI must run the embedding test: " + reason)
    pytest.skip(reason)


def compiler() -> List[str]:
    command = shlex.split(sysconfig.get_config_var("CC") or "cc")
    if not command or shutil.which(command[0]) is None:
        unavailable("no C compiler (%s)" % (command[0] if command else "CC is empty"))
    return command


def link_flags() -> List[str]:
    """What a program that embeds this interpreter links with."""
    library = sysconfig.get_config_var("LDLIBRARY") or ""
    name = library[3:].split(".so")[0].split(".a")[0] if library.startswith("lib") else ""
    if not name:
        unavailable("this interpreter names no library to embed (LDLIBRARY %r)" % library)
    dirs = [d for d in {sysconfig.get_config_var("LIBDIR"), sysconfig.get_config_var("LIBPL")} if d]
    flags = ["-L" + d for d in dirs] + ["-Wl,-rpath," + d for d in dirs] + ["-l" + name]
    for var in ("LIBS", "SYSLIBS", "LINKFORSHARED"):
        flags += shlex.split(sysconfig.get_config_var(var) or "")
    return flags


@pytest.fixture(scope="module")
def program(tmp_path_factory: pytest.TempPathFactory) -> Path:
    include = sysconfig.get_paths()["include"]
    if not os.path.isfile(os.path.join(include, "Python.h")):
        unavailable("no Python.h in %s (the interpreter's development headers)" % include)
    work = tmp_path_factory.mktemp("embedding")
    source, binary = work / "embed.c", work / "embed"
    source.write_text(PROGRAM)
    done = subprocess.run(compiler() + [str(source), "-o", str(binary), "-I" + include] + link_flags(),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    assert done.returncode == 0, done.stdout[-3000:]
    return binary


def run_rounds(program: Path, tree: FrameworkTree) -> List[Dict[str, Any]]:
    env = dict(os.environ, PYTHONPATH=str(tree.root), PYTHONDONTWRITEBYTECODE="1",
               PYTHONHOME=os.pathsep.join([sys.base_prefix, sys.base_exec_prefix]))
    done = subprocess.run([str(program), ROUND], cwd=str(tree.root), env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stdout, done.stderr[-3000:])
    return [json.loads(line) for line in done.stdout.splitlines()]


def test_second_lifetime_of_the_interpreter_is_refused_clearly(program: Path, tree: FrameworkTree) -> None:
    first, second = run_rounds(program, tree)
    assert first == {"imported": True, "class": "<class 'varnik.host.service.pelm.Pelm'>",
                     "call": {"wrapper": None}}
    assert second == {"imported": False, "type": "ImportError", "message": REFUSAL}
