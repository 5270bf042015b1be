"""How the methods find the host operations they call.

The module calls each operation as `self.<name>(...)` would: whatever the
attribute lookup of `self` gives is called with the arguments, and a
function found on the class gets the instance in front.  Some interpreters
take a shortcut for that last case; this checks that the shortcut and the
plain lookup agree for every kind of attribute.
"""

from typing import Any, Dict, List

import pytest

from varnik.host.service.pelm import Pelm
from varnik_standin.listing import LINE

PATH = "/opt/custom_raspi_cmd.py"


class Recorder:
    """A callable object that is no descriptor: it never binds."""

    def __init__(self, calls: List[Any]) -> None:
        self.calls = calls

    def __call__(self, *args: Any) -> None:
        self.calls.append(("object",) + args)


def make_host(kind: str, calls: List[Any]) -> Any:
    """A Pelm host whose delete_file is an attribute of the given kind."""

    def record(*args: Any) -> None:
        calls.append((kind,) + tuple("self" if a is host else a for a in args))

    namespace: Dict[str, Any] = {
        "create_file": lambda self, path: None,
        "write_to_file": lambda self, path, line: None,
        "run": lambda self, run_params: {},
    }
    if kind == "function":
        namespace["delete_file"] = lambda self, path: record(self, path)
    elif kind == "staticmethod":
        namespace["delete_file"] = staticmethod(lambda path: record(path))
    elif kind == "classmethod":
        namespace["delete_file"] = classmethod(lambda cls, path: record(cls.__name__, path))
    elif kind == "property":
        namespace["delete_file"] = property(lambda self: lambda path: record(path))
    elif kind == "callable object":
        namespace["delete_file"] = Recorder(calls)
    elif kind == "builtin":
        namespace["delete_file"] = calls.append  # a bound builtin: no binding to the host
    elif kind == "__getattr__":
        # A class with __getattr__ has its own attribute lookup; the method
        # it defines is still found first, and bound.
        namespace["__getattr__"] = lambda self, name: None
        namespace["delete_file"] = lambda self, path: record(self, path)
    elif kind == "__getattribute__":
        def getattribute(self: Any, name: str) -> Any:
            if name == "delete_file":
                return lambda path: record("intercepted", path)
            return object.__getattribute__(self, name)
        namespace["__getattribute__"] = getattribute
    cls = type("Host", (Pelm,), namespace)
    host = cls.__new__(cls)
    if kind == "instance attribute":
        namespace_method = lambda self, path: record("class", path)  # noqa: E731
        cls.delete_file = namespace_method
        host.delete_file = lambda path: record("instance", path)
    return host


@pytest.mark.parametrize("kind, expected", [
    ("function", ("function", "self", PATH)),
    ("staticmethod", ("staticmethod", PATH)),
    ("classmethod", ("classmethod", "Host", PATH)),
    ("property", ("property", PATH)),
    ("callable object", ("object", PATH)),
    ("builtin", PATH),
    ("instance attribute", ("instance attribute", "instance", PATH)),
    ("__getattr__", ("__getattr__", "self", PATH)),
    ("__getattribute__", ("__getattribute__", "intercepted", PATH)),
])
def test_operation_is_called_as_an_attribute_call_would(kind: str, expected: Any) -> None:
    calls: List[Any] = []
    host = make_host(kind, calls)
    assert host._raspi_cmd_method("wrapper", []) == [{"stdout": [], "stderr": []}]
    assert calls == [expected]


def test_instance_attribute_that_is_not_callable_fails_at_its_line() -> None:
    host = make_host("function", [])
    host.delete_file = 42
    with pytest.raises(TypeError, match="'int' object is not callable") as info:
        host._raspi_cmd_method("wrapper", [])
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert (tb.tb_frame.f_code.co_name, tb.tb_lineno) == ("varnik.host.service.pelm.Pelm._raspi_cmd_method",
                                                              LINE["raspi_cmd_delete_file"])
