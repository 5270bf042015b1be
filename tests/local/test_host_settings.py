"""The Linux host's run settings, its hold of the target's lock, and live lines from Python."""

import importlib
import os
import sys
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import pytest

from varnik.host.linux.linux import Linux, RunSettings
from varnik.targets.base import RunResult
from varnik.targets.errors import TargetBusyError, TargetError
from varnik.targets.local import LocalTarget
from varnik.wrapper import ScriptWrapper
from varnik_standin.local_fixtures import busy

PY = sys.executable
SCRIPT = "/opt/custom_raspi_cmd.py"
SHOW = ["import os, sys", "print(sys.argv[1:])", "print(os.environ.get('K'))", "print(os.getcwd())",
        "print(open('data.txt').read().strip() if os.path.exists('data.txt') else '-')"]


def write_and_run(host: Linux, lines: List[str], path: str = SCRIPT) -> Dict[str, Any]:
    """What the Pelm host's script runner does, through the host's operations."""
    host.delete_file(path)
    host.create_file(path)
    for line in lines:
        host.write_to_file(path, line)
    return host.run({"command": ["python", path], "checkrc": 0})


def test_a_script_gets_its_arguments_environment_working_directory_and_files(root: Path, tmp_path: Path) -> None:
    (root / "work").mkdir()
    data = tmp_path / "data.txt"
    data.write_text("uploaded\n")
    with Linux(LocalTarget(root=str(root)), script_args=["a", "b c"], env={"K": "V"}, cwd="/work",
               uploads=[(str(data), None)]) as host:
        info = write_and_run(host, SHOW)
    assert info["stdout"].splitlines() == ["['a', 'b c']", "V", str(root / "work"), "uploaded"]
    assert (root / "work" / "data.txt").read_text() == "uploaded\n"


@pytest.mark.parametrize("cwd, upload, lands", [
    (None, None, "data.txt"),
    (None, "sub/d.txt", "sub/d.txt"),
    ("/work", "d.txt", "work/d.txt"),
    ("/work", "/elsewhere/d.txt", "elsewhere/d.txt"),
])
def test_where_uploads_go(root: Path, tmp_path: Path, cwd: Optional[str], upload: Optional[str], lands: str) -> None:
    (root / "work").mkdir()
    data = tmp_path / "data.txt"
    data.write_text("x")
    with Linux(LocalTarget(root=str(root)), cwd=cwd, uploads=[(str(data), upload)]) as host:
        write_and_run(host, ["pass"])
    assert (root / lands).read_text() == "x"


def test_arguments_and_uploads_go_only_with_the_hosts_own_scripts(root: Path, tmp_path: Path) -> None:
    data = tmp_path / "data.txt"
    data.write_text("x")
    with Linux(LocalTarget(root=str(root)), script_args=["extra"], env={"K": "V"},
               uploads=[(str(data), None)]) as host:
        info = host.run({"command": [PY, "-c", "import os, sys; print(sys.argv[1:], os.environ['K'])"]})
    assert info["stdout"] == "[] V\n"  # the environment goes with every run
    assert not (root / "data.txt").exists()


@pytest.mark.parametrize("source, why", [
    ("missing", "No such file or directory"),
    ("FIFO", "not a regular file"),  # that nothing writes: opening it must not block
    ("directory", "not a regular file"),
])
def test_an_upload_that_cannot_be_read_is_the_error_of_pelm_run_put(root: Path, tmp_path: Path, source: str,
                                                                     why: str) -> None:
    local = tmp_path / source
    if source == "FIFO":
        os.mkfifo(str(local))
    elif source == "directory":
        local.mkdir()
    data = tmp_path / "data.txt"
    data.write_text("x")
    with Linux(LocalTarget(root=str(root)), uploads=[(str(data), None), (str(local), None)]) as host:
        with pytest.raises(TargetError) as failed:
            write_and_run(host, ["pass"])
    assert (failed.value.exit_status, str(failed.value)) == (66, "cannot read %s to upload it: %s" % (local, why))
    assert not (root / "data.txt").exists()  # every upload is checked before the first goes


@pytest.mark.parametrize("settings, error", [
    ({"env": {"1X": "v"}}, ValueError),
    ({"env": {"A-B": "v"}}, ValueError),
    ({"env": {"X": "a\0b"}}, ValueError),
    ({"env": {"X": 5}}, TypeError),
    ({"script_args": "a b"}, TypeError),
    ({"script_args": [1]}, TypeError),
    ({"cwd": ""}, ValueError),
    ({"uploads": [("only-one",)]}, TypeError),
    ({"on_line": "print"}, TypeError),
    ({"lock_timeout": -1}, ValueError),
])
def test_settings_that_cannot_be_used_are_refused(target: LocalTarget, settings: Dict[str, Any],
                                                  error: type) -> None:
    with pytest.raises(error):
        Linux(target, **settings)


def test_upload_paths_follow_the_working_directory() -> None:
    assert RunSettings(cwd="/w").upload_path("/here/f.bin", None) == "/w/f.bin"
    assert RunSettings().upload_path("dir/f.bin", None) == "f.bin"


# -- the lock ----------------------------------------------------------------------

def test_a_write_and_run_sequence_holds_the_lock_from_its_first_file_operation_to_the_end_of_its_run(
        root: Path) -> None:
    states = []
    with Linux(LocalTarget(root=str(root))) as host:
        states.append(busy(root))
        host.delete_file(SCRIPT)
        states.append(busy(root))
        host.create_file(SCRIPT)
        host.write_to_file(SCRIPT, "print('hi')")
        states.append(busy(root))
        assert host.run({"command": ["python", SCRIPT]})["stdout"] == "hi\n"
        states.append(busy(root))
        host.write_to_file("/other", "x")  # a sequence begun and never run ends with close
        states.append(busy(root))
    states.append(busy(root))
    assert states == [False, True, True, False, True, False]


def test_a_failed_file_operation_releases_the_lock(root: Path) -> None:
    with Linux(LocalTarget(root=str(root))) as host:
        with pytest.raises(TargetError):
            host.create_file("/../outside")
        assert not busy(root)


def test_a_held_lock_keeps_the_target_across_runs(root: Path) -> None:
    with Linux(LocalTarget(root=str(root))) as host:
        with host.lock():
            assert write_and_run(host, ["print(1)"])["stdout"] == "1\n"
            assert busy(root)
            assert write_and_run(host, ["print(2)"])["stdout"] == "2\n"
        assert not busy(root)


def test_a_busy_target_fails_the_run_after_the_hosts_lock_timeout(root: Path) -> None:
    with LocalTarget(root=str(root)).lock():
        with Linux(LocalTarget(root=str(root)), lock_timeout=0) as host:
            with pytest.raises(TargetBusyError, match="busy"):
                write_and_run(host, ["print(1)"])
        assert not (root / "opt").exists()


# -- live lines ----------------------------------------------------------------------

def test_the_hosts_callback_gets_each_line_and_its_result_stays_whole(root: Path) -> None:
    seen: List[Tuple[str, str]] = []
    with Linux(LocalTarget(root=str(root)), on_line=lambda stream, line: seen.append((stream, line))) as host:
        info = write_and_run(host, ["import sys", "print('o1')", "print('e1', file=sys.stderr)", "print('o2')"])
    assert info == {"rc": 0, "stdout": "o1\no2\n", "stderr": "e1\n"}
    assert [x for x in seen if x[0] == "stdout"] == [("stdout", "o1"), ("stdout", "o2")]
    assert [x for x in seen if x[0] == "stderr"] == [("stderr", "e1")]


def test_without_keeping_output_only_the_callback_sees_it(root: Path) -> None:
    seen: List[str] = []
    with Linux(LocalTarget(root=str(root)), on_line=lambda stream, line: seen.append(line),
               keep_output=False) as host:
        info = write_and_run(host, ["print('x' * 10)"])
    assert (info["stdout"], info["stderr"], seen) == ("", "", ["x" * 10])


def test_lines_arrive_while_the_script_still_runs(root: Path) -> None:
    # The script waits for a file that the callback makes when the first line comes:
    # with lines delivered only at the end, the run would time out.
    seen: List[str] = []

    def on_line(stream: str, line: str) -> None:
        seen.append(line)
        (root / "go").touch()

    lines = ["import os, time", "print('first', flush=True)", "deadline = time.time() + 20",
             "while not os.path.exists('go') and time.time() < deadline: time.sleep(0.02)",
             "print('second' if os.path.exists('go') else 'never saw go')"]
    with Linux(LocalTarget(root=str(root), timeout=30), on_line=on_line) as host:
        write_and_run(host, lines)
    assert seen == ["first", "second"]


class OldTarget(LocalTarget):
    """A target whose run predates live output."""

    def run(self, command: List[str], timeout: Optional[float] = None) -> RunResult:  # type: ignore[override]
        return super().run(command, timeout)


def test_a_target_without_live_output_hands_its_lines_at_the_end(root: Path) -> None:
    seen: List[str] = []
    with Linux(OldTarget(root=str(root)), on_line=lambda stream, line: seen.append(stream + ":" + line),
               keep_output=False) as host:
        info = write_and_run(host, ["import sys", "print('a')", "print('b', file=sys.stderr)"])
    assert (info["stdout"], seen) == ("", ["stdout:a", "stderr:b"])
    with Linux(OldTarget(root=str(root)), env={"K": "V"}) as host:
        with pytest.raises(TargetError, match="cannot set the environment"):
            write_and_run(host, ["pass"])


# -- the Pelm host -----------------------------------------------------------------

@pytest.mark.usefixtures("pelm_module")
def test_the_pelm_host_runs_its_script_with_the_settings(root: Path) -> None:
    pelm = importlib.import_module("varnik.host.service.pelm")
    seen: List[str] = []
    with pelm.Pelm(LocalTarget(root=str(root)), script_args=["x"], env={"K": "from env"},
                   on_line=lambda stream, line: seen.append(line)) as host:
        [info] = host.run_wrapper_method({"wrapper": ScriptWrapper(SHOW), "method": "script", "params": {}})
    assert info["rc"] == 0 and info["stdout"][:2] == ["['x']", "from env"]
    assert seen == info["stdout"]


@pytest.mark.parametrize("cwd, message", [("/missing", "does not exist"), ("/file", "is not a directory")])
def test_a_working_directory_that_cannot_be_used(root: Path, cwd: str, message: str) -> None:
    (root / "file").write_text("")
    with Linux(LocalTarget(root=str(root)), cwd=cwd) as host:
        with pytest.raises(TargetError, match=message):
            write_and_run(host, ["pass"])
