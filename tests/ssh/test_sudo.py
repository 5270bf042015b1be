"""Runs through sudo on real OpenSSH boards: as root or another user, with a password or none, and refusals."""

import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Any, Iterator, List

import pytest

from varnik.targets.run_text import Sudo
from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import needs_sshd, pelm, running_server, trust

pytestmark = needs_sshd

PASSWORD = "sudo-Pa55 'w$(rd)"
#: Prints who runs it, a variable, its arguments and its standard input.
SHOWS = "import os, sys\nprint(os.getuid(), os.environ.get('WHAT'), sys.argv[1:], repr(sys.stdin.read()))\n"
#: Prints whether the password is in any process's command line or environment (as root it may read them
#: all; the processes of this machine are among them: a server's namespace has only its own mounts).
LOOKS_FOR_PASSWORD = ("import os\n"
                      "seen = []\n"
                      "for pid in filter(str.isdigit, os.listdir('/proc')):\n"
                      "    for part in ('cmdline', 'environ'):\n"
                      "        try:\n"
                      "            data = open('/proc/%s/%s' % (pid, part), 'rb').read()\n"
                      "        except OSError:\n"
                      "            continue\n"
                      "        if PASSWORD.encode() in data.replace(b'\\0', b' '):\n"
                      "            seen.append(part)\n"
                      "print(os.getuid(), seen)\n")


@pytest.fixture(scope="module")
def sudo_server() -> Iterator[SSHServer]:
    """A board whose login user may run anything as anyone without a password; the other user may not."""
    yield from running_server("pelm-sshd-sudo-", sudoers=["pelmtest ALL=(ALL) NOPASSWD: ALL"])


@pytest.fixture(scope="module")
def asking_server() -> Iterator[SSHServer]:
    """A board whose sudo asks the login user for her password."""
    yield from running_server("pelm-sshd-sudopw-", password=PASSWORD, sudoers=["pelmtest ALL=(root,nobody) ALL"])


@pytest.fixture(scope="module")
def bare_server() -> Iterator[SSHServer]:
    """A board whose login shell finds python and nothing else: no sudo."""
    yield from running_server("pelm-sshd-bare-", system_path=False)


@pytest.fixture
def files(tmp_path: Path) -> Any:
    """The script, and password files of mode 0600: ``files.job``, ``files.right``, ``files.wrong``."""
    class Files:
        job = str(tmp_path / "job.py")
        right = str(tmp_path / "right")
        wrong = str(tmp_path / "wrong")
    Path(Files.job).write_text(SHOWS)
    for path, text in ((Files.right, PASSWORD), (Files.wrong, "not it")):
        Path(path).write_text(text + "\n")
        os.chmod(path, 0o600)
    return Files


@pytest.mark.parametrize("which, options, status, shown", [
    ("sudo_server", ["--sudo"], 0, "0 x'y $(id) ['a b', '$(id)', \"'\"] ''"),
    ("sudo_server", ["--sudo-user", "nobody"], 0, "65534 x'y $(id) ['a b', '$(id)', \"'\"] ''"),
    ("asking_server", ["--sudo", "--sudo-password-file", "right"], 0, "0 x'y $(id) ['a b', '$(id)', \"'\"] ''"),
    # A sudo that asks for no password leaves it unread: the script's input is still empty.
    ("sudo_server", ["--sudo", "--sudo-password-file", "right"], 0, "0 x'y $(id) ['a b', '$(id)', \"'\"] ''"),
    ("asking_server", ["--sudo"], 77, "sudo asks for a password to run as root: give one"),
    ("asking_server", ["--sudo", "--sudo-password-file", "wrong"], 77,
     "sudo refused to run the script as root: sudo: 1 incorrect password attempt"),
    ("asking_server", ["--sudo-user", "daemon", "--sudo-password-file", "right"], 77,
     "sudo refused to run the script as daemon: Sorry, user pelmtest is not allowed to execute"),
    ("sudo_server", ["--sudo-user", "ghost"], 64, "sudo knows no user ghost there (sudo: unknown user ghost)"),
    ("bare_server", ["--sudo"], 127, "there is no sudo (/bin/sh: 1: exec: sudo: not found): install it"),
])
def test_a_run_through_sudo(request, home, files, transport, which, options, status, shown):
    board: SSHServer = request.getfixturevalue(which)
    trust(home, board)
    options = [getattr(files, word, word) for word in options]
    target = board.url
    done = pelm("run", "-t", target, "-i", board.client_key, "--env", "WHAT=x'y $(id)", *transport.args, *options,
                files.job, "a b", "$(id)", "'", home=home)
    assert done.returncode == status, done.stderr
    if status == 0:
        assert done.stdout == shown + "\n"  # the standard input is empty: the password's lines stay unread
    else:
        assert done.stdout == "" and ("pelm: error: the script did not start on %s: " % target) in done.stderr
        # The line of the run's text that sh names differs between the transports' texts.
        assert re.sub(r"/bin/sh: \d+:", "/bin/sh: N:", shown) in re.sub(r"/bin/sh: \d+:", "/bin/sh: N:",
                                                                          done.stderr), done.stderr
    assert PASSWORD not in done.stderr


def test_the_password_reaches_sudo_alone(asking_server, home, files, transport):
    """The script runs as root and looks everywhere on the board for the password: it finds only its own copy."""
    trust(home, asking_server)
    Path(files.job).write_text("PASSWORD = %r\n%s" % (PASSWORD, LOOKS_FOR_PASSWORD))
    done = pelm("run", "-t", asking_server.url, "-i", asking_server.client_key, *transport.args, "--sudo",
                "--sudo-password-file", files.right, files.job, home=home)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "0 []\n"


def test_a_stopped_run_through_sudo_leaves_no_root_script_behind(sudo_server, home, files, transport):
    trust(home, sudo_server)
    Path(files.job).write_text("import os, time\nopen('/opt/pid', 'w').write(str(os.getpid()))\n"
                               "print(os.getuid(), flush=True)\ntime.sleep(60)\n")
    environment = dict(os.environ, HOME=home)
    environment.pop("SSH_AUTH_SOCK", None)
    run = subprocess.Popen([sys.executable, "-m", "varnik", "run", "-t", sudo_server.url, "-i",
                            sudo_server.client_key, *transport.args, "--sudo", files.job], env=environment,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    try:
        assert run.stdout is not None and run.stdout.readline() == "0\n"
        pid = int(Path(sudo_server.opt_path("pid")).read_text())
        run.send_signal(signal.SIGTERM)
        _, stderr = run.communicate(timeout=10)
    finally:
        run.kill()
    assert run.returncode == 143, stderr
    deadline = time.monotonic() + 2
    while os.path.exists("/proc/%d" % pid) and time.monotonic() < deadline:
        time.sleep(0.02)
    alive = os.path.exists("/proc/%d" % pid)
    if alive:
        os.kill(pid, signal.SIGKILL)
    assert not alive, "the root script went on after the run was stopped"


def test_the_target_runs_as_its_sudo_user(sudo_server, connect, transport):
    target = connect(sudo_server, sudo_user="nobody", **transport.options)
    assert type(target).transport == transport.name
    result = target.run(["python", "-c", "import os; print(os.getuid(), os.getcwd())"])
    assert (result["rc"], result["stdout"]) == (0, "65534 %s\n" % sudo_server.home)


@pytest.mark.parametrize("user", ["Root", "root; id", "-u", "1pi", "r" * 33, "$(id)", "pi\n", ""])
def test_a_user_name_that_is_not_plain_is_refused(user):
    with pytest.raises(ValueError, match="is not a user name that sudo may run as"):
        Sudo(user)


@pytest.mark.parametrize("args, refusal", [
    (["-t", "local", "--sudo"], "--sudo runs the script through sudo on SSH targets; local is local"),
    (["-t", "ssh://pi@board", "--sudo-password-file", "right"],
     "--sudo-password-file is the password of --sudo or --sudo-user"),
    (["-t", "ssh://pi@board", "--sudo-user", "root;id"], "is not a user name that sudo may run as"),
])
def test_sudo_options_that_cannot_be_used_are_refused(home, files, args: List[str], refusal: str):
    args = [getattr(files, word, word) for word in args]
    done = pelm("run", *args, files.job, home=home)
    assert done.returncode == 2 and refusal in done.stderr, done.stderr


def test_a_password_file_that_others_may_read_is_refused(home, files):
    os.chmod(files.right, 0o644)
    done = pelm("run", "-t", "ssh://pi@127.0.0.1:1", "--sudo", "--sudo-password-file", files.right, files.job,
                home=home)
    assert done.returncode == 64, done.stderr
    assert "pelm: error: --sudo-password-file: password file %s is readable or writable by others" % files.right \
        in done.stderr
