"""Tests on boards: the pytest plugin of pelm and its ``pelm_host`` fixture.

The plugin comes with the package (entry point ``pytest11``), so pytest
loads it in every run of an environment where the package is installed.
It costs a run that does not use it nothing: it adds its options and
otherwise waits until a test asks for ``pelm_host``; only then are the
targets opened and the compiled module and the SSH library imported.

A test that takes the fixture ``pelm_host`` gets a ``Pelm`` host on a
target::

    def test_the_board_runs_linux(pelm_host):
        [result] = pelm_host.run_wrapper_method(
            {"wrapper": ScriptWrapper("import os\\nprint(os.uname().sysname)"),
             "method": "script", "params": {}})
        assert result["stdout"] == ["Linux"]

Targets come from ``--pelm-target TARGET`` (repeatable) and
``--pelm-targets-file FILE`` (repeatable; see :mod:`varnik.targets_file`),
in the words of ``pelm run --target``, and from ``--pelm-inventory FILE``
with ``--pelm-limit PATTERN`` (see :mod:`varnik.inventory`), whose hosts
are named in test ids by their inventory names.  Without either, the local target:
the same default as ``pelm run`` and ``Pelm()``, so a test file written on a
desk runs there as it is, and runs on the lab's boards once they are named.

Each target
    By default a test that takes ``pelm_host`` runs once for each target,
    with the target's name in its id (``test_the_board_runs_linux[board7]``).
    Each target's host is made and connected once per test session, at the
    first test that needs it, and closed when the session ends.  A target
    that cannot be reached fails the setup of its first test with the
    reason, and of each later test of it at once, without trying again.
    So does a target that stops answering, or whose connection is lost and
    cannot be made again, during a test: the tests of it that are left fail
    at once with that first reason, instead of each waiting out a timeout.
    Under pytest-xdist (``-n N``) the plugin keeps all the tests of one
    target on one worker (it sets ``--dist loadgroup`` when the command line
    names targets and leaves ``--dist`` out), so that its workers never take
    turns at one board's lock; with another ``--dist`` given, it says so at
    the start.

A pool of targets (``--pelm-pool``)
    Each test runs once, on any free target.  Every worker of pytest-xdist
    (or pytest itself, without ``-n``) takes a free target from the list at
    its first test that needs one and keeps it for the rest of its session.
    A target is taken by holding its lock (:meth:`varnik.targets.base.Target.lock`),
    which lives on the target itself: no two workers drive one board at
    once, and neither does any other process, of this machine or another,
    that takes the lock.  A worker that finds every target
    busy waits for one to be freed, up to ``--pelm-pool-timeout`` seconds
    (default 600; ``inf`` waits without limit), then fails its tests with
    who holds each target.  With more workers than targets, the workers left
    over wait until another one ends its session; ``-n auto`` starts one
    worker per target.  A target that cannot be reached, or whose lock
    fails (other than by being held) a few times running, is left out of
    the pool, with a warning; so is one that stops answering during a
    test, and its worker takes another free target for its next tests.

Each failure names its target: in a test's id without a pool; with one, in
the failure's heading (``test_x on board7``) and at the start of its
message, so in the short summary too.  Either way each test's JUnit XML
record has the property ``pelm_target``.  An inventory's host goes by its
inventory name in each.

The SSH library's own log records (a server's banner that did not come,
with its traceback) are kept out of the logs that pytest captures: from the
first test that takes ``pelm_host`` to the end of the session, the plugin
sets the level of the ``paramiko`` logger above ``CRITICAL``, unless that
logger has a level of its own or a level is given for pytest's logs:
``--log-level``, ``--log-cli-level`` or ``--log-file-level`` (or their
ini settings).

``pelm_target_options`` is a session fixture that gives the options the
plugin passes with every target text (``Pelm(text, **options)``, see
:func:`varnik.targets.open_target`); it gives none, and a ``conftest.py``
overrides it to set, for instance, ``identity`` or ``timeout``.
"""

# pytest registers this module alone as the plugin: each hook and fixture is
# named here once, from the module of its part.
from varnik.pytest_plugin.fixtures import _pelm_lab as _pelm_lab
from varnik.pytest_plugin.fixtures import pelm_host as pelm_host
from varnik.pytest_plugin.fixtures import pelm_target_options as pelm_target_options
from varnik.pytest_plugin.given_up import pytest_runtest_setup as pytest_runtest_setup
from varnik.pytest_plugin.report import pytest_report_header as pytest_report_header
from varnik.pytest_plugin.report import pytest_runtest_makereport as pytest_runtest_makereport
from varnik.pytest_plugin.scheduling import pytest_cmdline_main as pytest_cmdline_main
from varnik.pytest_plugin.scheduling import pytest_configure as pytest_configure
from varnik.pytest_plugin.scheduling import pytest_configure_node as pytest_configure_node
from varnik.pytest_plugin.scheduling import pytest_generate_tests as pytest_generate_tests
from varnik.pytest_plugin.scheduling import pytest_xdist_auto_num_workers as pytest_xdist_auto_num_workers
from varnik.pytest_plugin.settings import DEFAULT_POOL_TIMEOUT as DEFAULT_POOL_TIMEOUT
from varnik.pytest_plugin.settings import FIXTURE as FIXTURE
from varnik.pytest_plugin.settings import LabSettings as LabSettings
from varnik.pytest_plugin.settings import lab_settings as lab_settings
from varnik.pytest_plugin.settings import pytest_addoption as pytest_addoption

__all__ = ["DEFAULT_POOL_TIMEOUT", "LabSettings", "pelm_host", "pelm_target_options"]
