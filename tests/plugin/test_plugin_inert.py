"""The plugin in runs that do not use it: registered, and loading nothing heavy.

These run pytest in a child process: this one has long loaded everything.
"""

import json
import subprocess
import sys
from typing import List

import pytest

pytest_plugins = ["pytester"]

#: What a run that does not ask for pelm_host must not load: the SSH library, the compiled
#: module and the targets (which load both).
HEAVY = ("paramiko", "cryptography", "varnik.host", "varnik.targets.")

CONFTEST_RECORDING_MODULES = r'''
import json, os, sys

def pytest_unconfigure(config):
    heavy = sorted(name for name in sys.modules if name.startswith(%r) or name == "varnik.targets")
    with open("loaded-%%s.json" %% os.environ.get("PYTEST_XDIST_WORKER", "main"), "w") as out:
        json.dump({"heavy": heavy, "plugin": config.pluginmanager.has_plugin("pelm")}, out)
''' % (HEAVY,)


@pytest.mark.parametrize("args", [[], ["--pelm-target", "board1", "--pelm-target", "ssh://pi@board2"],
                                  ["--pelm-pool", "-n", "2"]])
def test_a_run_without_pelm_host_loads_no_target_and_no_ssh(inner: pytest.Pytester, args: List[str]) -> None:
    inner.makeconftest(CONFTEST_RECORDING_MODULES)
    inner.makepyfile(test_plain="def test_one():\n    pass\n\ndef test_two():\n    pass\n")
    result = inner.runpytest_subprocess(*args)
    result.assert_outcomes(passed=2)
    processes = {path.name: json.loads(path.read_text()) for path in inner.path.glob("loaded-*.json")}
    expected = ["loaded-main.json"] + (["loaded-gw0.json", "loaded-gw1.json"] if "-n" in args else [])
    assert sorted(processes) == sorted(expected)
    assert all(loaded == {"heavy": [], "plugin": True} for loaded in processes.values()), processes


def test_importing_the_plugin_loads_only_its_own_small_modules() -> None:
    code = ("import sys, pytest; before = set(sys.modules); import varnik.pytest_plugin; "
            "print(' '.join(sorted(set(sys.modules) - before)))")
    out = subprocess.run([sys.executable, "-c", code], stdout=subprocess.PIPE, universal_newlines=True,
                         check=True).stdout.split()
    assert set(out) <= {"varnik", "varnik.pytest_plugin", "varnik.targets_file"}, out
    assert "varnik.pytest_plugin" in out
