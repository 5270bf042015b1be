"""The class Pelm and its two method objects, as Python code sees them."""

import copy
import gc
import inspect
import pickle
import types
import weakref
from types import ModuleType
from typing import Any

import pytest

from varnik_standin.listing import LINE
from varnik_standin.recording import CODE_FILENAME, MODULE_NAME

METHODS = {
    "run_wrapper_method": {
        "qualname": "Pelm.run_wrapper_method",
        "doc": "\n        pelm\u6267\u884cWrapper\u65b9\u6cd5\n        ",
        "signature": "(self, params)",
        "co_argcount": 2,
        "co_firstlineno": LINE["run_wrapper_def"],
        "co_varnames": ("self", "params", "wrapper_obj", "session_type", "method",
                        "raw_params", "can", "wrapper_func_result"),
    },
    "_raspi_cmd_method": {
        "qualname": "Pelm._raspi_cmd_method",
        "doc": None,
        "signature": "(self, wrapper_obj, wrapper_func_result)",
        "co_argcount": 3,
        "co_firstlineno": LINE["raspi_cmd_def"],
        "co_varnames": ("self", "wrapper_obj", "wrapper_func_result", "_command_path",
                        "line", "run_params", "info", "std"),
    },
}

method_names = pytest.mark.parametrize("name", sorted(METHODS))


def method(pelm: ModuleType, name: str) -> Any:
    return pelm.Pelm.__dict__[name]


def test_bases_mro_and_metaclass(pelm: ModuleType) -> None:
    from varnik.host.linux.linux import Linux

    assert pelm.Linux is Linux
    assert pelm.Pelm.__bases__ == (Linux,)
    assert pelm.Pelm.__mro__[:2] == (pelm.Pelm, Linux)
    assert type(pelm.Pelm) is type(Linux)


def test_class_attributes_are_the_framework_members(pelm: ModuleType) -> None:
    from varnik.config.enum import CommandType, HostType, OSVersion

    ns = pelm.Pelm.__dict__
    assert ns["host_type"] is HostType.PELM
    assert ns["os_version"] is OSVersion.Linux
    assert type(ns["expect_cmds"]) is tuple
    assert len(ns["expect_cmds"]) == 1 and ns["expect_cmds"][0] is CommandType.DUALSSH


def test_class_names_doc_and_namespace_order(pelm: ModuleType) -> None:
    cls = pelm.Pelm
    assert cls.__name__ == "Pelm"
    assert cls.__qualname__ == "Pelm"
    assert cls.__module__ == MODULE_NAME
    assert cls.__doc__ is None
    assert "__orig_bases__" not in cls.__dict__
    own = ["__module__", "host_type", "os_version", "expect_cmds",
           "_raspi_cmd_method", "run_wrapper_method"]
    assert [k for k in cls.__dict__ if k in own] == own
    assert pelm.__dict__["Pelm"] is cls


@method_names
def test_method_object_attributes(pelm: ModuleType, name: str) -> None:
    fn = method(pelm, name)
    want = METHODS[name]
    assert fn.__name__ == name
    assert fn.__qualname__ == want["qualname"]
    assert fn.__module__ == MODULE_NAME
    assert fn.__doc__ == want["doc"]
    assert fn.__globals__ is vars(pelm)
    assert fn.__closure__ is None
    assert fn.__defaults__ is None
    assert fn.__kwdefaults__ is None
    assert type(fn.__annotations__) is dict and fn.__annotations__ == {}
    assert type(fn.__dict__) is dict and fn.__dict__ == {}
    assert fn._is_coroutine is False
    assert not isinstance(fn, (staticmethod, classmethod))
    assert gc.is_tracked(fn)
    assert callable(fn)


@method_names
def test_method_code_object(pelm: ModuleType, name: str) -> None:
    fn = method(pelm, name)
    want = METHODS[name]
    code = fn.__code__
    assert isinstance(code, types.CodeType)
    assert fn.__code__ is code
    assert code.co_name == name
    assert code.co_filename == CODE_FILENAME
    assert code.co_argcount == want["co_argcount"]
    assert code.co_kwonlyargcount == 0
    assert getattr(code, "co_posonlyargcount", 0) == 0
    assert code.co_nlocals == 8
    assert code.co_varnames == want["co_varnames"]
    assert code.co_firstlineno == want["co_firstlineno"]
    assert code.co_flags == inspect.CO_OPTIMIZED | inspect.CO_NEWLOCALS
    assert code.co_consts == () and code.co_names == ()
    assert code.co_freevars == () and code.co_cellvars == ()


@method_names
def test_method_code_object_has_no_byte_code(pelm: ModuleType, name: str) -> None:
    code = method(pelm, name).__code__
    assert code.co_code == b""
    # 3.13 keeps at least 1 of any stack size a code object is given; the
    # module's is the smallest the running interpreter keeps.
    sample = (lambda: None).__code__
    smallest = sample.replace(co_stacksize=0).co_stacksize if hasattr(sample, "replace") else 0
    assert code.co_stacksize == smallest


@method_names
def test_signature(pelm: ModuleType, name: str, host: Any) -> None:
    assert str(inspect.signature(method(pelm, name))) == METHODS[name]["signature"]
    bound = str(inspect.signature(getattr(host, name)))
    assert bound == METHODS[name]["signature"].replace("self, ", "")


@method_names
def test_settable_attributes_land_in_dict(pelm: ModuleType, name: str) -> None:
    fn = method(pelm, name)
    try:
        fn.marker = 42
        assert fn.marker == 42
        assert fn.__dict__ == {"marker": 42}
    finally:
        fn.__dict__.pop("marker", None)


@method_names
def test_identity_hash_equality_and_weakref(pelm: ModuleType, name: str) -> None:
    fn = method(pelm, name)
    other = method(pelm, "run_wrapper_method" if name != "run_wrapper_method" else "_raspi_cmd_method")
    assert fn == fn and fn != other
    assert fn.__eq__(other) is NotImplemented
    assert hash(fn) == object.__hash__(fn)
    assert {fn: 1}[fn] == 1
    ref = weakref.ref(fn)
    assert ref() is fn


@method_names
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_reduce_names_the_qualname_and_pickles_by_reference(pelm: ModuleType, name: str,
                                                            protocol: int) -> None:
    fn = method(pelm, name)
    assert fn.__reduce__() == METHODS[name]["qualname"]
    assert pickle.loads(pickle.dumps(fn, protocol)) is fn


@method_names
def test_copy_gives_the_same_object(pelm: ModuleType, name: str) -> None:
    fn = method(pelm, name)
    assert copy.copy(fn) is fn
    assert copy.deepcopy(fn) is fn


@method_names
def test_descriptor_binding(pelm: ModuleType, name: str, host: Any) -> None:
    fn = method(pelm, name)
    assert getattr(pelm.Pelm, name) is fn
    assert fn.__get__(None, pelm.Pelm) is fn
    bound = getattr(host, name)
    assert type(bound) is types.MethodType
    assert bound.__func__ is fn
    assert bound.__self__ is host
    assert inspect.ismethod(bound)

