"""The plugin's options and what the command line says about targets, read once per run."""

import math
import os
from typing import Callable, Dict, List, Optional

import pytest

from varnik.targets_file import TargetsFileError, read_targets_file

#: Seconds a worker of a pool waits for a free target by default.
DEFAULT_POOL_TIMEOUT = 600.0
#: The name of the fixture that gives a host.
FIXTURE = "pelm_host"


class LabSettings:
    """What the command line says about targets."""

    def __init__(self, targets: List[str], named: bool, pool: bool, pool_timeout: float,
                 names: Optional[Dict[str, str]] = None, ssh_transport: Optional[str] = None) -> None:
        #: The target texts, in the order given, each once.
        self.targets = targets
        #: The name shown for a target text, where it is not the text itself (an inventory's host).
        self.names = names or {}
        #: Whether the command line named them (else: the local target).
        self.named = named
        #: Whether each worker takes one free target (else: each test runs on each).
        self.pool = pool
        #: Seconds a worker of a pool waits for a free target.
        self.pool_timeout = pool_timeout
        #: The transport of SSH targets that the command line chose (None: the options', else the default).
        self.ssh_transport = ssh_transport

    def name_of(self, text: str) -> str:
        """The name that reports give the target ``text``: its inventory name, else the text."""
        return self.names.get(text, text)


_SETTINGS = pytest.StashKey[LabSettings]()


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("pelm", "tests on targets through the pelm_host fixture")
    group.addoption("--pelm-target", action="append", dest="pelm_targets", default=[], metavar="TARGET",
                    help="a target for tests that use pelm_host (repeatable): local, local:DIR, "
                         "ssh://[user@]host[:port] or a host alias of ~/.ssh/config (default: local)")
    group.addoption("--pelm-targets-file", action="append", dest="pelm_targets_files", default=[],
                    metavar="FILE",
                    help="a file of targets, one a line; '#' starts a comment (repeatable)")
    group.addoption("--pelm-inventory", dest="pelm_inventory", default=None, metavar="FILE",
                    help="the hosts of an inventory in Ansible's INI or YAML format, named by their names there")
    group.addoption("--pelm-limit", dest="pelm_limit", default=None, metavar="PATTERN",
                    help="only the hosts of --pelm-inventory that PATTERN matches (as pelm run --limit)")
    group.addoption("--pelm-pool", action="store_true", dest="pelm_pool", default=False,
                    help="run each test once, on a free target: each worker (-n) takes one target "
                         "through its lock and keeps it for its session")
    group.addoption("--pelm-pool-timeout", dest="pelm_pool_timeout", default=DEFAULT_POOL_TIMEOUT,
                    metavar="SECONDS", type=float,
                    help="how long a worker of --pelm-pool waits for a free target "
                         "(default: %(default)s; inf: without limit)")
    group.addoption("--pelm-ssh-transport", dest="pelm_ssh_transport", choices=("openssh", "paramiko"),
                    default=None,
                    help="how SSH targets are reached: OpenSSH's client (the default where ssh is 8.4 or "
                         "newer) or paramiko; an ssh_transport of pelm_target_options wins")


def lab_settings(config: pytest.Config) -> LabSettings:
    """The settings of ``config``'s command line, read and checked once.

    Raises :class:`pytest.UsageError` for a targets file that cannot be
    read, a target named twice, or a negative pool timeout.
    """
    settings = config.stash.get(_SETTINGS, None)
    if settings is None:
        settings = _read_settings(config)
        config.stash[_SETTINGS] = settings
    return settings


def _read_settings(config: pytest.Config) -> LabSettings:
    targets: List[str] = []
    named_by: Dict[str, str] = {}

    def add(text: str, source: str) -> None:
        if text in named_by:
            raise pytest.UsageError("pelm: target %r is named twice (%s, %s)" % (text, named_by[text], source))
        named_by[text] = source
        targets.append(text)

    for text in config.getoption("pelm_targets"):
        if not text.strip():
            raise pytest.UsageError("pelm: --pelm-target needs a target, not an empty text")
        add(text.strip(), "--pelm-target")
    for path in config.getoption("pelm_targets_files"):
        if path == "-":
            raise pytest.UsageError("pelm: --pelm-targets-file cannot read standard input under pytest; "
                                    "give the name of a file")
        full = os.path.join(str(config.invocation_params.dir), os.path.expanduser(path))
        try:
            listed = read_targets_file(full)
        except TargetsFileError as exc:
            raise pytest.UsageError("pelm: --pelm-targets-file: %s" % exc) from None
        if not listed:
            raise pytest.UsageError("pelm: --pelm-targets-file: %s names no target" % path)
        for text in listed:
            add(text, path)
    names = _add_inventory(config, add)
    shown: Dict[str, str] = {}
    for text in targets:  # the test ids name each target: no two alike
        name = names.get(text, text)
        if name in shown:
            raise pytest.UsageError("pelm: two targets are named %s: by %s (%s) and by %s (%s); rename the "
                                    "inventory's host" % (name, named_by[shown[name]], shown[name],
                                                          named_by[text], text))
        shown[name] = text
    timeout = config.getoption("pelm_pool_timeout")
    if math.isnan(timeout) or timeout < 0:
        raise pytest.UsageError("pelm: --pelm-pool-timeout must be 0 or more seconds (or inf), not %s" % timeout)
    named = bool(targets)
    return LabSettings(targets if named else ["local"], named, config.getoption("pelm_pool"), timeout, names,
                       config.getoption("pelm_ssh_transport"))


def _add_inventory(config: pytest.Config, add: Callable[[str, str], None]) -> Dict[str, str]:
    """Add the hosts of --pelm-inventory that --pelm-limit chooses; the name of each by its target text."""
    path, pattern = config.getoption("pelm_inventory"), config.getoption("pelm_limit")
    if path is None:
        if pattern is not None:
            raise pytest.UsageError("pelm: --pelm-limit chooses among the hosts of --pelm-inventory FILE")
        return {}
    from varnik.inventory import InventoryError, read_inventory

    try:
        inventory = read_inventory(os.path.join(str(config.invocation_params.dir), os.path.expanduser(path)))
        hosts = inventory.select(pattern)
    except InventoryError as exc:
        raise pytest.UsageError("pelm: %s: %s" % ("--pelm-limit" if exc.exit_status == 64 else "--pelm-inventory",
                                                  exc)) from None
    if not hosts:
        raise pytest.UsageError("pelm: --pelm-inventory: %s names no host" % path)
    warning = inventory.warning()
    if warning is not None:
        config.issue_config_time_warning(pytest.PytestWarning("pelm: " + warning), stacklevel=2)
    for host in hosts:
        add(host.target, "%s, host %s" % (path, host.name))
    return {host.target: host.name for host in hosts}
