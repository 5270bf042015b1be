"""What earlier runs left where the OpenSSH transport keeps a target's connection: the next run goes on, or says why.

A run killed at the wrong moment, or a careless user, leaves a file, a
FIFO, a link or a directory where the master's socket or its lock file go;
a session that has ended leaves XDG_RUNTIME_DIR naming a directory that is
gone.  The next ``pelm run`` must neither hang nor follow a link out of the
private directory.
"""

import os
import re
import signal
import stat
import subprocess

import pytest

from varnik.exit_status import ExitStatus
from varnik_standin.openssh_server import SSHServer
from varnik_standin.ssh_helpers import needs_sshd, pelm, trust

pytestmark = needs_sshd

#: How long a run may take here: a run that hangs on what it finds is a failure, not a wait.
LIMIT = 30


def _fifo(path: str, outside: str) -> None:
    os.mkfifo(path)


def _link(path: str, outside: str) -> None:
    os.symlink(outside, path)


def _file(path: str, outside: str) -> None:
    with open(path, "w") as junk:
        junk.write("junk\n")


def _directory(path: str, outside: str) -> None:
    os.mkdir(path)
    open(os.path.join(path, "inside"), "w").close()


def run(server: SSHServer, home: str, args, tmp_path, *more, env=None, persist="0"):
    job = tmp_path / "job.py"
    job.write_text("print('ran')\n")
    return pelm("run", "-t", server.url, "-i", server.client_key, "--persist", persist, *args, *more, str(job),
                home=home, env=env, timeout=LIMIT)


@pytest.fixture
def openssh(home, runtime, monkeypatch):
    """pelm's arguments for the OpenSSH transport, whose client finds the known hosts of the test's home."""
    monkeypatch.setenv("PELM_SSH_TRANSPORT", "openssh")
    config = os.path.join(home, "ssh_config")
    with open(config, "w") as out:
        out.write("Host *\n  UserKnownHostsFile %s\n" % os.path.join(home, ".ssh", "known_hosts"))
    return ["--ssh-config", config]


@pytest.mark.parametrize("where", ["socket", "lock file"])
@pytest.mark.parametrize("leave", [_fifo, _link, _file, _directory], ids=["fifo", "link", "file", "directory"])
def test_what_is_left_where_the_master_keeps_its_files_is_replaced_or_named(server, home, openssh, runtime,
                                                                             tmp_path, where, leave):
    trust(home, server)
    assert run(server, home, openssh, tmp_path).returncode == 0  # makes the lock file, and so finds its name
    directory = os.path.join(runtime, "pelm-ssh")
    [lock] = [name for name in os.listdir(directory) if name.endswith(".lock")]
    path = os.path.join(directory, lock if where == "lock file" else lock[:-len(".lock")])
    if os.path.lexists(path):
        os.unlink(path)
    outside = str(tmp_path / "outside")
    leave(path, outside)
    done = run(server, home, openssh, tmp_path)
    if leave is _directory:
        assert (done.returncode, done.stdout) == (ExitStatus.EX_CANTCREAT, "")
        assert done.stderr == "pelm: error: %s, where pelm keeps an SSH connection's files, is a directory; " \
                              "remove it\n" % path
    else:
        assert (done.returncode, done.stdout, done.stderr) == (0, "ran\n", "")
        assert not os.path.lexists(outside)  # no link was followed out of the directory
        if where == "lock file":
            assert stat.S_ISREG(os.lstat(path).st_mode)


@pytest.mark.parametrize("leave", [_fifo, _link, _file, _directory], ids=["fifo", "link", "file", "directory"])
def test_what_is_left_where_the_clients_version_is_kept_is_passed_over(server, home, openssh, runtime, tmp_path,
                                                                         leave):
    trust(home, server)
    assert run(server, home, openssh, tmp_path).returncode == 0  # makes the directory
    path = os.path.join(runtime, "pelm-ssh", "client-version")
    if os.path.lexists(path):
        os.unlink(path)
    outside = str(tmp_path / "outside")
    leave(path, outside)
    done = run(server, home, openssh, tmp_path)  # a FIFO's writer never waited for
    assert (done.returncode, done.stdout, done.stderr) == (0, "ran\n", "")
    assert not os.path.lexists(outside)


def test_a_runtime_directory_that_is_gone_is_passed_over(server, home, openssh, runtime, tmp_path):
    trust(home, server)
    cache = os.path.join(runtime, "cache")
    done = run(server, home, openssh, tmp_path,
               env={"XDG_RUNTIME_DIR": os.path.join(runtime, "gone"), "XDG_CACHE_HOME": cache})
    assert (done.returncode, done.stdout, done.stderr) == (0, "ran\n", "")
    assert os.listdir(os.path.join(cache, "pelm-ssh"))  # the lock file of its master, beside its socket
    assert not os.path.exists(os.path.join(runtime, "gone"))


@pytest.fixture
def stopped_master(server, home, openssh, runtime, tmp_path):
    """The master that a run left, stopped (SIGSTOP): its socket is there, and nothing answers on it."""
    trust(home, server)
    done = run(server, home, openssh, tmp_path, persist="60")
    assert done.returncode == 0, done.stderr
    directory = os.path.join(runtime, "pelm-ssh")
    [socket] = [name for name in os.listdir(directory) if re.match(r"[0-9a-f]{16}\Z", name)]
    found = subprocess.run(["ssh", "-o", "ControlPath=%s" % os.path.join(directory, socket), "-O", "check", "x"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    pid = int(re.search(r"pid=(\d+)", found.stdout).group(1))
    os.kill(pid, signal.SIGSTOP)
    try:
        yield pid
    finally:
        os.kill(pid, signal.SIGCONT)
        os.kill(pid, signal.SIGTERM)


def test_a_master_that_does_not_answer_is_passed_over(server, home, openssh, tmp_path, stopped_master):
    closed = pelm("close", home=home, env={"PELM_SSH_TRANSPORT": "openssh"}, timeout=LIMIT)
    assert (closed.returncode, closed.stdout) == (0, ""), closed.stderr
    assert "did not answer within" in closed.stderr
    done = run(server, home, openssh, tmp_path, "--connect-timeout", "2")
    assert (done.returncode, done.stdout) == (0, "ran\n"), done.stderr
    assert "did not answer within 2 s" in done.stderr
