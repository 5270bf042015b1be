"""--put files that would land on one path, or on the script itself: refused before anything runs."""

import os
import subprocess
import sys
from pathlib import Path
from typing import Any, List

import pytest

pytestmark = pytest.mark.usefixtures("pelm_module")

PELM = [sys.executable, "-m", "varnik", "run"]

#: Says it ran and which helper it imported.
IMPORTS = "import helper\nprint('ran', helper.WHO)\n"


@pytest.fixture
def helpers(tmp_path: Path) -> Path:
    """Two different helper.py, in a/ and b/ below the test's directory."""
    for name in ("a", "b"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "helper.py").write_text("WHO = %r\n" % name)
    return tmp_path


def pelm(tmp_path: Path, args: List[str], job: str) -> "subprocess.CompletedProcess[str]":
    return subprocess.run(PELM + ["--root", str(tmp_path / "root")] + args + [job], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60, cwd=str(tmp_path))


@pytest.mark.parametrize("puts, cwd, clash", [
    (["a/helper.py", "b/helper.py"], None, "helper.py"),
    (["a/helper.py:m/helper.py", "b/helper.py:./m//helper.py"], None, "m/helper.py"),
    (["a/helper.py", "a/helper.py"], None, "helper.py"),
    (["a/helper.py:/work/helper.py", "b/helper.py:helper.py"], "/work", "/work/helper.py"),
    (["a/helper.py:x/../helper.py", "b/helper.py"], "w", "w/helper.py"),
], ids=["same name", "same directory, written two ways", "one file twice", "absolute and below --cwd",
        "relative --cwd"])
def test_two_uploads_to_one_path_are_refused(script: Any, helpers: Path, puts: List[str], cwd: Any,
                                             clash: str) -> None:
    """The last would silently win: the script would import a helper other than the one it was given."""
    args = [a for put in puts for a in ("--put", put)] + (["--cwd", cwd] if cwd else [])
    done = pelm(helpers, args, script(IMPORTS))
    assert done.returncode == 64, done.stderr
    assert done.stdout == ""
    assert "pelm: error: --put %s and --put %s both write %s on the target" % (puts[0], puts[1], clash) in (
        done.stderr), done.stderr
    assert not (helpers / "root").exists() or not any(os.scandir(str(helpers / "root")))


@pytest.mark.parametrize("put, cwd", [
    ("a/helper.py:/opt/custom_raspi_cmd.py", None),
    ("a/helper.py:custom_raspi_cmd.py", "/opt"),
    ("a/helper.py:../opt/./custom_raspi_cmd.py", "/tmp"),
], ids=["absolute", "below --cwd", "through .."])
def test_an_upload_onto_the_script_is_refused(script: Any, helpers: Path, put: str, cwd: Any) -> None:
    args = ["--put", put] + (["--cwd", cwd] if cwd else [])
    done = pelm(helpers, args, script(IMPORTS))
    assert done.returncode == 64, done.stderr
    assert done.stdout == ""
    assert "pelm: error: --put %s would write over the script (/opt/custom_raspi_cmd.py)" % put in done.stderr


@pytest.mark.parametrize("puts", [
    ["a/helper.py", "b/helper.py:b/helper.py"],
    ["a/helper.py:/srv/helper.py", "b/helper.py:lib/helper.py"],
], ids=["another directory", "absolute and relative"])
def test_uploads_to_different_paths_run(script: Any, helpers: Path, puts: List[str]) -> None:
    done = pelm(helpers, [a for put in puts for a in ("--put", put)], script(IMPORTS))
    assert done.returncode == 0, done.stderr
    assert done.stdout == "ran a\n"  # the first upload's directory comes first on the import path
