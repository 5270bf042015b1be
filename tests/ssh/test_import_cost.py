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


def test_an_alias_target_and_its_lock_leave_url_and_uuid_modules_out():
    # Only a target written as ssh://... needs the URL parser (which the SSH
    # library's own imports bring on some interpreters, after the head start
    # has begun); the lock's token needs no uuid module.
    out = fresh("import sys, varnik.cli\n"
                "from varnik.targets import lock, ssh_config\n"
                "def loaded(): return sorted(m for m in ('urllib.parse', 'uuid') if m in sys.modules)\n"
                "ssh_config.parse_target('pi@board')\n"
                "lock.Holder.of_this_process().to_bytes()\n"
                "print(loaded())\n"
                "print(ssh_config.parse_target('ssh://p%69@Board:2222'), loaded())\n")
    assert out.splitlines() == ["[]", "('pi', 'Board', 2222) ['urllib.parse']"]


@pytest.mark.skipif(importlib.util.find_spec("importlib.metadata") is None, reason="no importlib.metadata before 3.8")
def test_paramiko_version_without_importing_the_metadata_library():
    out = fresh("import sys, varnik.targets.ssh, paramiko\n"
                "print('importlib.metadata' in sys.modules)\n"
                "import importlib.metadata\n"
                "print(type(importlib.metadata).__name__, hasattr(importlib.metadata, 'distributions'))\n"
                "print(paramiko.__version__ == importlib.metadata.version('paramiko'))\n")
    assert out.splitlines() == ["False", "module True", "True"]


def make_package(root, name: str, infos: dict) -> None:
    (root / name).mkdir()
    (root / name / "__init__.py").write_text("")
    for info, metadata in infos.items():
        (root / info).mkdir()
        (root / info / "METADATA").write_text(metadata)


@pytest.mark.parametrize("infos, expected", [
    ({"fakepkg-1.2.3.dist-info": "Metadata-Version: 2.1\nName: fakepkg\nVersion: 1.2.3\n\nVersion: 9\n"}, "1.2.3"),
    ({"FakePkg-2.0.dist-info": "Name: FakePkg\nVersion:  2.0 \n"}, "2.0"),
    # Two installs, or none that says its version: the metadata library decides.
    ({"fakepkg-1.0.dist-info": "Version: 1.0\n", "fakepkg-2.0.dist-info": "Version: 2.0\n"}, None),
    ({"fakepkg-1.0.dist-info": "Name: fakepkg\n\nVersion: 1.0\n"}, None),
    ({"fakepkg-1.0.egg-info": "Version: 1.0\n"}, None),
    ({}, None),
])
def test_version_beside_a_package(tmp_path, monkeypatch, infos, expected):
    from varnik.targets._paramiko import _version_beside

    make_package(tmp_path, "fakepkg", infos)
    monkeypatch.syspath_prepend(str(tmp_path))
    assert _version_beside("fakepkg") == expected
    assert _version_beside("no_such_package_here") is None
