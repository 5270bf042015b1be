"""Fixtures for the tests of the pelm extension module.

Tests in this directory use the installed module (``pip install .[test]``)
together with the installed ``varnik`` framework layer.  Import scenarios run
in child interpreters against a small stand-in framework written to a
temporary directory (:class:`FrameworkTree`), with a copy of the built
extension placed where ``varnik.host.service.pelm`` is looked for.
"""

import importlib
import importlib.util
import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path
from types import ModuleType
from typing import Any, Dict, List

import pytest

from modsupport import MODULE_NAME, HostClasses, Log, Wrapper, make_host_classes

HERE = Path(__file__).resolve().parent
MARK = "@@probe@@"

ENUM_PY = '''
class Member:
    """A stand-in enumeration member, one object per name."""
    def __init__(self, name):
        self.name = name
    def __repr__(self):
        return "<member %s>" % self.name

class HostType:
    """A stand-in enumeration."""
    LINUX = Member("LINUX")
    PELM = Member("PELM")

class CommandType:
    """A stand-in enumeration."""
    SSH = Member("SSH")
    DUALSSH = Member("DUALSSH")
    LOCAL = Member("LOCAL")

class OSVersion:
    """A stand-in enumeration."""
    Linux = Member("Linux")
'''

LINUX_PY = '''
class Linux:
    def run_wrapper_method(self, params):
        return ("base", params)
'''

#: The stand-in framework: just what the module imports, no import
#: statements of its own (so a replaced ``__import__`` cannot interfere).
DEFAULT_FILES = {
    "varnik/__init__.py": "",
    "varnik/config/__init__.py": "",
    "varnik/config/enum.py": ENUM_PY,
    "varnik/exception/__init__.py": "",
    "varnik/exception/wrapper_exception.py": "class WrapperException(Exception):\n    pass\n",
    "varnik/host/__init__.py": "",
    "varnik/host/linux/__init__.py": "",
    "varnik/host/linux/linux.py": LINUX_PY,
    "varnik/host/service/__init__.py": "",
}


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


class FrameworkTree:
    """A temporary stand-in framework with a copy of the built extension."""

    def __init__(self, root: Path, ext_path: str) -> None:
        self.root = root
        for rel, text in DEFAULT_FILES.items():
            self.write(rel, text)
        self.ext = root / "varnik" / "host" / "service" / os.path.basename(ext_path)
        shutil.copyfile(ext_path, str(self.ext))
        shutil.copyfile(str(HERE / "child_probe.py"), str(root / "_probe.py"))

    def write(self, rel: str, text: str) -> None:
        """Write (or replace) the file ``rel`` of the tree, dedenting ``text``."""
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))

    def run_all(self, code: str, timeout: float = 120) -> List[Dict[str, Any]]:
        """Run ``code`` in a fresh interpreter; every report it emitted."""
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(
            [str(self.root)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        env["PELM_TEST_EXT"] = str(self.ext)
        script = "from _probe import *\n" + textwrap.dedent(code)
        proc = subprocess.run([sys.executable, "-c", script], cwd=str(self.root), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=timeout)
        reports = [json.loads(line[len(MARK):]) for line in proc.stdout.splitlines()
                   if line.startswith(MARK)]
        if proc.returncode != 0 or not reports:
            pytest.fail("child failed (rc %d)\nstdout:\n%s\nstderr:\n%s"
                        % (proc.returncode, proc.stdout, proc.stderr))
        return reports

    def run(self, code: str, timeout: float = 120) -> Dict[str, Any]:
        """Run ``code`` in a fresh interpreter; its one report."""
        reports = self.run_all(code, timeout)
        assert len(reports) == 1, reports
        return reports[0]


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
