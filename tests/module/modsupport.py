"""Helpers shared by the tests of the pelm extension module.

Importable from the test files because pytest puts this directory on
``sys.path`` (rootdir-relative "prepend" import mode, no ``__init__.py``).
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path
from types import TracebackType
from typing import Any, Dict, List, NamedTuple, Optional, Tuple

MODULE_NAME = "varnik.host.service.pelm"

#: File name of the traceback entries the module adds: two backslash
#: characters between the parts, 35 characters in all.
TB_FILENAME = "src\\\\varnik\\\\host\\\\service\\\\pelm.py"
#: File name carried by the methods' code objects: single backslashes.
CODE_FILENAME = "src\\varnik\\host\\service\\pelm.py"

RWM_NAME = MODULE_NAME + ".Pelm.run_wrapper_method"
RAW_NAME = MODULE_NAME + ".Pelm._raspi_cmd_method"
INIT_NAME = "init " + MODULE_NAME

SCRIPT_PATH = "/opt/custom_raspi_cmd.py"

assert len(TB_FILENAME) == 35 and len(CODE_FILENAME) == 31

HERE = Path(__file__).resolve().parent
MARK = "@@probe@@"


class Entry(NamedTuple):
    """One traceback entry: the code's name, its file and the line."""

    name: str
    filename: str
    line: int


def tb_entries(tb: Optional[TracebackType]) -> List[Entry]:
    """Every entry of a traceback chain, outermost first."""
    out = []  # type: List[Entry]
    while tb is not None:
        code = tb.tb_frame.f_code
        out.append(Entry(code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return out


def module_entries(exc: BaseException) -> List[Entry]:
    """The entries of ``exc``'s traceback that the module added."""
    return [e for e in tb_entries(exc.__traceback__) if e.filename == TB_FILENAME]


def last_tb(exc: BaseException) -> TracebackType:
    """The innermost traceback object of ``exc``."""
    tb = exc.__traceback__
    assert tb is not None
    while tb.tb_next is not None:
        tb = tb.tb_next
    return tb


def last_entry(exc: BaseException) -> Entry:
    """The innermost entry of ``exc``'s traceback."""
    return tb_entries(last_tb(exc))[0]


def module_tb(exc: BaseException, line: int) -> TracebackType:
    """The traceback object of the module's (single) entry at ``line``."""
    tb = exc.__traceback__
    found = []
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == TB_FILENAME and tb.tb_lineno == line:
            found.append(tb)
        tb = tb.tb_next
    assert len(found) == 1, tb_entries(exc.__traceback__)
    return found[0]


def refcount(obj: object) -> int:
    """``sys.getrefcount`` without the reference of this call's argument."""
    return sys.getrefcount(obj) - 1


Log = List[Tuple[Any, ...]]


def _record(log: Log, name: str, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> None:
    """Append one call; keyword arguments (which the module never passes) show up as a dict."""
    log.append((name,) + args + ((kwargs,) if kwargs else ()))


class Wrapper:
    """A wrapper object that records ``session_type`` reads and ``can`` calls."""

    def __init__(self, log: Log, session_type: Any = "raspi_cmd", answer: Any = True,
                 text: str = "W") -> None:
        self.log = log
        self._session_type = session_type
        self.answer = answer
        self.text = text

    @property
    def session_type(self) -> Any:
        self.log.append(("session_type",))
        return self._session_type

    def can(self, *args: Any, **kwargs: Any) -> Any:
        _record(self.log, "can", args, kwargs)
        return self.answer

    def __str__(self) -> str:
        return self.text


class Request:
    """A wrapper request (a mapping with ``get``) that records its reads."""

    def __init__(self, log: Log, data: Dict[str, Any]) -> None:
        self.log = log
        self.data = data

    def get(self, *args: Any, **kwargs: Any) -> Any:
        _record(self.log, "get", args, kwargs)
        return self.data.get(*args)


class HostClasses(NamedTuple):
    """The recording host classes made for one import of the module."""

    base: type
    host: type


def make_host_classes(pelm_class: type, linux_class: type) -> HostClasses:
    """A recording host: a subclass of ``Pelm`` whose inherited side records.

    Its method resolution order is host, Pelm, base, Linux: the base's
    ``run_wrapper_method`` is the one ``Pelm`` delegates to, and every host
    operation the module calls is a recording override.
    """

    class RecordingBase(linux_class):  # type: ignore[misc, valid-type]
        """Stands in for the inherited host behaviour."""

        def run_wrapper_method(self, *args: Any, **kwargs: Any) -> Any:
            _record(self.log, "base.run_wrapper_method", args, kwargs)
            return self.base_result

    class RecordingHost(pelm_class, RecordingBase):  # type: ignore[misc, valid-type]
        """A Pelm host whose framework operations record their calls."""

        def __init__(self, log: Log) -> None:  # no target: Linux.__init__ is not run
            self.log = log
            self.base_result = object()
            self.script = ["line 1", "line 2"]  # type: Any
            self.run_result = {"rc": 0, "stdout": "out", "stderr": ""}  # type: Any

        def __repr__(self) -> str:
            return "<recording host>"

        def activate_can(self, *args: Any, **kwargs: Any) -> Any:
            _record(self.log, "activate_can", args, kwargs)
            return self.script

        def delete_file(self, *args: Any, **kwargs: Any) -> Any:
            _record(self.log, "delete_file", args, kwargs)
            return "ignored"

        def create_file(self, *args: Any, **kwargs: Any) -> Any:
            _record(self.log, "create_file", args, kwargs)
            return "ignored"

        def write_to_file(self, *args: Any, **kwargs: Any) -> Any:
            _record(self.log, "write_to_file", args, kwargs)
            return "ignored"

        def run(self, *args: Any, **kwargs: Any) -> Any:
            _record(self.log, "run", args, kwargs)
            return self.run_result

        def split(self, *args: Any, **kwargs: Any) -> Any:
            _record(self.log, "split", args, kwargs)
            return ("split",) + args

    return HostClasses(RecordingBase, RecordingHost)


# -- the stand-in framework of the import scenarios ---------------------------------------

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

    def run_all(self, code: str, timeout: float = 120,
                extra_env: Optional[Dict[str, str]] = None) -> List[Dict[str, Any]]:
        """Run ``code`` in a fresh interpreter (``extra_env`` added to its environment);
        every report it emitted."""
        env = dict(os.environ, **(extra_env or {}))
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
            raise AssertionError("child failed (rc %d)\nstdout:\n%s\nstderr:\n%s"
                        % (proc.returncode, proc.stdout, proc.stderr))
        return reports

    def run(self, code: str, timeout: float = 120,
            extra_env: Optional[Dict[str, str]] = None) -> Dict[str, Any]:
        """Run ``code`` in a fresh interpreter; its one report."""
        reports = self.run_all(code, timeout, extra_env)
        assert len(reports) == 1, reports
        return reports[0]
