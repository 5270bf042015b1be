"""Options passed from Python reach the target that open_target makes; unknown ones are refused."""

import os

import pytest

from varnik.host.linux.linux import Linux
from varnik.targets import LOCAL_OPTIONS, SSH_OPTIONS, open_target
from varnik.targets.local import LocalTarget
from varnik.targets.ssh import SSHTarget


@pytest.mark.paramiko_transport
def test_python_options_reach_an_ssh_target(home, tmp_path):
    config = tmp_path / "config"
    config.write_text("Host board\n    HostName 192.0.2.9\n    User pi\n    Port 2200\n")
    options = dict(known_hosts=str(tmp_path / "kh"), ssh_config=str(config), keepalive_interval=2,
                   keepalive_count_max=4, allow_agent=False, look_for_keys=False, user="admin", port=2222,
                   connect_timeout=3, timeout=7, accept_new_host_key=True)
    for target in (open_target("board", **options), Linux("board", **options).target):
        assert isinstance(target, SSHTarget)
        settings = target.settings
        assert (settings.hostname, settings.user, settings.port) == ("192.0.2.9", "admin", 2222)
        assert settings.known_hosts == str(tmp_path / "kh")
        assert (settings.keepalive_interval, settings.keepalive_count_max) == (2, 4)
        assert (settings.allow_agent, settings.look_for_keys) == (False, False)
        assert (settings.connect_timeout, settings.command_timeout, settings.accept_new_host_key) == (3, 7, True)


@pytest.mark.parametrize("text", ["local", "local:/tmp/pelm-options-root", None, "ssh://pi@board", "board"])
@pytest.mark.parametrize("option", ["timout", "identty", "roots"])
def test_unknown_option_is_refused_by_every_kind_of_target(home, text, option):
    with pytest.raises(TypeError, match=option):
        open_target(text, **{option: 5})
    with pytest.raises(TypeError, match=option):
        Linux(text, **{option: 5})


def test_options_of_the_other_kind_are_left_aside(home, tmp_path):
    local = open_target("local", root=str(tmp_path / "r"), timeout=5, identity="/no/such/key", known_hosts="/kh")
    assert isinstance(local, LocalTarget) and (local.root, local.timeout) == (str(tmp_path / "r"), 5)
    remote = open_target("ssh://pi@board", root="/r", python="py", timeout=4)
    assert isinstance(remote, SSHTarget) and remote.settings.command_timeout == 4
    assert set(LOCAL_OPTIONS) == {"root", "python", "timeout"}
    assert {"identity", "known_hosts", "ssh_config", "timeout"} <= set(SSH_OPTIONS)
    assert os.path.isdir(str(tmp_path / "r"))
