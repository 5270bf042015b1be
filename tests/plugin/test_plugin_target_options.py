"""pelm_target_options as the plugin hands them on: one set of options for every target, each kind taking its own."""

from pathlib import Path
from typing import Callable, List

import pytest

from plugin_helpers import RUN_HELPER

pytest_plugins = ["pytester"]

OPTIONS = '''
import pytest


@pytest.fixture(scope="session")
def pelm_target_options():
    return %r
'''

TWO_TESTS = '''
def test_one(pelm_host):
    pass


def test_two(pelm_host):
    pass
'''


def targets(roots: List[Path]) -> List[str]:
    return [arg for root in roots for arg in ("--pelm-target", "local:%s" % root)]


@pytest.mark.parametrize("how", [[], ["--pelm-pool"]], ids=["each", "pool"])
def test_an_option_that_no_target_knows_fails_each_setup_with_its_name(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]], how: List[str]) -> None:
    lab.makeconftest(OPTIONS % {"timout": 3})
    lab.makepyfile(TWO_TESTS)
    result = lab.runpytest(*targets(boards(2)), *how)
    result.assert_outcomes(errors=2 if how else 4)
    result.stdout.fnmatch_lines(["*unknown target option(s): timout (local targets take root, python, timeout;*"])


def test_options_of_the_other_kind_are_left_aside_and_timeout_is_both_kinds(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    lab.makeconftest(OPTIONS % {"timeout": 0.5, "identity": "/no/such/key", "connect_timeout": "not checked here"})
    lab.makepyfile(RUN_HELPER + '''
import time
import pytest
from varnik.targets.errors import TargetTimeoutError


def test_a_long_script_is_stopped(pelm_host):
    assert pelm_host.target.timeout == 0.5
    started = time.monotonic()
    with pytest.raises(TargetTimeoutError):
        run(pelm_host, "import time\\ntime.sleep(30)")
    assert time.monotonic() - started < 10
''')
    lab.runpytest(*targets(boards(2))).assert_outcomes(passed=2)
