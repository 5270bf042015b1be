"""The local target: paths below its root, buffered writing, runs, and open_target."""

import os
import subprocess
import sys
import time
import types
from pathlib import Path
from typing import Any, Dict, List

import pytest

from varnik.targets import open_target
from varnik.targets.errors import NoPythonError, PathEscapeError, TargetTimeoutError
from varnik.targets.local import LocalTarget, default_root, python_script_index
from varnik.targets.options import SSHOptions

PY = sys.executable


def py(code: str) -> List[str]:
    return [PY, "-c", code]


# -- paths -------------------------------------------------------------------

@pytest.mark.parametrize("path, below", [
    ("/opt/custom_raspi_cmd.py", "opt/custom_raspi_cmd.py"),
    ("opt/custom_raspi_cmd.py", "opt/custom_raspi_cmd.py"),
    ("//opt///x.py", "opt/x.py"),
    ("/opt/./sub/../x.py", "opt/x.py"),
    ("/", ""),
])
def test_target_paths_lie_below_the_root(target: LocalTarget, root: Path, path: str, below: str) -> None:
    assert Path(target.host_path(path)) == Path(os.path.realpath(str(root)), below)


def _escape_paths(root: Path, outside: Path) -> List[str]:
    (root / "dirlink").symlink_to(outside, target_is_directory=True)
    (root / "filelink").symlink_to(outside / "victim")
    return ["/../outside/victim", "/opt/../../outside/victim", "/dirlink/victim", "/filelink"]


@pytest.mark.parametrize("operation", [
    lambda t, p: t.delete_file(p),
    lambda t, p: t.create_file(p),
    lambda t, p: (t.write_to_file(p, "x"), t.close()),
], ids=["delete_file", "create_file", "write_to_file"])
def test_paths_leading_outside_the_root_are_refused(target: LocalTarget, root: Path, outside: Path,
                                                    operation: Any) -> None:
    for path in _escape_paths(root, outside):
        with pytest.raises(PathEscapeError, match="outside"):
            operation(target, path)
    assert (outside / "victim").read_text() == "keep\n"
    assert sorted(p.name for p in outside.iterdir()) == ["victim"]


def test_a_link_that_changes_while_lines_are_buffered_is_refused_at_the_flush(
        target: LocalTarget, root: Path, outside: Path) -> None:
    (root / "opt").mkdir()
    target.write_to_file("/opt/s.py", "x")
    (root / "opt").rmdir()
    (root / "opt").symlink_to(outside, target_is_directory=True)
    with pytest.raises(PathEscapeError):
        target.run(py("pass"))
    assert not (outside / "s.py").exists()


# -- files -------------------------------------------------------------------

def test_delete_file_tolerates_a_missing_file_and_removes_links_not_their_files(
        target: LocalTarget, root: Path) -> None:
    target.delete_file("/opt/never-there.py")
    (root / "real").write_text("data")
    (root / "link").symlink_to(root / "real")
    target.delete_file("/link")
    assert not os.path.lexists(str(root / "link")) and (root / "real").read_text() == "data"
    target.delete_file("/real")
    assert not (root / "real").exists()


def test_many_lines_are_written_in_few_large_writes(target: LocalTarget, root: Path,
                                                    monkeypatch: pytest.MonkeyPatch) -> None:
    opened: List[str] = []
    real_open = os.open

    def counting_open(file: Any, flags: int, *args: Any, **kwargs: Any) -> Any:
        if flags & (os.O_WRONLY | os.O_RDWR):
            opened.append(str(file))
        return real_open(file, flags, *args, **kwargs)

    monkeypatch.setattr(os, "open", counting_open)
    line = "x = %d  # " % 0 + "-" * 60
    target.create_file("/opt/s.py")
    for _ in range(10000):
        target.write_to_file("/opt/s.py", line)
    target.close()
    monkeypatch.undo()
    size = 10000 * (len(line) + 1)
    assert (root / "opt" / "s.py").stat().st_size == size
    assert 0 < len(opened) <= 2 + size // LocalTarget.FLUSH_SIZE


@pytest.mark.parametrize("line, error", [(5, TypeError), (b"print()", TypeError), ("\udcff", UnicodeEncodeError)])
def test_a_line_that_cannot_be_written_fails_its_own_call(target: LocalTarget, root: Path,
                                                          line: Any, error: type) -> None:
    target.create_file("/s.py")
    target.write_to_file("/s.py", "first")
    with pytest.raises(error):
        target.write_to_file("/s.py", line)
    target.close()
    assert (root / "s.py").read_text() == "first\n"


# -- runs --------------------------------------------------------------------

@pytest.mark.parametrize("how", ["argument", "environment"])
def test_python_is_the_configured_interpreter(root: Path, tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                              how: str) -> None:
    fake = tmp_path / "fake-python"
    fake.write_text("#!/bin/sh\necho \"fake $*\"\n")
    fake.chmod(0o755)
    if how == "environment":
        monkeypatch.setenv("PELM_PYTHON", str(fake))
    target = LocalTarget(root=str(root), python=str(fake) if how == "argument" else None)
    assert target.run(["python", "-V"])["stdout"] == "fake -V\n"
    assert LocalTarget(root=str(root), python=None).python == (str(fake) if how == "environment" else PY)


def test_no_python_raises_with_the_interpreter_named(root: Path) -> None:
    target = LocalTarget(root=str(root), python="/nonexistent/python9")
    with pytest.raises(NoPythonError, match="/nonexistent/python9") as info:
        target.run(["python", "/opt/s.py"])
    assert info.value.exit_status == 127


def test_a_run_past_its_timeout_is_killed_with_what_it_started(target: LocalTarget, tmp_path: Path) -> None:
    marker = tmp_path / "child-survived"
    child = "import time; time.sleep(3); open(%r, 'w')" % str(marker)
    code = "import subprocess, sys, time; subprocess.Popen([sys.executable, '-c', %r]); time.sleep(30)" % child
    started = time.monotonic()
    with pytest.raises(TargetTimeoutError) as info:
        target.run(py(code), timeout=1)
    assert time.monotonic() - started < 10
    assert info.value.exit_status == 124
    time.sleep(3.5)
    assert not marker.exists()


def test_the_target_timeout_applies_when_run_has_none(root: Path) -> None:
    with pytest.raises(TargetTimeoutError):
        LocalTarget(root=str(root), timeout=0.5).run(py("import time; time.sleep(30)"))


# -- which arguments are target paths -----------------------------------------

@pytest.mark.parametrize("command, mapped", [
    (["python", "/opt/s.py", "/dev/null", "-c"], [1]),
    (["python", "-u", "-X", "dev", "-W", "ignore", "/opt/s.py"], [6]),
    (["python", "-Wignore", "-Xdev", "-uB", "/opt/s.py"], [4]),
    (["python", "--", "/opt/s.py"], [2]),
    (["python", "-c", "print('/opt/s.py')", "/opt/s.py"], []),
    (["python", "-uc", "pass", "/opt/s.py"], []),
    (["python", "-m", "json.tool", "/opt/s.py"], []),
    (["python", "-", "/opt/s.py"], []),
    (["python", "relative/s.py"], []),  # the working directory is the root already
    (["cat", "/opt/known.txt", "/etc/hostname"], [1]),
    (["/opt/known.txt"], [0]),
])
def test_only_the_files_a_run_is_about_are_mapped(target: LocalTarget, command: List[str],
                                                  mapped: List[int]) -> None:
    target.create_file("/opt/known.txt")
    argv = target.host_command(command)
    expected = list(command)
    if command[0] == "python":
        expected[0] = PY
    for i in mapped:
        expected[i] = target.host_path(command[i])
    assert argv == expected


@pytest.mark.parametrize("argv, index", [
    (["py"], None), (["py", "-"], None), (["py", "--"], None), (["py", "-X"], None),
    (["py", "--check-hash-based-pycs", "always", "s.py"], 3), (["py", "-E", "-s", "s.py", "-c"], 3),
])
def test_python_script_index(argv: List[str], index: Any) -> None:
    assert python_script_index(argv) == index


# -- open_target and the default root ------------------------------------------

def test_open_target_local(tmp_path: Path) -> None:
    default = open_target(None)
    assert isinstance(default, LocalTarget) and default.root == os.path.realpath(os.environ["PELM_ROOT"])
    given = open_target("local", root=str(tmp_path / "r1"), timeout=5, identity="ignored-key")
    assert (given.root, given.timeout, given.name) == (os.path.realpath(str(tmp_path / "r1")), 5, "local")
    named = open_target("local:" + str(tmp_path / "r2"), root=str(tmp_path / "r1"))
    assert named.root == os.path.realpath(str(tmp_path / "r2")) and named.name == "local:" + str(tmp_path / "r2")
    assert (tmp_path / "r2").is_dir()


@pytest.mark.paramiko_transport
@pytest.mark.parametrize("text", ["ssh://pi@board:2222", "board", "pi@board"])
def test_other_targets_go_to_the_ssh_target(monkeypatch: pytest.MonkeyPatch, text: str) -> None:
    calls: List[Any] = []

    class FakeSSHTarget:
        @classmethod
        def from_options(cls, text: str, options: SSHOptions) -> str:
            calls.append((text, options))
            return "ssh target"

    monkeypatch.setitem(sys.modules, "varnik.targets.ssh", types.SimpleNamespace(SSHTarget=FakeSSHTarget))
    assert open_target(text, root="/r", python="py", timeout=3, accept_new_host_key=True,
                       known_hosts="/k") == "ssh target"
    assert calls == [(text, SSHOptions(timeout=3, accept_new_host_key=True, known_hosts="/k"))]


@pytest.mark.parametrize("text, options, error", [
    ("local:", {}, ValueError),
    ("", {}, ValueError),
    (5, {}, TypeError),
])
def test_open_target_refuses(text: Any, options: Dict[str, Any], error: type) -> None:
    with pytest.raises(error):
        open_target(text, **options)


@pytest.mark.skipif(os.name == "nt", reason="POSIX state directories")
@pytest.mark.parametrize("env, expected", [
    ({"PELM_ROOT": "/r"}, "/r"),
    ({"XDG_STATE_HOME": "/state"}, "/state/pelm/root"),
    ({"XDG_STATE_HOME": "relative"}, "~/.local/state/pelm/root"),
    ({}, "~/.local/state/pelm/root"),
])
def test_default_root(monkeypatch: pytest.MonkeyPatch, env: Dict[str, str], expected: str) -> None:
    for name in ("PELM_ROOT", "XDG_STATE_HOME"):
        monkeypatch.delenv(name, raising=False)
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    assert default_root() == os.path.expanduser(expected)


@pytest.mark.skipif(os.name != "posix", reason="needs resource limits")
@pytest.mark.parametrize("program", ["python", "true"])
def test_a_machine_out_of_open_files_is_an_error_not_a_missing_program(tmp_path: Path, program: str) -> None:
    # Out of file descriptors, starting any program fails with EMFILE: that
    # is neither "no python" (127) nor "cannot execute" (126).
    child = ("import os, resource, sys\n"
             "from varnik.targets.errors import TargetError\n"
             "from varnik.targets.local import LocalTarget\n"
             "target = LocalTarget(sys.argv[1])\n"
             "resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))\n"
             "held = []\n"
             "try:\n"
             "    while True:\n"
             "        held.append(os.open(os.devnull, os.O_RDONLY))\n"
             "except OSError:\n"
             "    pass\n"
             "try:\n"
             "    print('ran', target.run([sys.argv[2]]))\n"
             "except TargetError as exc:\n"
             "    print(type(exc).__name__, int(exc.exit_status), exc)\n")
    done = subprocess.run([sys.executable, "-c", child, str(tmp_path), program], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("TargetError 74 cannot start %s on the local target: Too many open files" % program)
