"""Argument binding of the two methods: call forms, TypeError texts, traceback entries."""

from types import ModuleType
from typing import Any, Callable, List

import pytest

from varnik_standin.listing import LINE
from varnik_standin.recording import (
    RAW_NAME,
    RWM_NAME,
    TB_FILENAME,
    Entry,
    Log,
    last_entry,
    last_tb,
    module_entries,
    module_tb,
)


def count(name: str, n: int, given: int) -> str:
    return "%s() takes exactly %d positional arguments (%d given)" % (name, n, given)


def rwm_count(given: int) -> str:
    return count("run_wrapper_method", 2, given)


def raw_count(given: int) -> str:
    return count("_raspi_cmd_method", 3, given)


def multiple(name: str, kw: str) -> str:
    return "%s() got multiple values for keyword argument '%s'" % (name, kw)


def unexpected(name: str, kw: str) -> str:
    return "%s() got an unexpected keyword argument '%s'" % (name, kw)


class NameStr(str):
    """A keyword name that is not an exact str; it binds by equality."""


# Each call gets (Pelm, host, request); a request {} takes the delegation path.
RWM_BAD = [
    ("instance-no-argument", lambda C, h, p: h.run_wrapper_method(), rwm_count(1)),
    ("instance-two-arguments", lambda C, h, p: h.run_wrapper_method(p, p), rwm_count(3)),
    ("class-no-argument", lambda C, h, p: C.run_wrapper_method(), rwm_count(0)),
    ("class-only-params-keyword", lambda C, h, p: C.run_wrapper_method(params=p), rwm_count(0)),
    ("class-only-self-keyword", lambda C, h, p: C.run_wrapper_method(self=h), rwm_count(1)),
    ("instance-positional-and-params-keyword",
     lambda C, h, p: h.run_wrapper_method(p, params=p), multiple("run_wrapper_method", "params")),
    ("instance-positional-and-self-keyword",
     lambda C, h, p: h.run_wrapper_method(p, self=h), multiple("run_wrapper_method", "self")),
    ("instance-only-unexpected-keyword",
     lambda C, h, p: h.run_wrapper_method(bogus=1), rwm_count(1)),
    ("instance-only-self-keyword", lambda C, h, p: h.run_wrapper_method(self=h), rwm_count(1)),
    ("unexpected-before-params",
     lambda C, h, p: h.run_wrapper_method(bogus=1, params=p), unexpected("run_wrapper_method", "bogus")),
    ("unexpected-after-params",
     lambda C, h, p: h.run_wrapper_method(params=p, bogus=1), unexpected("run_wrapper_method", "bogus")),
    ("two-unexpected-first-is-named",
     lambda C, h, p: h.run_wrapper_method(params=p, zeta=1, alpha=2),
     unexpected("run_wrapper_method", "zeta")),
    ("class-positional-and-unexpected",
     lambda C, h, p: C.run_wrapper_method(h, p, extra=1), unexpected("run_wrapper_method", "extra")),
    ("too-many-positional-with-keyword",
     lambda C, h, p: h.run_wrapper_method(p, p, params=p), rwm_count(3)),
]

RWM_GOOD = [
    ("instance-positional", lambda C, h, p: h.run_wrapper_method(p)),
    ("class-positional", lambda C, h, p: C.run_wrapper_method(h, p)),
    ("instance-params-keyword", lambda C, h, p: h.run_wrapper_method(params=p)),
    ("class-both-keywords", lambda C, h, p: C.run_wrapper_method(self=h, params=p)),
    ("class-both-keywords-reversed", lambda C, h, p: C.run_wrapper_method(params=p, self=h)),
    ("class-self-positional-params-keyword", lambda C, h, p: C.run_wrapper_method(h, params=p)),
    ("keyword-name-equal-not-identical",
     lambda C, h, p: C.run_wrapper_method(h, **{"".join(["par", "ams"]): p})),
    ("keyword-name-str-subclass", lambda C, h, p: C.run_wrapper_method(h, **{NameStr("params"): p})),
    ("keyword-dictionary-protocol", lambda C, h, p: C.run_wrapper_method(**{"self": h, "params": p})),
]

# Each call gets (Pelm, host, wrapper, script).
RAW_BAD = [
    ("instance-one-argument", lambda C, h, w, s: h._raspi_cmd_method(w), raw_count(2)),
    ("instance-wrapper_obj-positional-and-keyword",
     lambda C, h, w, s: h._raspi_cmd_method(w, wrapper_obj=w), raw_count(2)),
    ("instance-three-arguments", lambda C, h, w, s: h._raspi_cmd_method(w, s, s), raw_count(4)),
    ("instance-only-script-keyword",
     lambda C, h, w, s: h._raspi_cmd_method(wrapper_func_result=s), raw_count(1)),
    ("class-no-argument", lambda C, h, w, s: C._raspi_cmd_method(), raw_count(0)),
    ("instance-unexpected-keyword",
     lambda C, h, w, s: h._raspi_cmd_method(w, s, bogus=1), unexpected("_raspi_cmd_method", "bogus")),
    ("instance-unexpected-keyword-missing-script",
     lambda C, h, w, s: h._raspi_cmd_method(w, bogus=1), raw_count(2)),
    ("instance-duplicate-wrapper_obj",
     lambda C, h, w, s: h._raspi_cmd_method(w, wrapper_func_result=s, wrapper_obj=w),
     multiple("_raspi_cmd_method", "wrapper_obj")),
]

RAW_GOOD = [
    ("instance-positional", lambda C, h, w, s: h._raspi_cmd_method(w, s)),
    ("class-positional", lambda C, h, w, s: C._raspi_cmd_method(h, w, s)),
    ("instance-both-keywords",
     lambda C, h, w, s: h._raspi_cmd_method(wrapper_obj=w, wrapper_func_result=s)),
    ("instance-both-keywords-reversed",
     lambda C, h, w, s: h._raspi_cmd_method(wrapper_func_result=s, wrapper_obj=w)),
    ("class-all-keywords",
     lambda C, h, w, s: C._raspi_cmd_method(wrapper_func_result=s, self=h, wrapper_obj=w)),
    ("class-mixed", lambda C, h, w, s: C._raspi_cmd_method(h, w, wrapper_func_result=s)),
]


class RaisingEq(str):
    """A keyword name whose comparison fails."""

    def __eq__(self, other: object) -> bool:
        raise LookupError("compared")

    __hash__ = str.__hash__


def test_keyword_name_comparison_error_propagates(pelm: ModuleType, host: Any, log: Log) -> None:
    with pytest.raises(LookupError):
        pelm.Pelm.run_wrapper_method(host, **{RaisingEq("params"): {}})
    assert log == []


def ids(cases: List[Any]) -> List[str]:
    return [c[0] for c in cases]


def assert_binding_failure(pelm: ModuleType, exc: BaseException, name: str, line: int) -> None:
    """One entry, the module's, at the definition line, and it is the innermost."""
    assert module_entries(exc) == [Entry(name, TB_FILENAME, line)]
    assert last_entry(exc) == Entry(name, TB_FILENAME, line)
    frame = last_tb(exc).tb_frame
    assert frame.f_globals is vars(pelm)
    assert frame.f_code.co_firstlineno == line


@pytest.mark.parametrize("case", RWM_BAD, ids=ids(RWM_BAD))
def test_run_wrapper_method_bad_calls(pelm: ModuleType, host: Any, log: Log, case: Any) -> None:
    _, call, message = case
    with pytest.raises(TypeError) as info:
        call(pelm.Pelm, host, {})
    assert str(info.value) == message
    assert_binding_failure(pelm, info.value, RWM_NAME, LINE["run_wrapper_def"])
    assert log == []


@pytest.mark.parametrize("case", RWM_GOOD, ids=ids(RWM_GOOD))
def test_run_wrapper_method_call_forms_bind(pelm: ModuleType, host: Any, log: Log, case: Any) -> None:
    _, call = case
    request = {}  # type: dict
    assert call(pelm.Pelm, host, request) is host.base_result
    assert log == [("base.run_wrapper_method", request)]
    assert log[0][1] is request


@pytest.mark.parametrize("case", RAW_BAD, ids=ids(RAW_BAD))
def test_raspi_cmd_method_bad_calls(pelm: ModuleType, host: Any, wrapper: Any, log: Log,
                                    case: Any) -> None:
    _, call, message = case
    with pytest.raises(TypeError) as info:
        call(pelm.Pelm, host, wrapper, ["x"])
    assert str(info.value) == message
    assert_binding_failure(pelm, info.value, RAW_NAME, LINE["raspi_cmd_def"])
    assert log == []


@pytest.mark.parametrize("case", RAW_GOOD, ids=ids(RAW_GOOD))
def test_raspi_cmd_method_call_forms_bind(pelm: ModuleType, host: Any, wrapper: Any, log: Log,
                                          case: Any) -> None:
    _, call = case
    script = ["x"]
    result = call(pelm.Pelm, host, wrapper, script)
    assert result == [host.run_result] and result[0] is host.run_result
    assert [entry[0] for entry in log] == ["delete_file", "create_file", "write_to_file", "run", "split"]


@pytest.mark.parametrize("name, call", [
    ("run_wrapper_method", lambda C, h: C.run_wrapper_method(h, **{1: 2})),
    ("run_wrapper_method", lambda C, h: C.run_wrapper_method(**{"self": h, "params": {}, 1: 2})),
    ("_raspi_cmd_method", lambda C, h: C._raspi_cmd_method(h, None, **{1: 2})),
], ids=["rwm-only-bad-key", "rwm-bad-key-among-good", "raspi-bad-key"])
def test_non_string_keyword_names(pelm: ModuleType, host: Any, log: Log, name: str,
                                  call: Callable[[Any, Any], Any]) -> None:
    with pytest.raises(TypeError) as info:
        call(pelm.Pelm, host)
    # The interpreter refuses these before the call on some versions; the
    # module's own check reports the same text with the method's name.
    assert str(info.value) in ("keywords must be strings", "%s() keywords must be strings" % name)
    assert log == []


@pytest.mark.parametrize("call, name, line", [
    (lambda C, h: h.run_wrapper_method(), RWM_NAME, LINE["run_wrapper_def"]),
    (lambda C, h: h._raspi_cmd_method(), RAW_NAME, LINE["raspi_cmd_def"]),
], ids=["run_wrapper_method", "_raspi_cmd_method"])
def test_repeated_failure_at_a_line_reuses_its_code_object(pelm: ModuleType, host: Any,
                                                           call: Any, name: str, line: int) -> None:
    codes = []
    for _ in range(3):
        with pytest.raises(TypeError) as info:
            call(pelm.Pelm, host)
        codes.append(module_tb(info.value, line).tb_frame.f_code)
    assert codes[0].co_name == name
    assert codes[0].co_filename == TB_FILENAME
    assert codes[1] is codes[0] and codes[2] is codes[0]
