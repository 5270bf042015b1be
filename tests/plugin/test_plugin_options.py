"""The plugin's command line: targets files, the options' errors, the report header."""

import io
from pathlib import Path
from typing import List, Optional, Sequence

import pytest

from varnik.targets_file import TargetsFileError, parse_targets, read_targets_file

pytest_plugins = ["pytester"]


# -- targets files -------------------------------------------------------------------


@pytest.mark.parametrize("text, targets", [
    ("board1\nboard2\n", ["board1", "board2"]),
    ("board1\nboard2", ["board1", "board2"]),
    ("# the bench\n\n  board1  \n\t\n#board2\nboard3 # has a camera\n", ["board1", "board3"]),
    ("board1\r\nssh://pi@10.0.0.7:2222\r\n", ["board1", "ssh://pi@10.0.0.7:2222"]),
    ("local:/srv/my boards/b1\t# a root with a space\n", ["local:/srv/my boards/b1"]),
    ("local:/srv/b#1\n", ["local:/srv/b#1"]),  # a "#" inside a word is no comment
    ("", []),
    ("# nothing but comments\n\n", []),
])
def test_a_targets_file_names_one_target_a_line(tmp_path: Path, text: str, targets: List[str]) -> None:
    path = tmp_path / "lab.txt"
    path.write_bytes(text.encode("utf-8"))
    assert read_targets_file(str(path)) == targets


def test_each_target_keeps_its_line_number_and_a_second_naming_is_refused() -> None:
    assert parse_targets(["# lab", "a", "", "b"]) == [(2, "a"), (4, "b")]
    with pytest.raises(TargetsFileError, match=r"^lab.txt:4: target 'a' is already named on line 2$"):
        parse_targets(["# lab", "a", "b", "a   # again"], "lab.txt")


@pytest.mark.parametrize("contents, status, message", [
    (None, 66, "cannot read targets file {path}: No such file or directory"),
    (b"board1\n\xff\xfe\n", 65, "targets file {path} is not UTF-8 text (byte 0xff at offset 7)"),
    (b"board1\nboard1\n", None, "{path}:2: target 'board1' is already named on line 1"),  # pelm run: 2
])
def test_a_targets_file_that_cannot_be_used_says_why_as_pelm_run_does(
        tmp_path: Path, contents: Optional[bytes], status: Optional[int], message: str) -> None:
    # pelm run reads its files through read_targets: test_fleet checks the same words on its standard error.
    path = tmp_path / "lab.bin"
    if contents is not None:
        path.write_bytes(contents)
    with pytest.raises(TargetsFileError) as failed:
        read_targets_file(str(path))
    assert (failed.value.exit_status, str(failed.value)) == (status, message.format(path=path))


def test_a_targets_file_that_is_not_utf8_stops_pytest_with_pelm_runs_words(inner: pytest.Pytester) -> None:
    (inner.path / "lab.txt").write_bytes(b"board1\n\xff\n")
    inner.makepyfile("def test_nothing():\n    raise AssertionError('ran')\n")
    result = inner.runpytest("--pelm-targets-file", "lab.txt")
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines(["*pelm: --pelm-targets-file: targets file *lab.txt is not UTF-8 text "
                                 "(byte 0xff at offset 7)"])


def test_a_dash_reads_standard_input_as_utf8_bytes(monkeypatch: pytest.MonkeyPatch) -> None:
    stdin = io.TextIOWrapper(io.BytesIO("caf\u00e9\n".encode("utf-8")), encoding="latin-1")
    monkeypatch.setattr("sys.stdin", stdin)
    assert read_targets_file("-") == ["caf\u00e9"]


def test_a_dash_reads_standard_input(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr("sys.stdin", io.StringIO("board1\n# x\nboard1\n"))
    with pytest.raises(TargetsFileError, match=r"^standard input:3: target 'board1' is already named on line 1$"):
        read_targets_file("-")


# -- errors of the options -----------------------------------------------------------------


@pytest.mark.parametrize("args, message", [
    (["--pelm-target", "board1", "--pelm-target", "board1"],
     "*pelm: target 'board1' is named twice (--pelm-target, --pelm-target)*"),
    (["--pelm-target", "board1", "--pelm-targets-file", "lab.txt"],
     "*pelm: target 'board1' is named twice (--pelm-target, lab.txt)*"),
    (["--pelm-targets-file", "missing.txt"], "*pelm: --pelm-targets-file: cannot read targets file *missing.txt*"),
    (["--pelm-targets-file", "empty.txt"], "*pelm: --pelm-targets-file: empty.txt names no target*"),
    (["--pelm-targets-file", "-"], "*cannot read standard input under pytest*"),
    (["--pelm-target", " "], "*--pelm-target needs a target*"),
    (["--pelm-pool", "--pelm-pool-timeout", "-1"], "*--pelm-pool-timeout must be 0 or more seconds*"),
    (["--pelm-pool", "--pelm-pool-timeout", "nan"], "*--pelm-pool-timeout must be 0 or more seconds*"),
])
def test_a_command_line_that_cannot_be_used_stops_pytest_before_any_test(
        inner: pytest.Pytester, args: Sequence[str], message: str) -> None:
    inner.makefile(".txt", lab="board2\nboard1\n", empty="# nothing yet\n")
    inner.makepyfile("def test_nothing():\n    raise AssertionError('ran')\n")
    result = inner.runpytest(*args)
    assert result.ret == pytest.ExitCode.USAGE_ERROR
    result.stderr.fnmatch_lines([message])
    assert "ran" not in result.stdout.str()


def test_the_header_names_the_targets_only_when_the_command_line_does(inner: pytest.Pytester) -> None:
    inner.makepyfile("def test_nothing():\n    pass\n")
    inner.makefile(".txt", lab="\n".join("board%d" % n for n in range(3, 10)))
    plain = inner.runpytest()
    assert "pelm:" not in plain.stdout.str()
    named = inner.runpytest("--pelm-target", "board1", "--pelm-target", "board2", "--pelm-targets-file", "lab.txt")
    named.stdout.fnmatch_lines(["pelm: 9 target(s), each test runs on each target: "
                                "board1, board2, board3, board4, board5 and 4 more"])
    pool = inner.runpytest("--pelm-pool")
    pool.stdout.fnmatch_lines(["pelm: 1 target(s), a pool: each worker takes a free target: local"])


def test_the_options_are_in_the_help_of_every_pytest_run(inner: pytest.Pytester) -> None:
    result = inner.runpytest("--help")
    result.stdout.fnmatch_lines(["*tests on targets through the pelm_host fixture*",
                                 "*--pelm-target=TARGET*", "*--pelm-targets-file=FILE*",
                                 "*--pelm-pool *", "*--pelm-pool-timeout=SECONDS*"])
