"""The plugin in runs that do not use it: registered, and loading nothing heavy.

These run pytest in a child process: this one has long loaded everything.
"""

import importlib
import inspect
import json
import pkgutil
import subprocess
import sys
from typing import Dict, List

import pytest

import varnik.pytest_plugin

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
    own = {name for name in out if name == "varnik.pytest_plugin" or name.startswith("varnik.pytest_plugin.")}
    assert set(out) - own <= {"varnik", "varnik.targets_file"}, out
    assert "varnik.pytest_plugin" in out


CONFTEST_COUNTING_HOOKS = r'''
import json, os

def pytest_sessionstart(session):
    hooks = session.config.pluginmanager.hook
    counts = {}
    for name in dir(hooks):
        for impl in getattr(getattr(hooks, name), "get_hookimpls", lambda: [])():
            module = getattr(impl.function, "__module__", None) or ""
            if module == "varnik.pytest_plugin" or module.startswith("varnik.pytest_plugin."):
                counts[name] = counts.get(name, 0) + 1
    with open("hooks-%s.json" % os.environ.get("PYTEST_XDIST_WORKER", "main"), "w") as out:
        json.dump(counts, out)
'''


def _hooks_defined_in_the_plugin() -> List[str]:
    """The names of the hooks that the plugin's modules define, wherever in its package."""
    modules = [varnik.pytest_plugin] + [importlib.import_module(info.name) for info in pkgutil.iter_modules(
        varnik.pytest_plugin.__path__, varnik.pytest_plugin.__name__ + ".")]
    return sorted({name for module in modules for name, value in vars(module).items()
                   if name.startswith("pytest_") and inspect.isfunction(value) and value.__module__ == module.__name__})


@pytest.mark.parametrize("args", [[], ["--pelm-target", "board1", "-n", "2"]])
def test_each_hook_of_the_plugin_is_registered_once(inner: pytest.Pytester, args: List[str]) -> None:
    """A hook left out of the registered module never runs; one registered from two modules runs twice."""
    defined = _hooks_defined_in_the_plugin()
    assert "pytest_addoption" in defined and "pytest_runtest_makereport" in defined, defined
    inner.makeconftest(CONFTEST_COUNTING_HOOKS)
    inner.makepyfile(test_plain="def test_one():\n    pass\n")
    inner.runpytest_subprocess(*args).assert_outcomes(passed=1)
    processes: Dict[str, Dict[str, int]] = {
        path.name: json.loads(path.read_text()) for path in inner.path.glob("hooks-*.json")}
    assert sorted(processes) == sorted(["hooks-main.json"] + (["hooks-gw0.json", "hooks-gw1.json"] if "-n" in args
                                                              else []))
    assert all(counts == {name: 1 for name in defined} for counts in processes.values()), (defined, processes)
