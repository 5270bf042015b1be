"""PELM_TEST_MATRIX=narrow (tests/conftest.py): what the interpreters between the oldest and the newest leave out.

Each run here collects a few real test files in a child pytest: one whose
tests take the ``transport`` fixture, the contract table (the ``machine``
fixture), one with a test marked ``paramiko_transport`` and the wheel's.
"""

import os
import subprocess
import sys
from pathlib import Path
from typing import Optional, Set

import pytest

ROOT = Path(__file__).resolve().parents[1]
FILES = ["tests/ssh/test_get_ssh.py", "tests/targets/test_contract.py", "tests/ssh/test_keepalive.py",
         "tests/dist/test_module_wheel.py"]
MARKED = "tests/ssh/test_keepalive.py::test_run_on_a_board_that_stops_answering_fails"
WHEEL = "tests/dist/test_module_wheel.py::test_module_wheel_beside_another_framework"


def collect(matrix: Optional[str], transport: Optional[str] = None) -> "subprocess.CompletedProcess[str]":
    env = {k: v for k, v in os.environ.items()
           if k not in ("PELM_TEST_MATRIX", "PELM_SSH_TRANSPORT", "PYTEST_ADDOPTS")}
    if matrix is not None:
        env["PELM_TEST_MATRIX"] = matrix
    if transport is not None:
        env["PELM_SSH_TRANSPORT"] = transport
    return subprocess.run([sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "--co", "-q", *FILES],
                          cwd=str(ROOT), env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, stdin=subprocess.DEVNULL)


def ids(matrix: Optional[str], transport: Optional[str] = None) -> Set[str]:
    done = collect(matrix, transport)
    assert done.returncode == 0, done.stdout
    return {line for line in done.stdout.splitlines() if "::" in line}


def params(test_id: str) -> Set[str]:
    return set(test_id.partition("[")[2].rstrip("]").split("-")) if "[" in test_id else set()


def twin(test_id: str, other: str) -> str:
    """The id of the same case over the ``other`` transport."""
    name, _, rest = test_id.partition("[")
    words = rest.rstrip("]").split("-")
    mine = {"transport": {"paramiko", "openssh"}, "machine": {"ssh", "openssh"}}
    kind = "machine" if "test_contract" in name else "transport"
    spelled = {"transport": {"paramiko": "paramiko", "openssh": "openssh"},
               "machine": {"paramiko": "ssh", "openssh": "openssh"}}[kind]
    return "%s[%s]" % (name, "-".join(spelled[other] if w in mine[kind] else w for w in words))


@pytest.fixture(scope="module")
def full() -> Set[str]:
    return ids(None)


@pytest.mark.parametrize("default, other", [("openssh", "paramiko"), ("paramiko", "openssh")])
def test_narrow_leaves_out_the_other_transport_and_the_wheel_keeping_the_default_twin(full, default, other):
    narrow = ids("narrow", default)
    assert narrow < full
    left_out = full - narrow
    other_words = {"paramiko": {"paramiko", "ssh"}, "openssh": {"openssh"}}[other]
    over_other = {t for t in full if params(t) & other_words and "[local" not in t}
    expected = over_other | {WHEEL} | ({MARKED} if other == "paramiko" else set())
    assert left_out == expected
    # Nothing parametrised by transport is lost whole: each case left out has its twin kept.
    assert {twin(t, default) for t in over_other} <= narrow
    assert over_other and all("[local" not in t for t in left_out)


def test_full_collects_what_an_unset_variable_does(full):
    assert ids("full") == full


def test_an_unknown_value_is_a_usage_error():
    done = collect("narrower")
    assert done.returncode == 4 and "PELM_TEST_MATRIX=narrower" in done.stdout
