"""The plugin's --pelm-inventory and --pelm-limit: an inventory's hosts, named in test ids by their names there."""

from pathlib import Path
from typing import Callable, List

import pytest

from plugin_helpers import RUN_HELPER

pytest_plugins = ["pytester"]

ROOT = RUN_HELPER + '''
import os


def test_root(pelm_host):
    assert run(pelm_host, "import os\\nprint(os.getcwd())") == [os.path.realpath(os.environ["PELM_ROOT"])]
'''


def test_an_inventory_host_runs_under_its_name(lab: pytest.Pytester) -> None:
    lab.makefile(".ini", lab="[boards]\nb1\nb2\n[here]\ncontroller ansible_connection=local become=yes\n")
    lab.makepyfile(ROOT)
    result = lab.runpytest("-v", "--pelm-inventory", "lab.ini", "--pelm-limit", "all:!boards")
    result.stdout.fnmatch_lines(["*::test_root[[]controller[]] PASSED*"])
    result.stdout.fnmatch_lines(["*pelm: inventory *lab.ini: variables left aside*: become*"])
    result.assert_outcomes(passed=1)


def test_inventory_hosts_beside_named_targets(lab: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    [board1] = boards(1)
    lab.makefile(".yml", lab="all:\n  hosts:\n    controller: {ansible_connection: local}\n")
    lab.makepyfile(RUN_HELPER + '''
import os


def test_root(pelm_host, request):
    [root] = run(pelm_host, "import os\\nprint(os.getcwd())")
    named = request.node.callspec.id
    assert root == (os.path.realpath(os.environ["PELM_ROOT"]) if named == "controller" else named[len("local:"):])
''')
    result = lab.runpytest("-v", "--pelm-target", "local:%s" % board1, "--pelm-inventory", "lab.yml")
    result.stdout.fnmatch_lines_random(["*::test_root[[]controller[]] PASSED*",
                                        "*::test_root[[]local:%s[]] PASSED*" % board1])
    result.assert_outcomes(passed=2)


@pytest.mark.parametrize("files, args, message", [
    ({}, ["--pelm-limit", "boards"], "pelm: --pelm-limit chooses among the hosts of --pelm-inventory FILE"),
    ({"lab.ini": "b1\n"}, ["--pelm-inventory", "lab.ini", "--pelm-limit", "boards"],
     "pelm: --pelm-limit: pattern 'boards': 'boards' matches no group and no host of inventory *lab.ini"),
    ({"lab.ini": "[g]\nb1 ansible_user=a@b\n"}, ["--pelm-inventory", "lab.ini"],
     "pelm: --pelm-inventory: *lab.ini:2: host b1: the user name 'a@b' holds '@'*"),
    ({}, ["--pelm-inventory", "missing.ini"], "pelm: --pelm-inventory: cannot read inventory *missing.ini*"),
    ({"lab.ini": "# none\n"}, ["--pelm-inventory", "lab.ini"], "pelm: --pelm-inventory: lab.ini names no host"),
    ({"lab.ini": "a ansible_connection=local\nb ansible_connection=local\n"}, ["--pelm-inventory", "lab.ini"],
     "pelm: target 'local' is named twice (lab.ini, host a, lab.ini, host b)"),
    # Two targets under one name: their test ids could not be told apart.
    ({"lab.ini": "[g]\nlocal ansible_host=10.0.0.1\n"}, ["--pelm-target", "local", "--pelm-inventory", "lab.ini"],
     "pelm: two targets are named local: by --pelm-target (local) and by lab.ini, host local (ssh://10.0.0.1); "
     "rename the inventory's host"),
    ({"lab.ini": "[g]\nboard1 ansible_host=10.0.0.1\n", "lab.txt": "board1\n"},
     ["--pelm-inventory", "lab.ini", "--pelm-targets-file", "lab.txt"],
     "pelm: two targets are named board1: by lab.txt (board1) and by lab.ini, host board1 (ssh://10.0.0.1); *"),
    # A targets file is used whole: one line that cannot be, and no test runs.
    ({"lab.txt": "board1\nboard\x007\n"}, ["--pelm-targets-file", "lab.txt"],
     "pelm: --pelm-targets-file: *lab.txt refused, no target of it runs: *lab.txt:2: the line holds the "
     "control character U+0000"),
    ({"lab.txt": "\ufeffboard1\nssh://pi@bad host\n"}, ["--pelm-targets-file", "lab.txt"],
     "*lab.txt:2: target 'bad host': the host name 'bad host' holds a space*"),
])
def test_what_cannot_be_used_stops_pytest(inner: pytest.Pytester, files: dict, args: List[str],
                                          message: str) -> None:
    for name, text in files.items():
        (inner.path / name).write_bytes(text.encode("utf-8"))
    inner.makepyfile("def test_nothing(pelm_host):\n    raise AssertionError('ran')\n")
    result = inner.runpytest(*args)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines(["*" + message])


@pytest.mark.parametrize("files, args, loaded", [
    ({}, [], []),
    ({"lab.ini": "[g]\ncontroller ansible_connection=local\n"}, ["--pelm-inventory", "lab.ini"],
     ["varnik.inventory"]),
    ({"lab.yml": "g:\n  hosts: {controller: {ansible_connection: local}}\n"}, ["--pelm-inventory", "lab.yml"],
     ["varnik.inventory", "yaml"]),
])
def test_the_plugin_imports_for_an_inventory_only_when_given(inner: pytest.Pytester, files: dict,
                                                             args: List[str], loaded: List[str]) -> None:
    for name, text in files.items():
        (inner.path / name).write_text(text)
    inner.makepyfile('''
import sys


def test_modules():
    assert sorted(m for m in ("varnik.inventory", "yaml") if m in sys.modules) == %r
''' % loaded)
    result = inner.runpytest_subprocess(*args)
    result.assert_outcomes(passed=1)
