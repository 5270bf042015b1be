"""The contract of a Target, one table of cases run against the local target and an SSH target alike.

Files: lines that wait until the next run, truncation, deletion, uploads,
relative paths.  Runs: exit status, both outputs, arguments, environment,
working directory, signals, missing programs, live lines, timeouts, stops.
Errors: a working directory that is not there, commands that are not lists.
What only one kind of target does stays in that target's own tests.
"""

import os
import signal
import threading
import time
from pathlib import Path
from typing import Any, Callable, Dict, List, Tuple

import pytest

from machines import Machine
from varnik.targets.errors import RunStoppedError, TargetError, TargetTimeoutError

Operations = Callable[[Any, str, str], None]


def py(code: str) -> List[str]:
    return ["python", "-c", code]


@pytest.fixture
def path(tmp_path: Path) -> str:
    """A file below /opt that no other test uses (the SSH server's /opt is shared by the session)."""
    return "/opt/%s.txt" % tmp_path.name


# -- files ---------------------------------------------------------------------------------

def _lines(t: Any, p: str, other: str) -> None:
    t.create_file(p)
    for line in ("one", "é", ""):
        t.write_to_file(p, line)
    t.run(["true"])


def _appended_after_a_run(t: Any, p: str, other: str) -> None:
    t.write_to_file(p, "one")
    t.run(["true"])
    t.write_to_file(p, "two")
    t.run(["true"])


def _create_truncates(t: Any, p: str, other: str) -> None:
    t.write_to_file(p, "sent")
    t.run(["true"])
    t.write_to_file(p, "waiting")
    t.create_file(p)
    t.write_to_file(p, "new")
    t.delete_file(other)  # another file's operation sends the lines of this one


def _two_files(t: Any, p: str, other: str) -> None:
    for i in range(3):
        t.write_to_file(p, "a%d" % i)
        t.write_to_file(other, "b%d" % i)
    t.close()


def _close(t: Any, p: str, other: str) -> None:
    t.write_to_file(p, "last words")  # the SSH target is not connected yet: the lines are all it has
    t.close()


def _delete_drops_the_waiting_lines(t: Any, p: str, other: str) -> None:
    t.write_to_file(p, "sent")
    t.run(["true"])
    t.write_to_file(p, "never sent")
    t.delete_file(p)
    t.delete_file(p)  # missing now: no error
    t.run(["true"])


def _put_file(t: Any, p: str, other: str) -> None:
    t.create_file(p)
    t.write_to_file(p, "waiting line, replaced by the upload")
    t.put_file(other, p)  # here ``other`` is the file of this machine to upload
    t.run(["true"])


FILE_CASES: List[Tuple[str, Operations, Dict[str, bytes]]] = [
    ("lines are ended and on the target before the next run", _lines, {"p": "one\né\n\n".encode()}),
    ("lines written after a run follow those sent", _appended_after_a_run, {"p": b"one\ntwo\n"}),
    ("create_file truncates and drops the lines waiting", _create_truncates, {"p": b"new\n"}),
    ("writes to two files keep their order", _two_files, {"p": b"a0\na1\na2\n", "other": b"b0\nb1\nb2\n"}),
    ("close sends the lines still waiting", _close, {"p": b"last words\n"}),
    ("delete_file drops the lines waiting and tolerates a missing file", _delete_drops_the_waiting_lines, {}),
]


@pytest.mark.parametrize("operations, expected", [c[1:] for c in FILE_CASES], ids=[c[0] for c in FILE_CASES])
def test_file_operations(machine: Machine, path: str, operations: Operations, expected: Dict[str, bytes]) -> None:
    other = path + ".other"
    operations(machine.target, path, other)
    for name, where in (("p", path), ("other", other)):
        if name in expected:
            assert machine.read(where) == expected[name]
        else:
            assert not machine.exists(where)


@pytest.mark.parametrize("where", ["absolute", "relative"])
def test_put_file_copies_every_byte_and_replaces_what_was_there(machine: Machine, path: str, tmp_path: Path,
                                                                  where: str) -> None:
    payload = bytes(range(256)) * 512 + os.urandom(300 * 1024)
    local = tmp_path / "blob.bin"
    local.write_bytes(payload)
    remote = path if where == "absolute" else tmp_path.name + ".bin"  # relative: in the start directory
    _put_file(machine.target, remote, str(local))
    assert machine.read(remote) == payload


@pytest.mark.parametrize("source", ["missing", "FIFO", "directory"])
def test_put_file_of_what_is_no_regular_file_here_is_66_at_once(machine: Machine, path: str, tmp_path: Path,
                                                                  source: str) -> None:
    # A FIFO that nothing writes (what --put <(...) becomes once its writer is gone) must not block the open.
    local = tmp_path / source
    if source == "FIFO":
        os.mkfifo(str(local))
    elif source == "directory":
        local.mkdir()
    started = time.monotonic()
    with pytest.raises(TargetError) as failed:
        machine.target.put_file(str(local), path)
    assert time.monotonic() - started < 5
    assert failed.value.exit_status == 66 and "cannot read %s to upload it" % local in str(failed.value)
    assert not machine.exists(path)


def test_relative_paths_lie_in_the_directory_runs_start_in(machine: Machine, tmp_path: Path) -> None:
    name = tmp_path.name + ".py"
    machine.target.create_file(name)
    machine.target.write_to_file(name, "import os; print(os.getcwd())")
    result = machine.target.run(["python", name])
    assert (result["rc"], result["stdout"]) == (0, machine.start + "\n")


# -- runs ------------------------------------------------------------------------------------

AWKWARD = ["a b", "$HOME", "'single'", '"double"', "`id`", "$(id)", "x;y|z&", "*", "", "ünï", "line\nbreak",
           "-i", "\\", "=", "--"]
#: Variables with awkward values, and one that the program's environment has already, replaced.
ENV = dict({"V%d" % i: value for i, value in enumerate(AWKWARD)}, LANG="C.UTF-8")

#: (case, command, run's keywords, rc, stdout, stderr); a callable stdout is given the machine and
#: returns the output expected, a callable stderr is given the output and says whether it is right.
RUN_CASES: List[Tuple[str, List[str], Dict[str, Any], int, Any, Any]] = [
    ("exit status and both outputs",
     py("import sys; print('out é'); sys.stderr.write('err\\n'); sys.exit(3)"), {}, 3, "out é\n", "err\n"),
    ("exit statuses pass through", py("import sys; sys.exit(255)"), {}, 255, "", ""),
    ("undecodable output is replaced",
     py("import sys; sys.stdout.buffer.write(b'ok\\xff\\xfe'); sys.stderr.buffer.write(b'\\xc3')"), {},
     0, "ok\ufffd\ufffd", "\ufffd"),
    ("arguments reach the program verbatim",
     py("import sys; print(repr(sys.argv[1:]))") + AWKWARD, {}, 0, repr(AWKWARD) + "\n", ""),
    ("env values reach the program verbatim",
     py("import os, sys; print(repr([os.environ[k] for k in sys.argv[1:]]))") + list(ENV),
     {"env": ENV}, 0, repr(list(ENV.values())) + "\n", ""),
    ("no standard input", py("import sys; print(repr(sys.stdin.read()))"), {}, 0, "''\n", ""),
    ("the run starts in the start directory", py("import os; print(os.getcwd())"), {},
     0, lambda m: m.start + "\n", ""),
    ("cwd is a target path", py("import os; print(os.getcwd())"), {"cwd": "/opt"},
     0, lambda m: m.seen("/opt") + "\n", ""),
    ("cwd and env together", py("import os; print(os.getcwd(), os.environ['A'])"), {"cwd": "/opt", "env": {"A": "1"}},
     0, lambda m: m.seen("/opt") + " 1\n", ""),
    ("a signal gives 128 plus its number", py("import os; print('before', flush=True); os.kill(os.getpid(), 9)"), {},
     128 + signal.SIGKILL, "before\n", ""),
    ("a missing program gives 127, as in a shell", ["pelm-no-such-program"], {}, 127, "",
     lambda stderr: "pelm-no-such-program" in stderr and "not found" in stderr),
]


@pytest.mark.parametrize("command, options, rc, stdout, stderr", [c[1:] for c in RUN_CASES],
                         ids=[c[0] for c in RUN_CASES])
def test_runs(machine: Machine, command: List[str], options: Dict[str, Any], rc: int, stdout: Any,
              stderr: Any) -> None:
    result = machine.target.run(command, **options)
    assert result["rc"] == rc, result
    assert result["stdout"] == (stdout(machine) if callable(stdout) else stdout)
    assert stderr(result["stderr"]) if callable(stderr) else result["stderr"] == stderr


def test_lines_arrive_as_they_come_and_without_keep_output_only_there(machine: Machine) -> None:
    seen = {"stdout": 0, "stderr": 0}

    def count(stream: str, line: str) -> None:
        seen[stream] += 1

    result = machine.target.run(py("import sys\nfor i in range(3000): print(i); sys.stderr.write('e\\n')\n"
                                   "sys.exit(2)"), on_line=count, keep_output=False)
    assert result == {"rc": 2, "stdout": "", "stderr": ""}
    assert seen == {"stdout": 3000, "stderr": 3000}


def test_lines_are_split_at_line_ends_and_kept_whole_in_the_result(machine: Machine) -> None:
    lines: List[Tuple[str, str]] = []
    code = ("import sys, time\n"
            "sys.stderr.write('err one\\r\\nerr two\\n'); sys.stderr.flush()\n"
            "sys.stdout.buffer.write(b'split \\xc3'); sys.stdout.flush(); time.sleep(0.2)\n"
            "sys.stdout.buffer.write(b'\\xa9 char\\nno line end'); sys.stdout.flush()\n")
    result = machine.target.run(py(code), on_line=lambda stream, line: lines.append((stream, line)))
    assert [line for stream, line in lines if stream == "stdout"] == ["split é char", "no line end"]
    assert [line for stream, line in lines if stream == "stderr"] == ["err one", "err two"]
    assert (result["stdout"], result["stderr"]) == ("split é char\nno line end", "err one\r\nerr two\n")


PRINTS_THEN_SLEEPS = py("import sys, time\nprint('to stdout', flush=True)\nsys.stderr.write('to stderr\\n')\n"
                        "sys.stderr.flush()\ntime.sleep(60)\n")


def test_a_timeout_ends_the_run_on_time_with_the_output_so_far(machine: Machine) -> None:
    started = time.monotonic()
    with pytest.raises(TargetTimeoutError) as timed_out:
        machine.target.run(PRINTS_THEN_SLEEPS, timeout=1.5)
    assert time.monotonic() - started < 10
    assert timed_out.value.exit_status == 124
    assert (timed_out.value.stdout, timed_out.value.stderr) == ("to stdout\n", "to stderr\n")
    assert machine.target.run(["echo", "still usable"])["stdout"] == "still usable\n"


def test_stop_ends_the_run_with_the_output_so_far_and_later_runs_too(machine: Machine) -> None:
    both = threading.Event()
    stopper = threading.Thread(target=lambda: both.wait(20) and machine.target.stop())
    stopper.start()
    try:
        with pytest.raises(RunStoppedError) as stopped:
            machine.target.run(PRINTS_THEN_SLEEPS, on_line=lambda stream, line: stream == "stderr" and both.set())
    finally:
        stopper.join()
    assert stopped.value.exit_status == 130
    assert (stopped.value.stdout, stopped.value.stderr) == ("to stdout\n", "to stderr\n")


def test_an_exception_of_the_line_callback_stops_the_run_and_reaches_the_caller(machine: Machine) -> None:
    def on_line(stream: str, line: str) -> None:
        raise BrokenPipeError(32, "Broken pipe")

    started = time.monotonic()
    with pytest.raises(BrokenPipeError):
        machine.target.run(PRINTS_THEN_SLEEPS, on_line=on_line)
    assert time.monotonic() - started < 10
    assert machine.target.run(["echo", "still usable"])["stdout"] == "still usable\n"


# -- errors --------------------------------------------------------------------------------------

@pytest.mark.parametrize("cwd", ["/opt/missing-dir", "/opt/missing-dir/deeper"])
def test_a_working_directory_that_is_not_there_fails_before_the_run(machine: Machine, cwd: str) -> None:
    marker = "/opt/ran-%s" % os.getpid()
    with pytest.raises(TargetError, match="does not exist") as failed:
        machine.target.run(py("open(%r, 'w').close()" % machine.seen(marker)), cwd=cwd)
    assert failed.value.exit_status == 74
    assert not machine.exists(marker)


@pytest.mark.parametrize("command", ["python -c pass", [], b"python"])
def test_a_command_is_a_nonempty_list(machine: Machine, command: Any) -> None:
    with pytest.raises((ValueError, TypeError)):
        machine.target.run(command)

