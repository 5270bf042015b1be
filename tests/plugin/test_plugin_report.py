"""Each failure names its target: in its heading, the short summary, --tb=short and the JUnit XML."""

import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Callable, Dict, List

import pytest

from plugin_helpers import RUN_HELPER

pytest_plugins = ["pytester"]


@pytest.fixture(autouse=True)
def wide(monkeypatch: pytest.MonkeyPatch) -> None:
    """A terminal wide enough that the short summary keeps each message whole."""
    monkeypatch.setenv("COLUMNS", "1000")

#: A test that passes, one that fails in its body and one that fails in a fixture of its own after pelm_host.
TESTS = RUN_HELPER + '''
import pytest


@pytest.fixture
def broken(pelm_host):
    raise RuntimeError("the fixture broke")


def test_passes(pelm_host):
    assert run(pelm_host, "print('up')") == ["up"]


def test_fails(pelm_host):
    assert run(pelm_host, "print('up')") == ["down"]


def test_setup_fails(broken):
    pass
'''


def junit_targets(path: Path) -> Dict[str, List[str]]:
    """The values of the property pelm_target of each test case of a JUnit XML file, by the case's name."""
    found: Dict[str, List[str]] = {}
    for case in ET.parse(str(path)).getroot().iter("testcase"):
        found.setdefault(case.get("name", ""), []).extend(
            prop.get("value", "") for prop in case.iter("property") if prop.get("name") == "pelm_target")
    return found


def test_without_a_pool_the_test_ids_name_the_targets_and_junit_has_the_property(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    roots = boards(2)
    targets = ["local:%s" % root for root in roots]
    lab.makepyfile(test_x=TESTS)
    args = [arg for target in targets for arg in ("--pelm-target", target)]
    result = lab.runpytest("--tb=short", "--junitxml=out.xml", *args)
    result.assert_outcomes(passed=2, failed=2, errors=2)
    for target in targets:
        result.stdout.fnmatch_lines(["*_ ERROR at setup of test_setup_fails[[]%s[]] _*" % target])
        result.stdout.fnmatch_lines(["*_ test_fails[[]%s[]] _*" % target, "test_x.py:*: in test_fails"])
        result.stdout.fnmatch_lines(["FAILED test_x.py::test_fails[[]%s[]] - *" % target])
        result.stdout.fnmatch_lines(["ERROR test_x.py::test_setup_fails[[]%s[]] - *" % target])
    cases = junit_targets(lab.path / "out.xml")
    assert cases == {"%s[%s]" % (test, target): [target]
                     for test in ("test_passes", "test_fails", "test_setup_fails") for target in targets}


@pytest.mark.parametrize("workers", [[], ["-n", "2"]], ids=["one-process", "xdist"])
def test_in_a_pool_the_heading_and_message_name_the_target_and_junit_has_the_property(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]], workers: List[str]) -> None:
    roots = boards(2)
    targets = ["local:%s" % root for root in roots]
    lab.makepyfile(test_x=TESTS)
    args = ["--pelm-pool", "--tb=short", "--junitxml=out.xml"] + workers
    args += [arg for target in targets for arg in ("--pelm-target", target)]
    result = lab.runpytest_subprocess(*args) if workers else lab.runpytest(*args)
    result.assert_outcomes(passed=1, failed=1, errors=1)
    cases = junit_targets(lab.path / "out.xml")
    assert sorted(cases) == ["test_fails", "test_passes", "test_setup_fails"]
    for name, named in cases.items():
        assert len(named) == 1 and named[0] in targets, (name, named)
    failed_on = cases["test_fails"][0]
    broken_on = cases["test_setup_fails"][0]
    result.stdout.fnmatch_lines([
        "*_ test_fails on %s _*" % failed_on,
        "E   AssertionError: assert *",
    ])
    result.stdout.fnmatch_lines(["*_ ERROR at setup of test_setup_fails on %s _*" % broken_on])
    result.stdout.fnmatch_lines([
        "FAILED test_x.py::test_fails - on %s: AssertionError: assert *" % failed_on,
        "ERROR test_x.py::test_setup_fails - on %s: RuntimeError: the fixture broke" % broken_on,
    ])


@pytest.mark.parametrize("pool", [[], ["--pelm-pool"]], ids=["each", "pool"])
def test_an_inventory_host_is_named_by_its_inventory_name_in_failures_and_junit(
        lab: pytest.Pytester, pool: List[str]) -> None:
    """Its id escapes the name ("c\\xf8ntroller"); the heading, the message and the property keep it whole."""
    lab.makefile(".yml", lab="all:\n  hosts:\n    cøntroller-1.lab: {ansible_connection: local}\n")
    lab.makepyfile(test_x=TESTS)
    result = lab.runpytest("--tb=short", "--junitxml=out.xml", "--pelm-inventory", "lab.yml", *pool)
    result.assert_outcomes(passed=1, failed=1, errors=1)
    assert "on local" not in result.stdout.str()
    if pool:
        result.stdout.fnmatch_lines(["*_ test_fails on cøntroller-1.lab _*"])
        result.stdout.fnmatch_lines(["FAILED test_x.py::test_fails - on cøntroller-1.lab: AssertionError: *"])
    else:
        result.stdout.fnmatch_lines(["FAILED test_x.py::test_fails[[]c\\xf8ntroller-1.lab[]] - AssertionError: *"])
    cases = junit_targets(lab.path / "out.xml")
    assert sorted(cases.values()) == [["cøntroller-1.lab"]] * 3, cases
