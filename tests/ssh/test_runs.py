"""Runs on an SSH target: exit statuses, environment and working directory, live output, stopping.

Each test drives a real OpenSSH server; scripts that must be seen from
outside write their process ids below /opt, which this machine reads through
the server's namespace.
"""

import json
import os
import signal
import threading
import time

import paramiko
import pytest

from varnik.targets.errors import NoPythonError, RunStoppedError, TargetError, TargetTimeoutError
from varnik.targets.openssh.pipes import ProcessChannel
from varnik.targets.ssh.runs import _collect, _Output, _RunControl
from varnik_standin.ssh_helpers import needs_sshd

pytestmark = needs_sshd


def py(code):
    return ["python", "-c", code]


def wait_for(predicate, seconds=10.0, what="the condition"):
    deadline = time.monotonic() + seconds
    while not predicate():
        assert time.monotonic() < deadline, "%s did not come true within %g s" % (what, seconds)
        time.sleep(0.02)


def gone(pid):
    return not os.path.exists("/proc/%d" % pid)


def pid_in(server, name):
    wait_for(lambda: os.path.exists(server.opt_path(name)), what="%s written" % name)
    with open(server.opt_path(name)) as pid_file:
        return int(pid_file.read())


# A script that writes its pid to /opt/<name>, prints a line on each stream
# and then sleeps: the command that timeouts, stops and lost connections end.
def sleeper(name):
    return py("import os, sys, time\n"
              "open('/opt/%s.tmp', 'w').write(str(os.getpid())); os.rename('/opt/%s.tmp', '/opt/%s')\n"
              "print('to stdout', flush=True)\n"
              "sys.stderr.write('to stderr\\n'); sys.stderr.flush()\n"
              "time.sleep(60)\n" % (name, name, name))


# -- exit statuses --------------------------------------------------------------------


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGTERM, signal.SIGSEGV, signal.SIGABRT, signal.SIGHUP])
@pytest.mark.parametrize("how", ["plain", "env and cwd"])
def test_a_signal_gives_128_plus_its_number(server, connect, signum, how):
    options = {"env": {"X": "1"}, "cwd": "/opt"} if how != "plain" else {}
    result = connect(server).run(py("import os; print('before', flush=True); os.kill(os.getpid(), %d)"
                                    % signum), **options)
    assert (result["rc"], result["stdout"]) == (128 + signum, "before\n")


def test_exit_statuses_pass_through(server, connect):
    target = connect(server)
    # 255 stays apart from a signal, and an exit status that looks like one is just that.
    for status in (0, 1, 137, 255):
        assert target.run(py("import sys; sys.exit(%d)" % status))["rc"] == status


def test_without_paramikos_private_parts_a_signal_gives_no_status(server, connect, monkeypatch):
    # The guard of the exit-signal reader: another paramiko, the run as ever.
    monkeypatch.delattr(paramiko.Channel, "_handle_request")
    result = connect(server).run(py("import os; print('before', flush=True); os.kill(os.getpid(), 9)"))
    assert (result["rc"], result["stdout"]) == (-1, "before\n")


@pytest.mark.parametrize("options", [{}, {"env": {"A": "1"}}, {"env": {"A": "1"}, "cwd": "/opt"}])
def test_no_python_is_an_error_however_the_run_is_made(nopython_server, connect, options):
    target = connect(nopython_server)
    with pytest.raises(NoPythonError) as missing:
        target.run(["python", "/opt/custom_raspi_cmd.py"], keep_output=False, **options)
    assert missing.value.exit_status == 127
    assert target.run(["no-such-program"], **options)["rc"] == 127


# -- what a script gets -----------------------------------------------------------------------

AWKWARD = ["a b", "$HOME", "'single'", '"double"', "`id`", "$(id)", "x;y|z&", "*", "", "ünï", "line\nbreak",
           "-i", "\\", "=", "--"]


@pytest.mark.parametrize("name", ["", "1A", "A-B", "A=B", "A B", "$(touch /opt/pwned)", "A;B", "Ä", None])
def test_env_names_that_a_shell_cannot_set_are_refused(server, connect, name):
    target = connect(server)
    with pytest.raises((ValueError, TypeError)):
        target.run(["true"], env={name: "x"})
    with pytest.raises(ValueError, match="NUL"):
        target.run(["true"], env={"A": "x\0y"})
    assert not os.path.exists(server.opt_path("pwned"))


def test_cwd_is_the_login_directory_unless_given(server, connect):
    target = connect(server)
    odd = "/opt/a b;$(touch pwned)'x"
    os.makedirs(server.opt_path(odd[len("/opt/"):]), exist_ok=True)
    os.makedirs(os.path.join(server.home, "sub"), exist_ok=True)
    where = py("import os; print(os.getcwd())")
    assert target.run(where)["stdout"] == server.home + "\n"
    assert target.run(where, cwd="/opt")["stdout"] == "/opt\n"
    assert target.run(where, cwd=odd)["stdout"] == odd + "\n"
    assert target.run(where, cwd="sub")["stdout"] == os.path.join(server.home, "sub") + "\n"
    assert target.run(where, cwd="/opt", env={"A": "1"})["stdout"] == "/opt\n"
    assert not os.path.exists(server.opt_path("pwned"))
    assert not os.path.exists(os.path.join(server.home, "pwned"))


@pytest.mark.parametrize("cwd, words", [("/etc/passwd", "not a directory")])
def test_a_working_directory_that_is_not_there_fails_before_the_run(server, connect, cwd, words):
    target = connect(server)
    with pytest.raises(TargetError, match=words) as failed:
        target.run(py("open('/opt/ran', 'w').close()"), cwd=cwd)
    assert failed.value.exit_status == 74
    assert not os.path.exists(server.opt_path("ran"))


def test_the_password_and_its_variable_never_reach_the_script(password_server, connect, monkeypatch):
    password = "s3cret-Pa55"
    monkeypatch.setenv("PELM_TEST_PASSWORD", password)
    target = connect(password_server, identity=None, password_env="PELM_TEST_PASSWORD",
                     allow_agent=False, look_for_keys=False)
    dump = py("import json, os, sys\n"
              "parent = open('/proc/%d/cmdline' % os.getppid(), 'rb').read().decode('utf-8', 'replace')\n"
              "print(json.dumps([dict(os.environ), sys.argv, parent]))")
    for options in ({}, {"env": {"OTHER": "1"}, "cwd": "/opt"}):
        result = target.run(dump, **options)
        assert result["rc"] == 0, result["stderr"]
        seen = result["stdout"]
        assert "PELM_TEST_PASSWORD" not in seen and password not in seen
        assert "SSH_CONNECTION" in json.loads(seen)[0]  # the dump is the script's real environment


# -- live output ---------------------------------------------------------------------------


def test_lines_arrive_while_the_script_runs(server, connect):
    # The script waits for the file that the callback makes on its first
    # line: it only ends if that line came while it was running.
    target = connect(server)
    go = server.opt_path("go")
    if os.path.exists(go):
        os.unlink(go)
    seen = []

    def on_line(stream, line):
        seen.append((stream, line))
        if line == "first":
            open(go, "w").close()

    code = ("import os, sys, time\n"
            "print('first', flush=True)\n"
            "deadline = time.time() + 20\n"
            "while not os.path.exists('/opt/go'):\n"
            "    if time.time() > deadline: sys.exit(9)\n"
            "    time.sleep(0.01)\n"
            "sys.stderr.write('err one\\r\\nerr two\\n'); sys.stderr.flush()\n"
            "sys.stdout.buffer.write(b'split \\xc3'); sys.stdout.flush(); time.sleep(0.2)\n"
            "sys.stdout.buffer.write(b'\\xa9 char\\nno line end'); sys.stdout.flush()\n")
    result = target.run(py(code), timeout=30, on_line=on_line)
    assert result["rc"] == 0
    assert [line for stream, line in seen if stream == "stdout"] == ["first", "split é char", "no line end"]
    assert [line for stream, line in seen if stream == "stderr"] == ["err one", "err two"]
    assert result["stdout"] == "first\nsplit é char\nno line end"
    assert result["stderr"] == "err one\r\nerr two\n"


def test_a_failing_line_callback_kills_the_command_and_reaches_the_caller(server, connect):
    target = connect(server)

    def on_line(stream, line):
        raise BrokenPipeError(32, "Broken pipe")  # as a print to a closed pipe would

    with pytest.raises(BrokenPipeError):
        target.run(sleeper("callback.pid"), on_line=on_line)
    pid = pid_in(server, "callback.pid")
    wait_for(lambda: gone(pid), 5, "the command's end")
    assert target.run(["echo", "still usable"])["stdout"] == "still usable\n"


# -- ending early, with the output so far ---------------------------------------------------------


def test_timeout_returns_on_time_with_the_output_so_far(server, connect):
    target = connect(server)
    target.connect()  # the bound is the run's, not the login's
    seen = []
    started = time.monotonic()
    with pytest.raises(TargetTimeoutError) as timed_out:
        target.run(sleeper("timeout.pid"), timeout=1.5, on_line=lambda stream, line: seen.append(line))
    assert 1.5 <= time.monotonic() - started < 2.5
    assert (timed_out.value.stdout, timed_out.value.stderr) == ("to stdout\n", "to stderr\n")
    assert sorted(seen) == ["to stderr", "to stdout"]
    wait_for(lambda: gone(pid_in(server, "timeout.pid")), 5, "the timed-out command's end")


def test_timeout_is_a_bound_even_when_a_child_escaped_and_holds_the_output(server, connect):
    # The child moves to a session of its own, out of reach of the signal
    # that ends the command's process group, and keeps standard output open.
    target = connect(server)
    code = ("import os, subprocess, sys, time\n"
            "child = subprocess.Popen(['sleep', '60'], start_new_session=True)\n"
            "open('/opt/escaped.pid', 'w').write(str(child.pid))\n"
            "print('waiting', flush=True)\n"
            "time.sleep(60)\n")
    target.connect()
    started = time.monotonic()
    try:
        with pytest.raises(TargetTimeoutError) as timed_out:
            target.run(py(code), timeout=1)
        assert time.monotonic() - started < 2.5
        assert timed_out.value.stdout == "waiting\n"
    finally:
        os.kill(pid_in(server, "escaped.pid"), signal.SIGKILL)


def test_a_script_that_exits_is_done_though_a_child_holds_its_output(server, connect):
    target = connect(server)
    code = ("import subprocess, sys\n"
            "child = subprocess.Popen(['sleep', '30'])\n"
            "open('/opt/child.pid', 'w').write(str(child.pid))\n"
            "print('done', flush=True)\n"
            "sys.exit(4)\n")
    target.connect()
    started = time.monotonic()
    try:
        result = target.run(py(code), timeout=10)
    finally:
        os.kill(pid_in(server, "child.pid"), signal.SIGKILL)
    assert (result["rc"], result["stdout"]) == (4, "done\n")
    assert time.monotonic() - started < 3


@pytest.mark.parametrize("caller", ["another thread", "a signal handler"])
def test_stop_ends_the_command_and_the_run_with_the_output_so_far(server, connect, caller):
    target = connect(server)
    target.stop()  # nothing runs: nothing happens, and later runs are not affected
    started_line = threading.Event()
    previous = None
    if caller == "another thread":
        stopper = threading.Thread(target=lambda: started_line.wait(20) and target.stop())
        stopper.start()
    else:
        # The handler runs in this thread, in the middle of the run's loop.
        previous = signal.signal(signal.SIGALRM, lambda signum, frame: target.stop())
        stopper = threading.Thread(target=lambda: started_line.wait(20) and signal.setitimer(signal.ITIMER_REAL, 0.2))
        stopper.start()
    try:
        began = time.monotonic()
        with pytest.raises(RunStoppedError) as stopped:
            # Stopped once both lines are in, so that the error must hold both.
            target.run(sleeper("stopped.pid"),
                       on_line=lambda stream, line: stream == "stderr" and started_line.set())
        assert time.monotonic() - began < 5
    finally:
        stopper.join()
        if previous is not None:
            signal.setitimer(signal.ITIMER_REAL, 0)
            signal.signal(signal.SIGALRM, previous)
    assert stopped.value.exit_status == 130
    assert (stopped.value.stdout, stopped.value.stderr) == ("to stdout\n", "to stderr\n")
    wait_for(lambda: gone(pid_in(server, "stopped.pid")), 5, "the stopped command's end")
    assert target.run(["echo", "after"])["stdout"] == "after\n"


def test_a_stop_keeps_the_output_that_had_come_and_was_not_yet_read():
    # The command's lines are at this end of its pipes, unread, when the stop comes (a loaded machine's
    # run loop that had not yet been scheduled): the stopped run's output holds them.  The stop is
    # looked at before the connection, which is not needed here.
    control, output = _RunControl(), _Output(keep=True, on_line=None)
    channel = ProcessChannel(["sh", "-c"])
    channel.exec_command("echo to stdout; echo to stderr >&2; exec sleep 30")
    try:
        wait_for(lambda: channel.recv_ready() and channel.recv_stderr_ready(), what="both lines")
        control.stop()
        with pytest.raises(RunStoppedError):
            _collect(channel, None, None, control, output, "sleep")
    finally:
        channel.close()
        control.close()
    assert (output.text("stdout"), output.text("stderr")) == ("to stdout\n", "to stderr\n")


def test_a_stop_before_the_command_starts_keeps_it_from_starting(server, connect, monkeypatch):
    target = connect(server)
    target.write_to_file("/opt/stop-early.txt", "x")
    real_flush = target._flush

    def flush_then_stop():  # the stop comes while the run sends its lines
        real_flush()
        target.stop()
    monkeypatch.setattr(target, "_flush", flush_then_stop)
    with pytest.raises(RunStoppedError):
        target.run(py("open('/opt/started-anyway', 'w').close()"))
    monkeypatch.undo()
    time.sleep(0.2)
    assert not os.path.exists(server.opt_path("started-anyway"))
    assert target.run(["cat", "/opt/stop-early.txt"])["stdout"] == "x\n"


def test_a_lost_connection_keeps_the_output_so_far(own_server, connect):
    target = connect(own_server)
    arrived = threading.Event()
    stopper = threading.Thread(target=lambda: arrived.wait(20) and own_server.stop())
    stopper.start()
    try:
        with pytest.raises(TargetError, match="lost") as lost:
            target.run(sleeper("lost.pid"), on_line=lambda stream, line: arrived.set() if stream == "stderr" else None)
    finally:
        stopper.join()
    assert lost.value.exit_status == 74
    assert (lost.value.stdout, lost.value.stderr) == ("to stdout\n", "to stderr\n")


def test_an_interrupt_kills_the_command_it_leaves(server, connect):
    target = connect(server)
    started_line = threading.Event()

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGALRM, interrupt)
    timer = threading.Thread(target=lambda: started_line.wait(20) and signal.setitimer(signal.ITIMER_REAL, 0.2))
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            target.run(sleeper("interrupted.pid"), on_line=lambda stream, line: started_line.set())
    finally:
        timer.join()
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    wait_for(lambda: gone(pid_in(server, "interrupted.pid")), 5, "the interrupted command's end")
    assert target.run(["echo", "after"])["stdout"] == "after\n"
