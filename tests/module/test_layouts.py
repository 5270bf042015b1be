"""The interpreter layouts the method caches read (extension/layouts.h), checked against this interpreter's own.

extension/layouts_check.c asserts, at compile time, every size and offset of
layouts.h against the interpreter's internal headers.  It must compile
against the headers of the interpreter that runs the tests, and fail to once
any one field of a copy of layouts.h is moved: a check that cannot fail
proves nothing.  Only 3.11 to 3.13 have such layouts; elsewhere, or without
the internal headers or a C compiler, the tests skip and say why.
"""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path
from typing import List, Tuple

import pytest

EXTENSION = Path(__file__).resolve().parents[2] / "extension"
HEADER = (EXTENSION / "layouts.h").read_text()

#: (what moves, the text replaced, its replacement, the versions it applies to)
MOVES: List[Tuple[str, str, str, Tuple[int, int]]] = [
    ("dict slot", "#define PELM_MANAGED_DICT_SLOT (-3)", "#define PELM_MANAGED_DICT_SLOT (-2)", (11, 13)),
    ("values slot", "#define PELM_VALUES_SLOT (-4)", "#define PELM_VALUES_SLOT (-5)", (11, 11)),
    ("keys kind", "#define PELM_SPLIT_KEYS_KIND 2", "#define PELM_SPLIT_KEYS_KIND 1", (11, 13)),
    ("head fields swapped", "    uint8_t log2_index_bytes;\n    uint8_t kind;",
     "    uint8_t kind;\n    uint8_t log2_index_bytes;", (11, 13)),
    ("head field widened", "    uint32_t version;", "    uint64_t version;", (11, 13)),
    ("entry fields swapped", "    PyObject *key;\n    PyObject *value;", "    PyObject *value;\n    PyObject *key;",
     (11, 13)),
    ("inline values fields swapped", "    uint8_t capacity;\n    uint8_t size;",
     "    uint8_t size;\n    uint8_t capacity;", (13, 13)),
]


def only_where_layouts_are_read() -> None:
    if not (3, 11) <= sys.version_info[:2] <= (3, 13):
        pytest.skip("no interpreter layouts are read on %d.%d" % sys.version_info[:2])


def compile_check(tmp_path: Path, header: str) -> "subprocess.CompletedProcess[str]":
    include = sysconfig.get_paths()["include"]
    if not os.path.isfile(os.path.join(include, "internal", "pycore_dict.h")):
        pytest.skip("no internal headers in %s" % include)
    command = shlex.split(sysconfig.get_config_var("CC") or "cc")
    if not command or shutil.which(command[0]) is None:
        pytest.skip("no C compiler")
    (tmp_path / "layouts.h").write_text(header)
    shutil.copy(str(EXTENSION / "layouts_check.c"), str(tmp_path))
    return subprocess.run(command + ["-std=c11", "-I" + include, "-I" + str(tmp_path), "-c",
                                     str(tmp_path / "layouts_check.c"), "-o", str(tmp_path / "check.o")],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)


def test_the_layouts_are_this_interpreters(tmp_path: Path) -> None:
    only_where_layouts_are_read()
    done = compile_check(tmp_path, HEADER)
    assert done.returncode == 0, done.stdout


@pytest.mark.parametrize("what, old, new, minors", MOVES, ids=[m[0] for m in MOVES])
def test_a_moved_field_fails_the_check(tmp_path: Path, what: str, old: str, new: str,
                                       minors: Tuple[int, int]) -> None:
    only_where_layouts_are_read()
    if not minors[0] <= sys.version_info[1] <= minors[1]:
        pytest.skip("3.%d has no %s" % (sys.version_info[1], what))
    assert HEADER.count(old) == 1, old
    done = compile_check(tmp_path, HEADER.replace(old, new))
    assert done.returncode != 0
    assert "static assertion failed" in done.stdout or "static_assert" in done.stdout, done.stdout
