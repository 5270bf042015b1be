"""The README's example of a test file and of a targets file do what the README says."""

import os
import re
from pathlib import Path
from typing import Callable, List

import pytest

from varnik.targets_file import read_targets_file

pytest_plugins = ["pytester"]

README = Path(__file__).resolve().parents[2] / "README.md"


def readme_block(first_line: str) -> str:
    """The fenced block of the README whose first line is ``first_line``."""
    blocks = re.findall(r"^```[a-z]*\n(.*?)^```", README.read_text(), re.MULTILINE | re.DOTALL)
    found = [block for block in blocks if block.startswith(first_line + "\n")]
    assert len(found) == 1, "the README has %d blocks that start with %r" % (len(found), first_line)
    return str(found[0])


@pytest.fixture
def example(lab: pytest.Pytester) -> pytest.Pytester:
    if not README.exists():
        pytest.skip("the README is not beside the tests (an installed copy of the tests)")
    source = readme_block("# test_board.py")
    assert len(source.strip().splitlines()) <= 12
    lab.makepyfile(test_board=source)
    return lab


def test_the_example_passes_on_each_of_two_targets(
        example: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    roots = boards(2)
    (example.path / "lab.txt").write_text("".join("local:%s\n" % root for root in roots))
    result = example.runpytest("-v", "--pelm-targets-file", "lab.txt")
    result.assert_outcomes(passed=4)
    result.stdout.fnmatch_lines(["*::test_the_board_runs_python_3[[]local:*board1[]] PASSED*"])
    assert all(os.path.exists(root / "opt" / "custom_raspi_cmd.py") for root in roots)


def test_the_example_passes_with_a_pool_of_two_workers_on_two_boards(
        example: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    roots = boards(2)
    (example.path / "lab.txt").write_text("".join("local:%s\n" % root for root in roots))
    example.runpytest_subprocess("-n", "2", "--pelm-pool", "--pelm-targets-file", "lab.txt").assert_outcomes(passed=2)


def test_the_example_targets_file_names_three_boards(tmp_path: Path) -> None:
    if not README.exists():
        pytest.skip("the README is not beside the tests")
    path = tmp_path / "lab.txt"
    path.write_text(readme_block("# lab.txt: the bench"))
    assert read_targets_file(str(path)) == ["board1", "board2", "ssh://pi@10.0.0.17:2222"]
