"""Runs on boards whose login shells differ: every value reaches the script as it is, whatever the shell.

Each test drives a real OpenSSH server whose test user logs in with bash,
dash, fish, zsh or tcsh; the values are those that each shell quotes its own way.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import pytest

from varnik.targets.errors import NoPythonError, RunStoppedError, TargetError
from varnik.targets.ssh import _Output
from varnik_standin.ssh_helpers import needs_sshd, running_server, trust

pytestmark = needs_sshd

SHELLS = ["/bin/bash", "/bin/dash", "/usr/bin/fish", "/usr/bin/zsh", "/usr/bin/tcsh"]


def _shell_or_skip(shell):
    if not os.access(shell, os.X_OK):
        pytest.skip("%s is not installed (scripts/debian-packages lists it)" % shell)


@pytest.fixture(scope="module", params=SHELLS, ids=lambda shell: os.path.basename(shell))
def shell_server(request):
    """A server whose test user's login shell is each of :data:`SHELLS` in turn."""
    _shell_or_skip(request.param)
    yield from running_server("pelm-sshd-%s-" % os.path.basename(request.param), shell=request.param)


@pytest.fixture(scope="module", params=SHELLS[1:], ids=lambda shell: os.path.basename(shell))
def nopython_shell_server(request):
    _shell_or_skip(request.param)
    yield from running_server("pelm-sshd-nopy-%s-" % os.path.basename(request.param), python=None,
                              shell=request.param)


def wait_for(predicate, what):
    deadline = time.monotonic() + 10
    while not predicate():
        assert time.monotonic() < deadline, "waited 10 s for %s" % what
        time.sleep(0.02)


def py(code):
    return ["python", "-c", code]


def clean_opt(server, *names):
    for name in names:
        path = server.opt_path(name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        elif os.path.lexists(path):
            os.unlink(path)


#: Values that some shell reads as code or quotes otherwise: quotes, backslashes
#: (fish reads \' and \\ inside single quotes), line ends, expansions, separators.
ODD = ["it's", 'say "hi"', "back\\slash", "trailing\\", "\\'", "two\nlines", "$HOME", "$(touch /opt/pwned)",
       "`touch /opt/pwned`", "a; touch /opt/pwned", "x' ; touch /opt/pwned; echo '", "{a,b}", "*", "~",
       "!!", "%self", "(echo)", "é ☃ \u202e", "", " lead and trail ", "-n", "--"]

DUMP = py("import json, os, sys; print(json.dumps([sys.argv[1:], {k: v for k, v in os.environ.items() "
          "if k.startswith('ODD_')}, os.getcwd()]))")


def test_the_login_shell_is_the_one_asked_for(shell_server, connect):
    # A check of the fixture: the other tests mean nothing on the wrong shell.
    target = connect(shell_server)
    entry = target.run(["getent", "passwd", shell_server.user])["stdout"]
    assert entry.rstrip("\n").split(":")[-1] == shell_server.shell
    # The login shell replaced itself with sh, and sh with python: python's parent is sshd.
    parent = target.run(py("import os; print(open('/proc/%d/comm' % os.getppid()).read().strip())"))["stdout"]
    assert parent == "sshd\n"


def test_arguments_variables_and_cwd_arrive_byte_for_byte(shell_server, connect):
    clean_opt(shell_server, "pwned")
    target = connect(shell_server)
    env = {"ODD_%d" % i: value for i, value in enumerate(ODD)}
    for number, name in enumerate(["a b;$(touch pwned)'x\\", "trailing\\", "new\nline", "é\\'\""]):
        where = "/opt/dir%d-%s" % (number, name)
        os.makedirs(shell_server.opt_path(where[len("/opt/"):]), exist_ok=True)
        result = target.run(DUMP + ODD, env=env, cwd=where)
        assert result["rc"] == 0, result["stderr"]
        assert json.loads(result["stdout"]) == [ODD, env, where]
    assert not os.path.exists(shell_server.opt_path("pwned"))
    assert not os.path.exists(os.path.join(shell_server.home, "pwned"))


def test_a_relative_cwd_ending_in_a_backslash_and_an_env_value_that_is_code(shell_server, connect):
    # As a lab engineer typed it on a board whose login shell is fish:
    # --cwd 'x\' --env 'A=; touch /opt/pwned; echo \'
    clean_opt(shell_server, "pwned")
    os.makedirs(os.path.join(shell_server.home, "x\\"), exist_ok=True)
    os.chown(os.path.join(shell_server.home, "x\\"), shell_server.uid, 65534)
    value = "; touch /opt/pwned; echo \\"
    result = connect(shell_server).run(py("import os, sys; print(os.environ['A']); print(os.getcwd()); "
                                          "sys.exit(3)"), env={"A": value}, cwd="x\\")
    assert result["rc"] == 3
    assert result["stdout"] == "%s\n%s\n" % (value, os.path.join(shell_server.home, "x\\"))
    assert not os.path.exists(shell_server.opt_path("pwned"))


@pytest.mark.paramiko_transport
def test_pelm_run_with_that_cwd_and_env(shell_server, home, tmp_path):
    # The same through the command line: pelm run --cwd 'x\' --env 'A=; touch /opt/pwned; echo \' job.py
    pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")
    clean_opt(shell_server, "pwned")
    os.makedirs(os.path.join(shell_server.home, "x\\"), exist_ok=True)
    trust(home, shell_server)
    job = tmp_path / "job.py"
    job.write_text("import os, sys\nprint(repr(os.environ['A']), os.getcwd(), sys.argv[1:])\nsys.exit(3)\n")
    env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    env["HOME"] = home
    done = subprocess.run([sys.executable, "-m", "varnik", "run", "-t", shell_server.url, "--identity",
                           shell_server.client_key, "--cwd", "x\\", "--env", "A=; touch /opt/pwned; echo \\",
                           str(job), "$(id)", "\\"], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, env=env, timeout=60)
    assert done.returncode == 3, done.stderr
    assert done.stdout == "%r %s %r\n" % ("; touch /opt/pwned; echo \\", os.path.join(shell_server.home, "x\\"),
                                          ["$(id)", "\\"])
    assert not os.path.exists(shell_server.opt_path("pwned"))


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM])
def test_exit_statuses_and_signals_are_the_scripts(shell_server, connect, signum):
    target = connect(shell_server)
    assert target.run(py("raise SystemExit(3)"), env={"A": "1"}, cwd="/opt")["rc"] == 3
    # 125 is the run's own status for a failed step, yet a script's 125 stays the script's.
    assert target.run(py("raise SystemExit(125)"), cwd="/opt")["rc"] == 125
    killed = target.run(py("import os, signal; os.kill(os.getpid(), %d)" % signum), env={"A": "1"}, cwd="/opt")
    assert killed["rc"] == 128 + signum


def test_stop_kills_the_script(shell_server, connect):
    clean_opt(shell_server, "stop-pid")
    target = connect(shell_server)
    code = ("import os, time\n"
            "open('/opt/stop-pid.tmp', 'w').write(str(os.getpid())); os.rename('/opt/stop-pid.tmp', '/opt/stop-pid')\n"
            "time.sleep(60)\n")
    pid_file = shell_server.opt_path("stop-pid")
    stopped = []

    def run():
        with pytest.raises(RunStoppedError):
            target.run(py(code), env={"A": "1"}, cwd="/opt")
        stopped.append(True)

    runner = threading.Thread(target=run)
    runner.start()
    wait_for(lambda: os.path.exists(pid_file), "the script to start")
    with open(pid_file) as f:
        pid = int(f.read())
    target.stop()
    runner.join(10)
    assert stopped and not runner.is_alive()
    wait_for(lambda: not os.path.exists("/proc/%d" % pid), "the script to be killed")


def test_no_python_is_told_on_every_shell(nopython_shell_server, connect):
    target = connect(nopython_shell_server)
    for options in ({}, {"env": {"A": "1"}, "cwd": "/opt"}):
        with pytest.raises(NoPythonError, match='no "python"'):
            target.run(["python", "-c", "pass"], **options)
    assert target.run(["no-such-program-here"])["rc"] == 127


# -- a working directory that cannot be used --------------------------------------------------------------


@pytest.fixture
def closed_dirs(shell_server):
    """/opt/closed (root's, mode 0700: the login user may not enter it) and /opt/plain, a file."""
    clean_opt(shell_server, "closed", "plain", "ran")
    closed = shell_server.opt_path("closed")
    os.mkdir(closed, 0o700)
    os.chown(closed, 0, 0)
    os.chmod(closed, 0o700)
    open(shell_server.opt_path("plain"), "w").close()
    yield
    clean_opt(shell_server, "closed", "plain", "ran")


@pytest.mark.parametrize("cwd, words", [
    ("/opt/closed", "cannot be entered"),
    ("/opt/plain", "is not a directory"),
    ("/opt/missing", "does not exist"),
    ("missing-below-home", "does not exist"),
])
def test_a_cwd_that_cannot_be_entered_is_an_error_naming_it(shell_server, connect, closed_dirs, cwd, words):
    target = connect(shell_server)
    lines = []
    with pytest.raises(TargetError) as failed:
        target.run(py("open('/opt/ran', 'w').close()"), cwd=cwd, env={"A": "1"},
                   on_line=lambda stream, line: lines.append(line))
    assert failed.value.exit_status == 74
    assert "working directory %s on %s %s" % (cwd, target.name, words) in str(failed.value)
    assert not os.path.exists(shell_server.opt_path("ran"))
    # The run's own report is no output of a script.
    assert lines == [] and "pelm-run-" not in failed.value.stderr
    # Told the same when the output is not kept (the end of standard error is looked at all the same).
    with pytest.raises(TargetError, match="working directory %s on .* %s" % (cwd, words)):
        target.run(py("open('/opt/ran', 'w').close()"), cwd=cwd, keep_output=False,
                   on_line=lambda stream, line: lines.append(line))
    assert lines == [] and not os.path.exists(shell_server.opt_path("ran"))
    # The same target runs the next script as usual.
    assert target.run(py("print('fine')"), cwd="/opt")["stdout"] == "fine\n"


def test_a_script_cannot_pass_for_a_failed_step(shell_server, connect):
    # A script that prints what the run's own report looks like, and ends with its status.
    target = connect(shell_server)
    fake = py("import sys; sys.stderr.write('pelm-run-0123456789abcdef01234567 cwd missing\\n'); sys.exit(125)")
    result = target.run(fake, cwd="/opt")
    assert result["rc"] == 125 and "cwd missing" in result["stderr"]


#: The file that each login shell reads before the command of an SSH login, and its way to read a line.
STARTUP = {
    "bash": (".bashrc", "read -r junk"),
    "zsh": (".zshenv", "read -r junk"),
    "fish": (".config/fish/config.fish", "read junk"),
    "tcsh": (".tcshrc", "set junk = $<"),
}


#: The shells of :data:`SHELLS` that read a startup file for a command (dash reads none).
WITH_STARTUP = pytest.mark.parametrize("shell_server", [shell for shell in SHELLS
                                                        if os.path.basename(shell) in STARTUP],
                                       indirect=True, ids=lambda shell: os.path.basename(shell))


@pytest.fixture
def startup_file(shell_server):
    """Add lines to the startup file of the server's login shell; put it back as it was afterwards."""
    path = os.path.join(shell_server.home, STARTUP[os.path.basename(shell_server.shell)][0])
    before = open(path).read() if os.path.exists(path) else None
    os.makedirs(os.path.dirname(path), exist_ok=True)

    def add(*lines):
        with open(path, "w") as out:
            out.write((before or "") + "".join(line + "\n" for line in lines))
        os.chown(path, shell_server.uid, 65534)
    yield add
    if before is None:
        os.unlink(path)
    else:
        with open(path, "w") as out:
            out.write(before)


@WITH_STARTUP
@pytest.mark.parametrize("reader", ["a line", "head -c 10 >/dev/null", "cat >/dev/null", "two lines"])
def test_a_startup_file_that_reads_standard_input_is_told_and_runs_nothing(shell_server, connect, startup_file,
                                                                           closed_dirs, reader):
    # Without the token's line, sh would run what is left of the run's text: the program without
    # its cwd and variables, a syntax error, or nothing at all with status 0.
    read_line = STARTUP[os.path.basename(shell_server.shell)][1]
    startup_file(*{"a line": [read_line], "two lines": [read_line, read_line]}.get(reader, [reader]))
    target = connect(shell_server)
    for cwd in (None, "/opt"):
        with pytest.raises(TargetError) as failed:
            target.run(py("open('/opt/ran', 'w').close()"), cwd=cwd, env={"A": "1"})
        assert failed.value.exit_status == 74
        assert "the run's text did not reach /bin/sh on %s, so the script did not start" % target.name \
            in str(failed.value)
        assert "pelm-run-" not in failed.value.stderr
        assert not os.path.exists(shell_server.opt_path("ran"))


@WITH_STARTUP
def test_what_a_startup_file_prints_comes_before_the_scripts_output(shell_server, connect, startup_file):
    startup_file("echo hello from the startup file")
    result = connect(shell_server).run(py("import os; print(os.environ['A'], os.getcwd())"), cwd="/opt",
                                       env={"A": "x y"})
    assert result["rc"] == 0 and result["stdout"] == "hello from the startup file\nx y /opt\n"


@pytest.fixture(scope="module")
def nologin_server():
    """A board whose test user's login shell is nologin: SFTP works, commands do not."""
    shell = "/usr/sbin/nologin"
    _shell_or_skip(shell)
    yield from running_server("pelm-sshd-nologin-", shell=shell)


@pytest.mark.parametrize("keep_output", [True, False])
def test_a_login_shell_that_runs_something_else_reports_no_script_status(nologin_server, connect, keep_output):
    # nologin prints its refusal and exits 1: that is no status of a script, which never started.
    lines = []
    with pytest.raises(TargetError) as failed:
        connect(nologin_server).run(py("raise SystemExit(3)"), keep_output=keep_output,
                                    on_line=lambda stream, line: lines.append(line))
    assert failed.value.exit_status == 74
    assert ("the script did not start on %s: the login shell of %s ran something else than pelm's command"
            % (nologin_server.url, nologin_server.user)) in str(failed.value)
    assert "ended with status 1" in str(failed.value)
    assert lines == ["This account is currently not available."]


def _output_of(chunks):
    output = _Output(True, None, b"pelm-run-0a1b start\n")
    for chunk in chunks:
        output.add("stderr", chunk)
    output.finish()
    return output.started, output.text("stderr")


@pytest.mark.parametrize("chunks, started, stderr", [
    ([b"pelm-run-0a1b start\n", b"err\n"], True, "err\n"),
    ([b"pelm-run-0a", b"1b st", b"art\nerr\n"], True, "err\n"),  # the line cut anywhere
    ([b"from a startup file\npelm-run-0a1b start\nerr"], True, "from a startup file\nerr"),
    ([b"no line end", b"pelm-run-0a1b start\n"], True, "no line end"),
    ([b"pelm-run-0a1b startle\n"], False, "pelm-run-0a1b startle\n"),
    ([b"pelm-run-0a1b sta"], False, "pelm-run-0a1b sta"),  # held back, then given at the end
    ([b"pelm-run-0a1b start\n", b"pelm-run-0a1b start\n"], True, "pelm-run-0a1b start\n"),  # once only
])
def test_the_start_line_is_found_wherever_the_output_is_cut_and_taken_out_once(chunks, started, stderr):
    assert _output_of(chunks) == (started, stderr)


@pytest.mark.paramiko_transport
def test_pelm_run_in_a_closed_cwd_exits_74_naming_it(shell_server, closed_dirs, home, tmp_path):
    pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")
    trust(home, shell_server)
    job = tmp_path / "job.py"
    job.write_text("open('/opt/ran', 'w').close()\n")
    env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    env["HOME"] = home
    done = subprocess.run([sys.executable, "-m", "varnik", "run", "-t", shell_server.url, "-t", "local:%s" % tmp_path,
                           "--identity", shell_server.client_key, "--cwd", "/opt/closed", str(job)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env, timeout=60)
    assert done.returncode == 74
    assert ("working directory /opt/closed on %s cannot be entered (no search permission)" % shell_server.url
            in done.stderr)
    assert "%s: 74 input/output error" % shell_server.url in done.stderr and "script failed" not in done.stderr
    assert not os.path.exists(shell_server.opt_path("ran"))
