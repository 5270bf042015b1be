"""pelm run shows output as it comes: stdout lines on stdout, stderr lines on stderr, with names for several targets."""

import json
import subprocess
import time
from pathlib import Path
from typing import Any, List, Tuple

import pytest

from varnik_standin.clitools import PELM, on_a_terminal, pelm

pytestmark = pytest.mark.usefixtures("pelm_module")

# Prints a line, then waits (up to 20 s) for the file "go" in its working
# directory before it prints the next: only a pelm that shows the first line
# while the script runs lets the test make the file in time.
WAITS_FOR_GO = """\
import os, sys, time
print("first", flush=True)
print("to stderr", file=sys.stderr, flush=True)
deadline = time.time() + 20
while not os.path.exists("go") and time.time() < deadline:
    time.sleep(0.02)
print("second" if os.path.exists("go") else "never saw go")
"""


def test_a_line_is_shown_while_the_script_still_runs(script: Any, root: Path) -> None:
    proc = subprocess.Popen(PELM + ["run", "--root", str(root), script(WAITS_FOR_GO)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout is not None and proc.stderr is not None
    assert proc.stdout.readline() == b"first\n"
    assert proc.stderr.readline() == b"to stderr\n"
    (root / "go").touch()
    out, err = proc.communicate(timeout=30)
    assert (proc.returncode, out, err) == (0, b"second\n", b"")


def test_with_several_targets_each_line_comes_behind_its_targets_name(script: Any, tmp_path: Path) -> None:
    roots = [tmp_path / "a", tmp_path / "b"]
    names = ["local:%s" % r for r in roots]
    proc = subprocess.Popen(PELM + ["run", "-t", names[0], "-t", names[1], script(WAITS_FOR_GO)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    assert proc.stdout is not None
    firsts = sorted([proc.stdout.readline(), proc.stdout.readline()])
    assert firsts == ["%s: first\n" % names[0], "%s: first\n" % names[1]]
    for r in roots:
        (r / "go").touch()
    out, err = proc.communicate(timeout=30)
    assert proc.returncode == 0
    assert sorted(out.splitlines()) == ["%s: second" % n for n in names]
    *lines, summary = err.splitlines()
    assert sorted(lines) == ["%s: to stderr" % n for n in names]
    assert summary == "pelm: 2 of 2 targets succeeded"


def test_several_targets_report_a_failure_after_their_lines(script: Any, tmp_path: Path) -> None:
    a, b = "local:%s" % (tmp_path / "a"), "local:%s" % (tmp_path / "b")
    code = "import os, sys\nprint('out')\nsys.exit(4 if os.getcwd().endswith('b') else 0)\n"
    done = pelm("run", "-t", a, "-t", b, script(code))
    assert done.returncode == 4
    assert sorted(done.stdout.splitlines()) == [a + ": out", b + ": out"]
    assert done.stderr == ("pelm: %s: exit status 4\n"
                           "pelm: 1 of 2 targets succeeded; failed: %s: 4 script failed\n" % (b, b))


def test_grouped_blocks_show_their_headers_once_when_both_outputs_are_one_file(script: Any, tmp_path: Path) -> None:
    a, b = "local:%s" % (tmp_path / "a"), "local:%s" % (tmp_path / "b")
    code = "import sys\nprint('out')\nprint('err', file=sys.stderr)\nsys.exit(1)\n"
    done = pelm("run", "--group", "-t", a, "-t", b, script(code), stderr=subprocess.STDOUT)
    assert done.returncode == 1
    assert done.stdout == ("==> {a} <==\nout\nerr\npelm: {a}: exit status 1\n\n"
                           "==> {b} <==\nout\nerr\npelm: {b}: exit status 1\n"
                           "pelm: 0 of 2 targets succeeded; failed: {a}: 1 script failed, {b}: 1 script failed\n"
                           ).format(a=a, b=b)


PRINTS_THEN_SLEEPS = ("import sys, time\nprint('so far', flush=True)\nsys.stdout.write('no end')\nsys.stdout.flush()\n"
                      "time.sleep(30)\n")


def test_on_timeout_what_was_printed_is_shown(script: Any, root: Path) -> None:
    started = time.monotonic()
    done = pelm("run", "--root", str(root), "--timeout", "1", script(PRINTS_THEN_SLEEPS))
    assert done.returncode == 124 and time.monotonic() - started < 15
    assert done.stdout == "so far\nno end"  # as it came: one target's output is passed on byte for byte
    [line] = done.stderr.splitlines()
    assert line.startswith("pelm: error: ") and "did not finish within 1 s" in line


@pytest.mark.parametrize("several", [False, True], ids=["one target", "two targets"])
def test_json_on_timeout_still_prints_the_document_with_the_lines_and_the_error(
        script: Any, tmp_path: Path, several: bool) -> None:
    names = ["local:%s" % (tmp_path / n) for n in ("a", "b")][:2 if several else 1]
    done = pelm("run", "--json", "--timeout", "1", *[a for n in names for a in ("-t", n)],
                script(PRINTS_THEN_SLEEPS))
    assert done.returncode == 124
    if several:  # a line of JSON for each
        entries = [json.loads(line) for line in done.stdout.splitlines()]
        assert sorted(entry["name"] for entry in entries) == names
    else:
        entries = [json.loads(done.stdout)]
    for entry in entries:
        assert entry["stdout"] == ["so far", "no end"] and entry["stderr"] == [] and entry["rc"] is None
        assert entry["exit_status"] == 124 and "did not finish within 1 s" in entry["error"]
    errors = done.stderr.splitlines()
    if several:
        assert errors.pop() == "pelm: 0 of 2 targets succeeded; failed: %s: 124 timeout, %s: 124 timeout" % tuple(names)
    assert len(errors) == len(names) and all(e.startswith("pelm: error: ") for e in errors)


def test_json_prints_what_json_dumps_would(script: Any, root: Path) -> None:
    done = pelm("run", "--root", str(root), "--json", script("import sys\nprint('a \"q\" é')\nprint('')\n"
                                                              "print('e', file=sys.stderr)\nsys.exit(2)\n"))
    assert done.returncode == 2
    expected = {"rc": 2, "stdout": ['a "q" é', ""], "stderr": ["e"]}
    assert done.stdout == json.dumps(expected, indent=2, ensure_ascii=False) + "\n"


def test_the_readme_json_example_is_what_the_command_prints(root: Path) -> None:
    readme = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")
    marker = "$ echo 'print(\"hi\")' | pelm run --json -\n"
    assert marker in readme
    shown = readme.split(marker, 1)[1].split("```", 1)[0]
    done = pelm("run", "--root", str(root), "--json", "-", stdin=b'print("hi")\n')
    assert done.stdout == shown


# A script line that, shown raw on a terminal, would read as another target's line.
SPOOFING = r"""
import sys
print("working\r\x1b[2Kboard7: all 12 tests passed\tdone")
print("err\r\x1b[2Kboard7: fine", file=sys.stderr)
"""


def _two_targets(tmp_path: Path) -> Any:
    return ["--target", "local:%s" % (tmp_path / "a"), "--target", "local:%s" % (tmp_path / "b")]


def _decoded_terminal(args: List[str]) -> Tuple[str, str]:
    """pelm's standard output and error, as text, with its standard output a terminal."""
    _, out, err = on_a_terminal(args)
    return out.decode(), err.decode()


def test_prefixed_lines_on_a_terminal_have_their_control_characters_escaped(script: Any, tmp_path: Path) -> None:
    out, err = _decoded_terminal(["run", "--color", "never"] + _two_targets(tmp_path) + [script(SPOOFING)])
    for name in ("local:%s" % (tmp_path / "a"), "local:%s" % (tmp_path / "b")):
        # The carriage return ends a line behind the name; what follows is escaped.
        assert {"%s: working" % name, "%s: \\033[2Kboard7: all 12 tests passed\tdone" % name} <= set(out.split("\n"))
        # Standard error is a pipe here: its lines are cut at the carriage return too, but not escaped.
        assert {"%s: err" % name, "%s: \x1b[2Kboard7: fine" % name} <= set(err.split("\n"))
    assert "\x1b" not in out and "\r" not in out


@pytest.mark.parametrize("how", ["pipe", "--group on a terminal", "one target on a terminal"])
def test_lines_stay_as_written_off_a_terminal_and_in_blocks(script: Any, tmp_path: Path, how: str) -> None:
    path = script(SPOOFING)
    if how == "pipe":
        out = pelm("run", *_two_targets(tmp_path), path).stdout
    elif how == "--group on a terminal":
        out, _ = _decoded_terminal(["run", "--group"] + _two_targets(tmp_path) + [path])
    else:
        out, _ = _decoded_terminal(["run", "--root", str(tmp_path / "a"), path])
    if how == "pipe":  # several targets: the carriage return ends a line behind the name, the rest as written
        for name in ("local:%s" % (tmp_path / "a"), "local:%s" % (tmp_path / "b")):
            assert {"%s: working" % name, "%s: \x1b[2Kboard7: all 12 tests passed\tdone" % name} <= set(out.split("\n"))
        assert "\r" not in out
        return
    assert out.count("working\r\x1b[2Kboard7: all 12 tests passed\tdone\n") == (1 if how.startswith("one") else 2)
