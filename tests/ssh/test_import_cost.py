"""What a one-shot run imports before its first packet: no more than it needs."""

import importlib.util
import subprocess
import sys

import pytest


def fresh(code: str) -> str:
    done = subprocess.run([sys.executable, "-W", "ignore", "-c", code], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


@pytest.mark.skipif(importlib.util.find_spec("invoke") is None, reason="paramiko here does not use invoke")
def test_invoke_waits_until_something_uses_it():
    out = fresh("import sys, varnik.targets.ssh\n"
                "print(sorted(m for m in sys.modules if m.split('.')[0] == 'invoke'))\n"
                "import paramiko.config\n"
                "config = paramiko.config.SSHConfig.from_text('Match exec true\\n    Port 2345\\n')\n"
                "print(config.lookup('b')['port'])\n"
                "from invoke import Context\n"
                "print(sys.modules['invoke'].Context is Context, 'invoke.tasks' in sys.modules)\n")
    assert out.splitlines() == ["['invoke']", "2345", "True True"]


def test_command_and_local_target_leave_ssh_and_fleet_modules_out(tmp_path):
    # The SSH modules are for SSH targets; the thread pool for runs, json for
    # --json and for the lock's record (taken after an SSH target connects),
    # temporary files for --group and --json.
    pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")
    out = fresh("import sys, varnik.cli, varnik.host.service.pelm\n"
                "from varnik.targets import open_target\n"
                "open_target(%r).close()\n"
                "print(sorted(m for m in ('paramiko', 'varnik.targets.ssh', 'varnik.targets.ssh_config',\n"
                "                         'concurrent.futures', 'json', 'tempfile') if m in sys.modules))\n"
                % ("local:%s" % tmp_path))
    assert out.splitlines() == ["[]"]
