"""Recording wrappers, requests and hosts, and the module's traceback entries as the tests read them."""

import sys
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
