"""Where a password comes from (a file of ours, the terminal, the environment), and where it must not be seen."""

import os
import pty
import select
import signal
import subprocess
import sys
import time
import warnings

import paramiko
import pytest

from varnik.targets.errors import TargetError
from varnik.targets.ssh import SSHTarget
from varnik.targets.ssh_config import resolve
from varnik_standin.ssh_helpers import needs_sshd, pelm, trust

PASSWORD = "s3cret-Pa55"  # the password_server's


def password_file(tmp_path, mode=0o600, text=PASSWORD + "\n", owner=None):
    path = tmp_path / "board-password"
    path.write_text(text)
    os.chmod(str(path), mode)
    if owner is not None:
        os.chown(str(path), owner, -1)
    return str(path)


# -- --password-file --------------------------------------------------------------

@pytest.mark.parametrize("mode, text, owner, words, status", [
    (0o600, PASSWORD + "\n", None, None, None),
    (0o400, PASSWORD + "\r\nsecond line\n", None, None, None),
    (0o640, PASSWORD, None, r"mode 0640\); it must be 0600 or stricter: chmod 600", 64),
    (0o604, PASSWORD, None, r"mode 0604\)", 64),
    (0o620, PASSWORD, None, r"mode 0620\)", 64),
    (0o600, PASSWORD, 65534, "belongs to another user .uid 65534.; it must be yours", 64),
    (0o600, "\nnext line\n", None, "holds no password on its first line", 64),
])
def test_password_file_must_be_ours_alone(home, tmp_path, mode, text, owner, words, status):
    if owner is not None and os.geteuid() != 0:
        pytest.skip("needs root to give a file to another user")
    path = password_file(tmp_path, mode, text, owner)
    if words is None:
        settings = resolve("ssh://pi@board", password_file=path)
        assert settings.password is not None and settings.password.reveal() == PASSWORD
        return
    with pytest.raises(TargetError, match=words) as refused:
        resolve("ssh://pi@board", password_file=path)
    assert refused.value.exit_status == status
    assert PASSWORD not in str(refused.value)


def test_missing_password_file(home, tmp_path):
    with pytest.raises(TargetError, match="cannot read the password file") as refused:
        resolve("ssh://pi@board", password_file=str(tmp_path / "nothing"))
    assert refused.value.exit_status == 66


@pytest.mark.paramiko_transport
@needs_sshd
def test_pelm_logs_in_with_a_password_file(password_server, home, tmp_path):
    trust(home, password_server)
    script = tmp_path / "job.py"
    script.write_text("print('in')\n")
    done = pelm("run", "--password-file", password_file(tmp_path), "--target", password_server.url, str(script),
                home=home)
    assert (done.returncode, done.stdout) == (0, "in\n"), done.stderr
    os.chmod(str(tmp_path / "board-password"), 0o644)
    done = pelm("run", "--password-file", str(tmp_path / "board-password"), "--target", password_server.url,
                str(script), home=home)
    assert (done.returncode, done.stdout) == (64, ""), done.stderr
    assert "chmod 600" in done.stderr


# -- --ask-password -------------------------------------------------------------------

def run_on_a_terminal(argv, env, answer, timeout=60.0):
    """Run ``argv`` with a new pseudo-terminal as its controlling terminal; type ``answer`` at the prompt."""
    with warnings.catch_warnings():
        # The child only calls execve: the locks of other threads do not matter to it.
        warnings.simplefilter("ignore", DeprecationWarning)
        pid, fd = pty.fork()
    if pid == 0:  # the child: its terminal is the pty
        try:
            os.execve(sys.executable, [sys.executable] + argv, env)
        finally:
            os._exit(127)
    seen = b""
    typed = False
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    chunk = os.read(fd, 4096)
                except OSError:  # the child has ended and closed the terminal
                    break
                if not chunk:
                    break
                seen += chunk
            if not typed and b"Password" in seen:
                os.write(fd, answer.encode() + b"\r")
                typed = True
        else:
            os.kill(pid, signal.SIGKILL)
    finally:
        os.close(fd)
    _, status = os.waitpid(pid, 0)
    return os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1, seen.decode("utf-8", "replace")


@pytest.mark.paramiko_transport
@needs_sshd
def test_pelm_asks_for_the_password_on_the_terminal(password_server, home, tmp_path):
    trust(home, password_server)
    script = tmp_path / "job.py"
    script.write_text("print('logged in')\n")
    env = {k: v for k, v in os.environ.items() if k != "SSH_AUTH_SOCK"}
    env["HOME"] = home
    status, seen = run_on_a_terminal(["-m", "varnik", "run", "--ask-password", "--target", password_server.url,
                                      str(script)], env, PASSWORD)
    assert status == 0, seen
    assert "Password for the SSH targets: " in seen and "logged in" in seen
    assert PASSWORD not in seen  # not echoed


def test_no_prompt_without_a_terminal(home, tmp_path):
    script = tmp_path / "job.py"
    script.write_text("print('never')\n")
    done = pelm("run", "--ask-password", "--target", "ssh://pi@192.0.2.1", str(script), home=home,
                stdin=subprocess.DEVNULL, start_new_session=True)  # a new session: no controlling terminal
    assert (done.returncode, done.stdout) == (64, ""), done.stderr
    assert "no terminal to ask for the password on; give it with --password-file FILE" in done.stderr


# -- --password-env ---------------------------------------------------------------------

#: Prints, for each process above it, whether its environment shows the password.
READ_ANCESTORS = r"""
import os, sys
pid = os.getpid()
found = []
while pid > 1:
    with open("/proc/%d/stat" % pid) as stat:
        pid = int(stat.read().rpartition(")")[2].split()[1])
    try:
        with open("/proc/%d/environ" % pid, "rb") as environ:
            if sys.argv[1].encode() in environ.read():
                found.append(pid)
    except OSError:
        pass
print("visible in", found, "variable", os.environ.get("BOARD_PW"))
"""


@pytest.mark.paramiko_transport
@needs_sshd
def test_local_script_cannot_read_the_password_from_pelms_environment(password_server, home, tmp_path):
    trust(home, password_server)
    script = tmp_path / "look.py"
    script.write_text(READ_ANCESTORS)
    done = pelm("run", "--password-env", "BOARD_PW", "--target", "local:%s" % (tmp_path / "root"),
                "--target", password_server.url, str(script), PASSWORD, home=home, env={"BOARD_PW": PASSWORD})
    assert done.returncode == 0, done.stderr
    # The board was logged in to with the password, and no process above the local script shows it.
    assert sorted(done.stdout.splitlines()) == [
        "%s: visible in [] variable None" % name for name in sorted(["local:%s" % (tmp_path / "root"),
                                                                      password_server.url])]


# -- what escapes a login that is interrupted ---------------------------------------------

def locals_holding(exc, text):
    """(function, local) of every frame of ``exc``'s traceback, context and cause whose local shows ``text``."""
    found = []
    todo = [exc]
    while todo:
        error = todo.pop()
        tb = error.__traceback__
        while tb is not None:
            frame = tb.tb_frame
            if frame.f_code.co_filename != __file__:
                for name, value in frame.f_locals.items():
                    try:
                        shown = repr(value) + str(value)
                    except Exception:
                        continue
                    if text in shown:
                        found.append((frame.f_code.co_name, name))
            tb = tb.tb_next
        todo.extend(linked for linked in (error.__context__, error.__cause__) if linked is not None)
    return found


@needs_sshd
@pytest.mark.parametrize("escaping", [KeyboardInterrupt, SystemExit, pytest.skip.Exception, pytest.fail.Exception,
                                      GeneratorExit, RuntimeError],
                         ids=lambda kind: kind.__name__)
def test_no_password_in_the_frames_of_what_escapes_the_login(password_server, home, monkeypatch, escaping):
    trust(home, password_server)
    paramikos = paramiko.Transport.auth_password
    called = []

    def interrupted(transport, username, password, *args, **kwargs):
        called.append(password)
        try:
            raise OSError("while something else was handled")
        except OSError:
            raise escaping("stop") if escaping is not GeneratorExit else escaping()  # noqa: B904 - its context is the point

    monkeypatch.setattr(paramiko.Transport, "auth_password", interrupted)
    target = SSHTarget.from_text(password_server.url, password=PASSWORD, allow_agent=False, look_for_keys=False)
    expected = TargetError if escaping is RuntimeError else escaping
    try:
        with pytest.raises(expected) as escaped:
            target.run(["true"])
    finally:
        monkeypatch.setattr(paramiko.Transport, "auth_password", paramikos)
        target.close()
    assert called == [PASSWORD]  # it was raised where paramiko holds the password
    assert type(escaped.value) is expected
    assert locals_holding(escaped.value, PASSWORD) == []
