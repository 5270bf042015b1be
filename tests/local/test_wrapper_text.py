"""A script wrapper made from one str: the str is the script's text, cut into its lines."""

from pathlib import Path
from typing import Any, Iterable, List, Union

import pytest

from varnik.targets.local import LocalTarget
from varnik.wrapper import ScriptWrapper


class Text(str):
    """A str of a subclass, as a template engine may hand one."""


@pytest.mark.parametrize("given, lines", [
    ("print(1)", ["print(1)"]),
    ("import sys\nprint(sys.argv)\n", ["import sys", "print(sys.argv)"]),
    ("import sys\nprint(sys.argv)", ["import sys", "print(sys.argv)"]),
    ("", []),
    ("a\n\nb\n\n", ["a", "", "b", ""]),
    (Text("x = 1\ny = 2\n"), ["x = 1", "y = 2"]),
    (["print(1)", "print(2)"], ["print(1)", "print(2)"]),  # lines stay lines
    (("print(%d)" % n for n in range(2)), ["print(0)", "print(1)"]),
    ([], []),
])
def test_one_str_is_the_scripts_text_and_other_iterables_are_its_lines(
        given: Union[str, Iterable[str]], lines: List[str]) -> None:
    wrapper = ScriptWrapper(given)
    assert wrapper.script() == lines
    assert all(type(line) is str for line in wrapper.script())


def test_a_str_gives_the_same_lines_as_from_text() -> None:
    text = "import os\r\nprint(os.sep)\n\n"
    assert ScriptWrapper(text).script() == ScriptWrapper.from_text(text).script() == [
        "import os\r", "print(os.sep)", ""]


def test_a_script_given_as_text_runs_as_that_script(pelm_module: Any, tmp_path: Path) -> None:
    text = "import sys\nprint('out', sys.argv[1:])\nprint('err', file=sys.stderr)\nsys.exit(3)\n"
    with pelm_module.Pelm(LocalTarget(root=str(tmp_path))) as host:
        [result] = host.run_wrapper_method({"wrapper": ScriptWrapper(text), "method": "script", "params": {}})
    assert result == {"rc": 3, "stdout": ["out []"], "stderr": ["err"]}
    assert (tmp_path / "opt" / "custom_raspi_cmd.py").read_text() == text
