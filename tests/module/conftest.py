"""Fixtures for the tests of the pelm extension module.

Tests in this directory use the installed module (``pip install .[test]``)
together with the installed ``varnik`` framework layer.  Import scenarios run
in child interpreters against a small stand-in framework written to a
temporary directory (``varnik_standin.scenario.FrameworkTree``), with a copy of the built
extension placed where ``varnik.host.service.pelm`` is looked for.
"""

import importlib
import os
from pathlib import Path
from types import ModuleType
from typing import Any

import pytest

from varnik_standin.recording import MODULE_NAME, HostClasses, Log, Wrapper, make_host_classes
from varnik_standin.scenario import FrameworkTree


@pytest.fixture(scope="session")
def pelm() -> ModuleType:
    """The installed module, imported into the test process."""
    return importlib.import_module(MODULE_NAME)


@pytest.fixture(scope="session")
def ext_path(pelm: ModuleType) -> str:
    """Path of the installed extension file."""
    origin = pelm.__spec__.origin
    assert origin and os.path.isfile(origin), origin
    return origin


@pytest.fixture
def tree(tmp_path: Path, ext_path: str) -> FrameworkTree:
    """A fresh stand-in framework tree for one import scenario."""
    return FrameworkTree(tmp_path, ext_path)


@pytest.fixture(scope="session")
def host_classes(pelm: ModuleType) -> HostClasses:
    """The recording host classes, made once on the imported ``Pelm``."""
    return make_host_classes(pelm.Pelm, pelm.Linux)


@pytest.fixture
def log() -> Log:
    """The shared record of the calls the module makes into the framework."""
    return []


@pytest.fixture
def host(host_classes: HostClasses, log: Log) -> Any:
    """A recording Pelm host."""
    return host_classes.host(log)


@pytest.fixture
def wrapper(log: Log) -> Wrapper:
    """A recording wrapper of session type "raspi_cmd" whose ``can`` says yes."""
    return Wrapper(log)
