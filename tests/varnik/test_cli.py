"""The pelm command, end to end in a subprocess on local targets."""

import contextlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Iterator, List, Optional

import pytest

import varnik

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
BOTH_AND_EXIT_3 = """\
import sys
print("out 1")
print("err 1", file=sys.stderr)
print("out 2 é")
sys.exit(3)
"""


@contextlib.contextmanager
def refused_port() -> Iterator[int]:
    """A local TCP port that refuses connections while the block runs.

    The port stays bound (not listening), so no server of a test running
    beside this one can take it meanwhile, as it could a port let go.
    """
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        yield s.getsockname()[1]


def pelm(*args: str, stdin: Optional[bytes] = None, env: Optional[dict] = None,
         timeout: float = 120) -> "subprocess.CompletedProcess[str]":
    """Run ``python -m varnik`` with ``args``; outputs decoded as UTF-8."""
    proc = subprocess.run([sys.executable, "-m", "varnik"] + list(args), input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                          env=dict(os.environ, **(env or {})))
    return subprocess.CompletedProcess(proc.args, proc.returncode, proc.stdout.decode("utf-8"),
                                       proc.stderr.decode("utf-8"))


# -- runs ----------------------------------------------------------------------

@pytest.mark.usefixtures("pelm_module")
def test_a_script_gives_its_lines_and_its_exit_status(script: Any, root: Path) -> None:
    done = pelm("run", "--root", str(root), script(BOTH_AND_EXIT_3))
    assert (done.returncode, done.stdout, done.stderr) == (3, "out 1\nout 2 é\n", "err 1\n")
    assert (root / "opt" / "custom_raspi_cmd.py").read_text(encoding="utf-8") == BOTH_AND_EXIT_3


@pytest.mark.usefixtures("pelm_module")
def test_a_script_of_ten_thousand_lines_runs(script: Any, root: Path) -> None:
    text = "n = 0\n" + "n += 1\n" * 10000 + "print(n)\n"
    started = time.monotonic()
    done = pelm("run", "--root", str(root), script(text))
    assert (done.returncode, done.stdout, done.stderr) == (0, "10000\n", "")
    assert time.monotonic() - started < 30


@pytest.mark.usefixtures("pelm_module")
def test_json_from_standard_input(root: Path) -> None:
    done = pelm("run", "--root", str(root), "--json", "-", stdin=b'print("hi")\n')
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"rc": 0, "stdout": ["hi"], "stderr": []}


@pytest.mark.usefixtures("pelm_module")
def test_the_example_runs_on_the_default_local_target(tmp_path: Path) -> None:
    done = pelm("run", str(EXAMPLES / "hello.py"))
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stderr
    assert lines[0].startswith("Hello from ") and lines[1].startswith("Python ")
    assert lines[2] == "Working directory: %s" % os.path.realpath(os.environ["PELM_ROOT"])
    assert done.stderr == "This line goes to standard error.\n"


@pytest.fixture
def two_roots(tmp_path: Path) -> List[str]:
    """Two local targets whose "rc" file holds the status the script exits with."""
    roots = []
    for name, rc in (("a", "2"), ("b", "5")):
        (tmp_path / name).mkdir()
        (tmp_path / name / "rc").write_text(rc)
        roots.append("local:" + str(tmp_path / name))
    return roots


RC_FROM_FILE = ("import sys\nrc = open('rc').read()\nprint('out', rc)\nprint('err', rc, file=sys.stderr)\n"
                "sys.exit(int(rc))\n")


@pytest.mark.usefixtures("pelm_module")
def test_several_targets_grouped_print_under_their_names_and_exit_with_the_worst(
        script: Any, two_roots: List[str]) -> None:
    a, b = two_roots
    done = pelm("run", "--group", "--target", a, "--target", b, script(RC_FROM_FILE))
    assert done.returncode == 5
    assert done.stdout == "==> %s <==\nout 2\n\n==> %s <==\nout 5\n" % (a, b)
    assert done.stderr == ("==> %s <==\nerr 2\npelm: %s: exit status 2\n\n==> %s <==\nerr 5\npelm: %s: exit status 5\n"
                           "pelm: 0 of 2 targets succeeded; failed: %s: 2 script failed, %s: 5 script failed\n"
                           % (a, a, b, b, a, b))


@pytest.mark.usefixtures("pelm_module")
def test_several_targets_in_json_with_one_that_fails(script: Any, two_roots: List[str], tmp_path: Path) -> None:
    not_a_dir = tmp_path / "plain-file"
    not_a_dir.write_text("")
    broken = "local:" + str(not_a_dir)
    done = pelm("run", "--json", "-t", two_roots[0], "-t", broken, script(RC_FROM_FILE))
    entries = [json.loads(line) for line in done.stdout.splitlines()]
    assert sorted(entry["name"] for entry in entries) == sorted([two_roots[0], broken])
    ran, failed = sorted(entries, key=lambda entry: entry["name"] != two_roots[0])
    duration = ran.pop("duration")
    assert isinstance(duration, float) and 0 < duration < 60
    assert ran == {"name": two_roots[0], "rc": 2, "exit_status": 2, "error": None,
                   "stdout": ["out 2"], "stderr": ["err 2"]}
    assert failed["rc"] is None and failed["exit_status"] == 74 and "not a directory" in failed["error"]
    assert (failed["stdout"], failed["stderr"]) == ([], [])
    assert done.returncode == 74
    error, summary = done.stderr.splitlines()
    assert error.startswith("pelm: error: %s: " % broken)
    assert summary == ("pelm: 0 of 2 targets succeeded; failed: %s: 2 script failed, %s: 74 input/output error"
                       % (two_roots[0], broken))


SLEEPER = """\
import time
open("started", "w").close()
time.sleep(4)
open("survived", "w").close()
"""


@pytest.mark.skipif(os.name != "posix", reason="SIGINT")
@pytest.mark.usefixtures("pelm_module")
@pytest.mark.parametrize("count", [1, 2])
def test_an_interrupt_stops_the_scripts_and_exits_130(script: Any, tmp_path: Path, count: int) -> None:
    roots = [tmp_path / ("r%d" % i) for i in range(count)]
    args = [a for r in roots for a in ("--target", "local:%s" % r)]
    # A process started in the background of a non-interactive shell inherits
    # SIGINT ignored, and Python then installs no handler for it: give the
    # command the default disposition, as a terminal would.
    proc = subprocess.Popen([sys.executable, "-m", "varnik", "run"] + args + [script(SLEEPER)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    deadline = time.monotonic() + 30
    while not all((r / "started").exists() for r in roots) and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGINT)
    assert proc.wait(timeout=10) == 130
    time.sleep(5)
    assert [r for r in roots if (r / "survived").exists()] == []


LOGGING_DRIVER = """\
import logging, sys
from varnik.cli import main
from varnik.targets.local import LocalTarget

real_run = LocalTarget.run

def run(self, command, timeout=None):
    logging.getLogger("paramiko.transport").error("library noise")
    logging.getLogger("varnik.targets.fake").warning("framework warning")
    logging.getLogger("varnik.targets.fake").info("framework info")
    return real_run(self, command, timeout)

LocalTarget.run = run
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.usefixtures("pelm_module")
@pytest.mark.parametrize("verbose, expected", [
    ([], ["pelm: warning: framework warning"]),
    (["--verbose"], ["pelm: paramiko.transport: error: library noise",
                     "pelm: varnik.targets.fake: warning: framework warning",
                     "pelm: varnik.targets.fake: info: framework info"]),
])
def test_log_records_of_the_framework_show_and_of_libraries_only_when_verbose(
        script: Any, root: Path, verbose: List[str], expected: List[str]) -> None:
    done = subprocess.run([sys.executable, "-c", LOGGING_DRIVER, "run", "--root", str(root)] + verbose
                          + [script("import sys\nprint('err', file=sys.stderr)\n")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert (done.returncode, done.stderr.splitlines()) == (0, expected + ["err"])


# -- errors ------------------------------------------------------------------

@pytest.mark.parametrize("make, status, message", [
    (lambda d: str(d / "missing.py"), 66, "cannot read script %s/missing.py: No such file or directory"),
    (lambda d: str(d), 66, "cannot read script %s: Is a directory"),
    (lambda d: (d / "latin1.py").write_bytes(b"print('caf\xe9')\n") and str(d / "latin1.py"), 65,
     "script %s/latin1.py is not UTF-8 text (byte 0xe9 at offset 10)"),
])
def test_a_script_that_cannot_be_read(tmp_path: Path, make: Any, status: int, message: str) -> None:
    done = pelm("run", make(tmp_path))
    assert (done.returncode, done.stdout) == (status, "")
    assert done.stderr == "pelm: error: %s\n" % (message % tmp_path)


@pytest.mark.usefixtures("pelm_module")
@pytest.mark.parametrize("args, env, status, message", [
    (["--timeout", "1"], {}, 124, "did not finish within 1 s"),
    ([], {"PELM_PYTHON": "/nonexistent/python"}, 127, 'cannot start "python" (/nonexistent/python)'),
    (["--target", "local:"], {}, 64, "names no root directory"),
    (["--target", "ssh://127.0.0.1:{refused}", "--connect-timeout", "5"], {}, 69, "127.0.0.1"),
])
def test_target_errors_end_with_their_status(script: Any, root: Path, args: List[str], env: dict,
                                             status: int, message: str) -> None:
    with refused_port() as port:
        args = [arg.format(refused=port) for arg in args]
        done = pelm("run", "--root", str(root), *args, script("import time\ntime.sleep(30)\n"), env=env)
    assert done.returncode == status
    assert done.stderr.startswith("pelm: error: ") and message in done.stderr
    assert done.stderr.count("\n") == 1


@pytest.mark.parametrize("args, message", [
    ([], "usage: pelm"),
    (["run"], "the following arguments are required: SCRIPT"),
    (["run", "-t", "local", "-t", "local", "x.py"], "target local given twice"),
    (["run", "--timeout", "0", "x.py"], "seconds must be positive"),
    (["run", "--password-env", "PELM_TEST_UNSET_VARIABLE", "x.py"], "PELM_TEST_UNSET_VARIABLE is not set"),
])
def test_a_bad_command_line_exits_2(args: List[str], message: str) -> None:
    done = pelm(*args)
    assert done.returncode == 2 and message in done.stderr


@pytest.mark.usefixtures("pelm_module")
@pytest.mark.parametrize("args, usage, error", [
    ([], "usage: pelm [", "pelm: error: a command is needed: pelm run SCRIPT (pelm --help tells more)"),
    (["run"], "usage: pelm run [", "pelm run: error: the following arguments are required: SCRIPT"),
    (["run", "-t", "local:{root}", "-t", "local:{root}/", "x.py"], "usage: pelm run [",
     "pelm run: error: targets local:{root} and local:{root}/ are one target, the local root {root} "
     "(both runs would write the same script file)"),
])
def test_a_bad_command_line_shows_its_commands_usage_and_one_error_line(root: Path, args: List[str], usage: str,
                                                                        error: str) -> None:
    done = pelm(*[arg.format(root=root) for arg in args])
    lines = done.stderr.splitlines()
    assert (done.returncode, done.stdout) == (2, "")
    assert lines[0].startswith(usage) and lines[-1] == error.format(root=root)
    assert not any(line.startswith(("pelm: error", "pelm run: error")) for line in lines[:-1])
    assert "positional arguments:" not in done.stderr  # the usage, not the whole help


def console_scripts() -> List[Any]:
    found = shutil.which("pelm", path=os.path.dirname(sys.executable))
    return [[sys.executable, "-m", "varnik"],
            pytest.param([found] if found else None, marks=pytest.mark.skipif(
                not found, reason="no pelm console script beside %s" % sys.executable))]


@pytest.mark.parametrize("command", console_scripts(), ids=["python -m varnik", "pelm"])
def test_help_and_version(command: List[str]) -> None:
    version = subprocess.run(command + ["--version"], stdout=subprocess.PIPE, universal_newlines=True)
    assert (version.returncode, version.stdout) == (0, "pelm %s\n" % varnik.__version__)
    top_help = subprocess.run(command + ["--help"], stdout=subprocess.PIPE, universal_newlines=True)
    assert top_help.returncode == 0 and "usage: pelm" in top_help.stdout and "run a script" in top_help.stdout
    run_help = subprocess.run(command + ["run", "--help"], stdout=subprocess.PIPE, universal_newlines=True)
    assert run_help.returncode == 0
    for expected in ("usage: pelm run", "--target TARGET", "--json", "SCRIPT", "66   the script cannot be read"):
        assert expected in run_help.stdout
