"""Target options as one typed set: made from keywords once, each kind of target taking its own, passed whole."""

import dataclasses
import inspect
from pathlib import Path
from typing import Any, Dict

import pytest

from varnik.host.linux.linux import Linux, RunSettings
from varnik.targets import LOCAL_OPTIONS, SSH_OPTIONS, open_target
from varnik.targets.local import LocalTarget
from varnik.targets.options import LocalOptions, Secret, SSHOptions, TargetOptions
from varnik.targets.ssh import SSHTarget


@pytest.mark.parametrize("keywords, local, ssh", [
    ({}, LocalOptions(), SSHOptions()),
    ({"timeout": 3}, LocalOptions(timeout=3), SSHOptions(timeout=3)),
    ({"root": "/r", "python": "py", "identity": "/k", "connect_timeout": 2.5, "port": 2222},
     LocalOptions(root="/r", python="py"), SSHOptions(identity="/k", connect_timeout=2.5, port=2222)),
    # None stands for an option not given, so a caller can pass its defaults through.
    ({"root": None, "known_hosts": None, "no_such_option": None}, LocalOptions(), SSHOptions()),
])
def test_keywords_become_each_kind_of_target_its_own(keywords: Dict[str, Any], local: LocalOptions,
                                                      ssh: SSHOptions) -> None:
    assert TargetOptions.from_keywords(keywords) == TargetOptions(local=local, ssh=ssh)


def test_every_option_has_a_meaning_and_the_local_ones_are_the_targets_keywords() -> None:
    assert list(LOCAL_OPTIONS) == [f.name for f in dataclasses.fields(LocalOptions)]
    assert list(SSH_OPTIONS) == [f.name for f in dataclasses.fields(SSHOptions)]
    assert all(meaning for meaning in list(LOCAL_OPTIONS.values()) + list(SSH_OPTIONS.values()))
    # open_target hands each field of LocalOptions to the local target under its own name.
    assert set(inspect.signature(LocalTarget).parameters) - {"name"} == set(LOCAL_OPTIONS)


def test_a_password_given_as_text_is_hidden_at_once() -> None:
    options = TargetOptions.from_keywords({"password": "pa55-w0rd", "timeout": 1})
    assert isinstance(options.ssh.password, Secret) and options.ssh.password.reveal() == "pa55-w0rd"
    assert "pa55-w0rd" not in repr(options) + str(options)
    kept = Secret("x")
    assert SSHOptions.from_keywords({"password": kept}).password is kept


@pytest.mark.parametrize("keywords, refused", [
    ({"timout": 1}, "timout"),
    ({"root": "/r", "identty": "k", "roots": 2}, "identty, roots"),
])
def test_an_option_that_no_target_knows_is_refused_by_its_name(keywords: Dict[str, Any], refused: str) -> None:
    with pytest.raises(TypeError, match="unknown target option\\(s\\): %s " % refused):
        TargetOptions.from_keywords(keywords)
    with pytest.raises(TypeError, match="unknown SSH target option"):
        SSHOptions.from_keywords(keywords)


def test_options_given_whole_reach_the_target_as_given_by_keywords(tmp_path: Path,
                                                                  monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setenv("HOME", str(tmp_path / "home"))  # no ~/.ssh/config of the user's
    root = str(tmp_path / "r")
    whole = TargetOptions(local=LocalOptions(root=root, timeout=5),
                          ssh=SSHOptions(user="admin", port=2200, timeout=7, connect_timeout=3))
    for target in (open_target("local", whole), Linux("local", target_options=whole).target):
        assert isinstance(target, LocalTarget) and (target.root, target.timeout) == (root, 5)
    for target in (open_target("ssh://pi@board", whole), Linux("board", target_options=whole).target,
                   Linux("board", user="admin", port=2200, timeout=7, connect_timeout=3).target):
        assert isinstance(target, SSHTarget)
        settings = target.settings
        assert (settings.user, settings.port, settings.command_timeout, settings.connect_timeout) == \
            ("admin", 2200, 7, 3)


def test_run_settings_given_whole_are_the_hosts(tmp_path: Path) -> None:
    settings = RunSettings(env={"K": "V"}, cwd="/opt", script_args=("a",), keep_output=False, lock_timeout=0)
    with Linux("local:" + str(tmp_path), settings=settings) as host:
        assert host.settings is settings
    with Linux("local:" + str(tmp_path), env={"K": "V"}, cwd="/opt", script_args=["a"], keep_output=False,
               lock_timeout=0) as host:
        assert host.settings == settings


@pytest.mark.parametrize("make", [
    lambda root: Linux(root, settings=RunSettings(), env={"K": "V"}),
    lambda root: Linux(root, settings=RunSettings(), uploads=[("a", None)]),
    lambda root: Linux(root, settings=RunSettings(), lock_timeout=0),
    lambda root: Linux(root, target_options=TargetOptions(), timeout=3),
    lambda root: Linux(LocalTarget(root=root[len("local:"):]), target_options=TargetOptions()),
    lambda root: open_target(root, TargetOptions(), timeout=3),
], ids=["env", "uploads", "lock_timeout", "target keyword", "opened target", "open_target"])
def test_a_setting_is_given_one_way_only(tmp_path: Path, make: Any) -> None:
    with pytest.raises(TypeError):
        make("local:" + str(tmp_path))
