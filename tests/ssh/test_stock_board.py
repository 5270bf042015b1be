"""A stock board, whose /opt belongs to root: the run says what to do, and the README's preparation works."""

import os
import shutil
import subprocess
import sys

import pytest

from varnik.host.linux.linux import Linux
from varnik.targets.errors import TargetError
from varnik.targets.ssh import LOCK_PATH
from varnik_standin.ssh_helpers import needs_sshd, running_server, trust

pytestmark = needs_sshd

SCRIPT = "/opt/custom_raspi_cmd.py"
ADVICE = "sudo setfacl -m u:pelmtest:rwx /opt && sudo chmod +t /opt"


@pytest.fixture
def stock_server():
    yield from running_server("pelm-sshd-stock-", opt_owner="root")


def run_script(target):
    with Linux(target) as host, target.lock(timeout=5):
        host.delete_file(SCRIPT)
        host.create_file(SCRIPT)
        host.write_to_file(SCRIPT, "print('ran')")
        return host.run({"command": ["python", SCRIPT], "checkrc": 1})


@pytest.mark.parametrize("first_step", ["the lock", "the script"])
def test_a_root_owned_opt_fails_with_what_to_do(stock_server, connect, first_step):
    target = connect(stock_server)
    with pytest.raises(TargetError) as denied:
        if first_step == "the lock":
            run_script(target)
        else:
            Linux(target).create_file(SCRIPT)
    message = str(denied.value)
    assert denied.value.exit_status == 74
    assert "Permission denied" in message and ADVICE in message and "Preparing a board" in message
    # A host's first file operation takes the target's lock, so the lock is what fails first either way.
    assert LOCK_PATH in message


@pytest.mark.paramiko_transport
def test_pelm_run_on_a_stock_board_is_one_line_with_status_74(stock_server, home, tmp_path):
    pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")
    trust(home, stock_server)
    job = tmp_path / "job.py"
    job.write_text("print('ran')\n")
    env = dict((k, v) for k, v in os.environ.items() if k != "SSH_AUTH_SOCK")
    env["HOME"] = home
    done = subprocess.run([sys.executable, "-m", "varnik", "run", "--target", stock_server.url,
                           "--identity", stock_server.client_key, str(job)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env,
                          timeout=60)
    assert done.returncode == 74
    [line] = done.stderr.splitlines()
    assert line.startswith("pelm: error: ") and "Permission denied" in line and ADVICE in line


@pytest.mark.skipif(shutil.which("setfacl") is None or shutil.which("nsenter") is None,
                    reason="needs setfacl (Debian: acl) and nsenter")
def test_the_readmes_preparation_lets_the_login_user_and_no_one_else_write_opt(stock_server, connect):
    # On the board, as the README says: the ACL names the login user alone.  Its mask makes /opt look
    # writable by its group, which is refused until the sticky bit keeps others from replacing our files.
    acl, sticky = ADVICE.split(" && ")
    stock_server.as_root(*acl.split()[1:])
    target = connect(stock_server)
    with pytest.raises(TargetError) as refused:
        run_script(target)
    assert refused.value.exit_status == 74 and "sudo chmod +t /opt" in str(refused.value)
    stock_server.as_root(*sticky.split()[1:])
    assert run_script(target)["stdout"] == "ran\n"
    assert os.stat(stock_server.opt_path("")).st_uid == 0
    assert os.stat(stock_server.opt_path("")).st_mode & 0o1000
    acl = subprocess.run(["nsenter", "-t", str(stock_server.process.pid), "-m", "getfacl", "-cp", "/opt"],
                         stdout=subprocess.PIPE, universal_newlines=True, check=True).stdout.split()
    assert sorted(entry for entry in acl if not entry.startswith("mask::")) == [
        "group::r-x", "other::r-x", "user::rwx", "user:pelmtest:rwx"]
    owner = os.stat(stock_server.opt_path("custom_raspi_cmd.py")).st_uid
    assert owner == stock_server.uid
