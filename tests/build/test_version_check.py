"""The interpreter version check at import.

A module built for one interpreter version and loaded by another warns (a
RuntimeWarning), and fails the import when warnings are errors.  To see it
without a second interpreter ABI, a copy of the module is built that claims
to be built for another version (the PELM_BUILT_FOR build option).
"""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from varnik_standin.tree import make_tree

ROOT = Path(__file__).resolve().parents[2]

# Another minor version than the running one.
OTHER = (3, 7) if sys.version_info[:2] != (3, 7) else (3, 8)
MESSAGE = ("compile time Python version %d.%d of module 'varnik.host.service.pelm' "
           "does not match runtime version %d.%d" % (OTHER + sys.version_info[:2]))


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    """A framework tree holding a module built to claim version OTHER."""
    if shutil.which("cmake") is None:
        pytest.skip("cmake is needed to build the module copy")
    base = tmp_path_factory.mktemp("claimed-version")
    build = base / "build"
    make_tree(str(base / "tree"), None)
    out = base / "tree" / "varnik" / "host" / "service"
    configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                 "-DPELM_PYTHON_EXECUTABLE=" + sys.executable, "-DPELM_OUTPUT_DIR=" + str(out),
                 "-DPELM_BUILT_FOR=%d.%d" % OTHER]
    for cmd in (configure, ["cmake", "--build", str(build), "-j", "4"]):
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        assert done.returncode == 0, done.stdout[-3000:]
    assert list(out.glob("pelm*" + sysconfig.get_config_var("EXT_SUFFIX")))
    return base / "tree"


def run_child(tree, *options):
    code = textwrap.dedent("""
        import traceback, warnings
        try:
            import varnik.host.service.pelm as m
        except BaseException as e:
            entries = [f.name for f in traceback.extract_tb(e.__traceback__) if f.name.startswith("init ")]
            print("FAILED", type(e).__name__, e, entries)
        else:
            print("IMPORTED", m.Pelm.__name__)
    """)
    env = dict(os.environ, PYTHONPATH=str(tree))
    return subprocess.run([sys.executable, *options, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env, cwd=str(tree))


def test_other_version_warns_and_imports(tree):
    child = run_child(tree)
    assert child.stdout.strip() == "IMPORTED Pelm"
    assert "RuntimeWarning: " + MESSAGE in child.stderr


def test_warning_as_error_fails_the_import_without_traceback_entry(tree):
    child = run_child(tree, "-W", "error::RuntimeWarning")
    assert child.stdout.strip() == "FAILED RuntimeWarning %s []" % MESSAGE


def test_warning_as_error_leaves_nothing_registered(tree):
    """After the refused import, lifting the filter lets the next import run afresh."""
    code = textwrap.dedent("""
        import sys, warnings
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import varnik.host.service.pelm
        except RuntimeWarning:
            pass
        assert "varnik.host.service.pelm" not in sys.modules
        warnings.simplefilter("ignore", RuntimeWarning)
        import varnik.host.service.pelm as m
        print("IMPORTED", m.Pelm.__name__, sorted(k for k in vars(m) if k in ("Linux", "__test__")))
    """)
    env = dict(os.environ, PYTHONPATH=str(tree))
    child = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           universal_newlines=True, env=env, cwd=str(tree))
    assert child.stdout.strip() == "IMPORTED Pelm ['Linux', '__test__']", child.stderr
