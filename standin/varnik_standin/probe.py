"""Helpers for the child interpreters of the import scenarios.

``scenario.FrameworkTree`` copies this file as ``_probe.py`` to the root of a
temporary framework tree and runs small scripts there in fresh interpreters,
since the module initialises at most once per process.  A script reports back by
printing one JSON line through :func:`emit`.
"""

import importlib
import importlib.util
import json
import os
import sys
from types import ModuleType
from typing import Any, Dict, List, Optional, Tuple

MODULE_NAME = "varnik.host.service.pelm"
TB_FILENAME = "src\\\\varnik\\\\host\\\\service\\\\pelm.py"
MARK = "@@probe@@"

#: The built extension inside the tree.
EXT = os.environ["PELM_TEST_EXT"]


def emit(**values: Any) -> None:
    """Report ``values`` to the test."""
    sys.stdout.write(MARK + json.dumps(values, default=repr) + "\n")
    sys.stdout.flush()


def entries(exc: BaseException) -> List[Tuple[str, str, int]]:
    """All traceback entries of ``exc``, outermost first."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        out.append((code.co_name, code.co_filename, tb.tb_lineno))
        tb = tb.tb_next
    return out


def describe(exc: Optional[BaseException]) -> Optional[Dict[str, Any]]:
    """What the tests compare of an exception (None for no exception)."""
    if exc is None:
        return None
    every = entries(exc)
    return {
        "type": type(exc).__name__,
        "message": str(exc),
        "exc_name": getattr(exc, "name", None),
        "entries": [e for e in every if e[1] == TB_FILENAME],
        "last": every[-1] if every else None,
    }


def load(name: str = MODULE_NAME, register: bool = True,
         search: Optional[List[str]] = None) -> Tuple[ModuleType, Optional[BaseException]]:
    """Load the tree's extension under ``name`` the way the import system does.

    Returns the module object (kept even when its exec step fails) and the
    exception of the exec step, if any.  With ``register`` the module is put
    into ``sys.modules`` during the exec step and taken out if it fails, as
    the import system does.
    """
    found = importlib.util.spec_from_file_location(name, EXT, submodule_search_locations=search)
    assert found is not None and found.loader is not None
    module = importlib.util.module_from_spec(found)
    if register:
        sys.modules[name] = module
    try:
        found.loader.exec_module(module)  # type: ignore[attr-defined]
    except BaseException as exc:  # noqa: B902 - reported to the test
        if register and sys.modules.get(name) is module:
            del sys.modules[name]
        return module, exc
    return module, None


def import_main() -> Tuple[Optional[ModuleType], Optional[BaseException]]:
    """``importlib.import_module`` of the module: (module, None) or (None, error)."""
    try:
        return importlib.import_module(MODULE_NAME), None
    except BaseException as exc:  # noqa: B902 - reported to the test
        return None, exc


EXEC_GLOBALS = ("__builtins__", "HostType", "CommandType", "OSVersion",
                "WrapperException", "Linux", "Pelm", "__test__")


def bound_globals(module: ModuleType) -> List[str]:
    """The globals of the exec step that ``module`` holds, in dictionary order."""
    return [k for k in vars(module) if k in EXEC_GLOBALS]


def module_tbs(exc: BaseException) -> List[Any]:
    """The traceback objects of ``exc`` that the module added."""
    out = []
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == TB_FILENAME:
            out.append(tb)
        tb = tb.tb_next
    return out


def code_at(exc: BaseException, line: int) -> Any:
    """The code object of the module's one entry at ``line``."""
    found = [tb.tb_frame.f_code for tb in module_tbs(exc) if tb.tb_lineno == line]
    assert len(found) == 1, entries(exc)
    return found[0]
