"""run_wrapper_method: the dispatch path, the delegation path, refusals and failures."""

import builtins
from types import ModuleType
from typing import Any, Callable, Dict, List, Tuple

import pytest

from varnik_standin.hostile import BadBool, Boom
from varnik_standin.listing import LINE
from varnik_standin.recording import (
    RAW_NAME,
    RWM_NAME,
    SCRIPT_PATH,
    TB_FILENAME,
    Entry,
    HostClasses,
    Log,
    Request,
    Wrapper,
    last_entry,
    module_entries,
)


class Token:
    """A true value that equals only itself."""

    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return "Token(%s)" % self.name


class Falsy:
    """A false object that is not one of the built-in false values."""

    def __bool__(self) -> bool:
        return False


class Formatted:
    """Converts to text through ``__format__``, never through ``__str__``."""

    def __init__(self, text: str) -> None:
        self.text = text

    def __format__(self, format_spec: str) -> str:
        assert format_spec == ""
        return self.text

    def __str__(self) -> str:
        return "str() was used"


class FormattedStr(str):
    """A str subclass: converted through its ``__format__``, not used as it is."""

    def __format__(self, format_spec: str) -> str:
        return "custom"


class FormattedInt(int):
    """An int subclass: converted through its ``__format__``, not str()."""

    def __format__(self, format_spec: str) -> str:
        return "custom"


def refusal(method: Any, wrapper: Any) -> str:
    return "Invalid method name '%s' specified for wrapper '%s'" % (method, wrapper)


def test_dispatch_calls_the_framework_in_order(host: Any, log: Log) -> None:
    answer = Token("answer")
    wrapper = Wrapper(log, answer=answer)
    raw = {"raw": 1}
    request = Request(log, {"wrapper": wrapper, "method": "m", "params": raw})
    result = host.run_wrapper_method(request)
    assert type(result) is list and len(result) == 1 and result[0] is host.run_result
    assert log == [
        ("get", "wrapper"),
        ("session_type",),
        ("get", "method"),
        ("get", "params", {}),
        ("can", "m"),
        ("activate_can", answer, wrapper, raw),
        ("delete_file", SCRIPT_PATH),
        ("create_file", SCRIPT_PATH),
        ("write_to_file", SCRIPT_PATH, "line 1"),
        ("write_to_file", SCRIPT_PATH, "line 2"),
        ("run", {"command": ["python", SCRIPT_PATH], "checkrc": 0}),
        ("split", "out"),
    ]
    activate = log[5]
    assert activate[1] is answer and activate[2] is wrapper and activate[3] is raw


def test_handler_gets_the_wrapper_and_activate_can_result(host: Any, log: Log) -> None:
    wrapper = Wrapper(log, session_type="custom")
    outcome = Token("outcome")
    host.script = Token("script")

    def handler(*args: Any, **kwargs: Any) -> Any:
        log.append(("handler",) + args + ((kwargs,) if kwargs else ()))
        return outcome

    host._custom_method = handler
    assert host.run_wrapper_method({"wrapper": wrapper, "method": "m"}) is outcome
    assert log[-1] == ("handler", wrapper, host.script)
    assert log[-1][2] is host.script


def test_missing_params_key_gives_a_fresh_empty_dict(host: Any, log: Log) -> None:
    wrapper = Wrapper(log, session_type="custom")
    host._custom_method = lambda w, r: None
    seen = []
    for _ in range(2):
        del log[:]
        host.run_wrapper_method(Request(log, {"wrapper": wrapper, "method": "m"}))
        default = log[3][2]
        assert log[3] == ("get", "params", {})
        assert log[5][3] is default
        assert type(default) is dict and default == {}
        seen.append(default)
    assert seen[0] is not seen[1]


def test_missing_method_key_asks_can_with_none(host: Any, log: Log) -> None:
    wrapper = Wrapper(log, answer=False)
    with pytest.raises(Exception) as info:
        host.run_wrapper_method({"wrapper": wrapper})
    assert ("can", None) in log
    assert str(info.value) == refusal(None, "W")


@pytest.mark.parametrize("answer", [False, None, 0, "", [], Falsy()],
                         ids=["False", "None", "zero", "empty-str", "empty-list", "falsy-object"])
def test_false_can_answer_is_refused(pelm: ModuleType, host: Any, log: Log, answer: Any) -> None:
    wrapper = Wrapper(log, answer=answer)
    with pytest.raises(pelm.WrapperException) as info:
        host.run_wrapper_method(Request(log, {"wrapper": wrapper, "method": "do_it", "params": {}}))
    assert type(info.value) is pelm.WrapperException
    assert info.value.args == ("Invalid method name 'do_it' specified for wrapper 'W'",)
    refusal = Entry(RWM_NAME, TB_FILENAME, LINE["run_wrapper_refusal"])
    assert last_entry(info.value) == refusal
    assert module_entries(info.value) == [refusal]
    assert log[-1] == ("can", "do_it")
    assert not any(entry[0] == "activate_can" for entry in log)


@pytest.mark.parametrize("method, wrapper_text, message", [
    (5, "W", refusal(5, "W")),
    (2.5, "W", refusal(2.5, "W")),
    ("", "", "Invalid method name '' specified for wrapper ''"),
    (Formatted("fmt-method"), "W", refusal("fmt-method", "W")),
    ("m", Formatted("fmt-wrapper"), refusal("m", "fmt-wrapper")),
    (FormattedStr("m"), "W", refusal("custom", "W")),
    ("\u00e9\U0001f600", "\u4e2d", refusal("\u00e9\U0001f600", "\u4e2d")),
], ids=["int", "float", "empty", "format-of-method", "format-of-wrapper", "format-of-str-subclass",
        "wide-characters"])
def test_refusal_message_joins_the_converted_texts(pelm: ModuleType, host: Any, log: Log,
                                                   method: Any, wrapper_text: Any, message: str) -> None:
    class TextWrapper(Wrapper):
        def __format__(self, format_spec: str) -> str:
            return format(self.text, format_spec)

    wrapper = TextWrapper(log, answer=False, text=wrapper_text)  # type: ignore[arg-type]
    with pytest.raises(pelm.WrapperException) as info:
        host.run_wrapper_method({"wrapper": wrapper, "method": method})
    assert str(info.value) == message


class NoSessionType:
    """A wrapper without a ``session_type`` attribute."""


class SessionTypeMissing:
    """A wrapper whose ``session_type`` property raises AttributeError."""

    @property
    def session_type(self) -> Any:
        raise AttributeError("not here")


DELEGATIONS = [
    ("unknown-session-type", lambda log: {"wrapper": Wrapper(log, session_type="nothing")}, None),
    ("no-wrapper-key", lambda log: {}, None),
    ("wrapper-without-session_type", lambda log: {"wrapper": NoSessionType()}, None),
    ("session_type-raises-attribute-error", lambda log: {"wrapper": SessionTypeMissing()}, None),
    ("session-type-none", lambda log: {"wrapper": Wrapper(log, session_type=None)}, None),
    ("handler-none", lambda log: {"wrapper": Wrapper(log)}, None),
    ("handler-false", lambda log: {"wrapper": Wrapper(log)}, False),
    ("handler-zero", lambda log: {"wrapper": Wrapper(log)}, 0),
    ("handler-empty", lambda log: {"wrapper": Wrapper(log)}, ""),
    ("handler-falsy-object", lambda log: {"wrapper": Wrapper(log)}, Falsy()),
]


@pytest.mark.parametrize("case", DELEGATIONS, ids=[c[0] for c in DELEGATIONS])
def test_delegation_passes_the_same_request_to_the_base(host: Any, log: Log, case: Any) -> None:
    name, make, handler = case
    if name.startswith("handler-"):
        host._raspi_cmd_method = handler  # a false handler counts as none
    data = make(log)
    data.update({"method": "m", "params": {}})
    request = Request(log, data)
    assert host.run_wrapper_method(request) is host.base_result
    reads = [entry for entry in log if entry[0] == "get"]
    assert reads == [("get", "wrapper")]
    assert log[-1] == ("base.run_wrapper_method", request) and log[-1][1] is request
    assert not any(entry[0] in ("can", "activate_can") for entry in log)


@pytest.mark.parametrize("session_type, handler_name", [
    (7, "_7_method"),
    (-12, "_-12_method"),
    (None, "_None_method"),
    (2.5, "_2.5_method"),
    (Formatted("custom"), "_custom_method"),
    (FormattedStr("raspi_cmd"), "_custom_method"),
    (FormattedInt(7), "_custom_method"),
    (True, "_True_method"),
], ids=["int", "negative-int", "None", "float", "format-of-session-type", "format-of-str-subclass",
        "format-of-int-subclass", "bool"])
def test_handler_name_from_the_session_type_text(host: Any, log: Log, session_type: Any,
                                                 handler_name: str) -> None:
    calls: List[Tuple[Any, ...]] = []
    setattr(host, handler_name, lambda *args: calls.append(args) or "handled")
    wrapper = Wrapper(log, session_type=session_type)
    assert host.run_wrapper_method({"wrapper": wrapper, "method": "m"}) == "handled"
    assert calls == [(wrapper, host.script)]


class Changing:
    """Converts to another text at each conversion: "a", then "b"."""

    def __init__(self) -> None:
        self.texts = ["a", "b"]

    def __format__(self, format_spec: str) -> str:
        return self.texts.pop(0)


def test_session_type_converted_for_the_check_and_again_for_the_call(host: Any, log: Log) -> None:
    # The check finds _a_method; the call looks up the name of the second
    # conversion, _b_method, as the method's two f-strings do.
    host._a_method = lambda *args: "a"
    host._b_method = lambda *args: "b"
    wrapper = Wrapper(log, session_type=Changing())
    assert host.run_wrapper_method({"wrapper": wrapper, "method": "m"}) == "b"
    assert wrapper._session_type.texts == []


def test_self_need_not_be_a_pelm_on_the_dispatch_path(pelm: ModuleType, log: Log) -> None:
    class Plain:
        def activate_can(self, can: Any, wrapper: Any, raw: Any) -> Any:
            log.append(("activate_can", can, wrapper, raw))
            return "script"

        def _plain_method(self, wrapper: Any, script: Any) -> Any:
            return ("plain", wrapper, script)

    wrapper = Wrapper(log, session_type="plain")
    result = pelm.Pelm.run_wrapper_method(Plain(), {"wrapper": wrapper, "params": 1})
    assert result == ("plain", wrapper, "script")
    assert log[-1] == ("activate_can", True, wrapper, 1)


def test_subclass_delegation_starts_after_pelm(host_classes: HostClasses, log: Log) -> None:
    class Sub(host_classes.host):  # type: ignore[misc, valid-type, name-defined]
        def run_wrapper_method(self, params: Any) -> Any:
            self.log.append(("sub",))
            return super().run_wrapper_method(params)

    sub = Sub(log)
    request = Request(log, {})
    assert sub.run_wrapper_method(request) is sub.base_result
    assert log == [("sub",), ("get", "wrapper"), ("base.run_wrapper_method", request)]


def test_delegation_uses_super_as_it_was_at_import(host: Any, log: Log) -> None:
    def no_super(*args: Any) -> Any:
        raise AssertionError("super looked up at call time")

    saved = builtins.super
    builtins.super = no_super  # type: ignore[assignment]
    try:
        result = host.run_wrapper_method({})
    finally:
        builtins.super = saved  # type: ignore[assignment]
    assert result is host.base_result


def test_handler_replaced_by_activate_can_is_the_one_called(host: Any, log: Log) -> None:
    wrapper = Wrapper(log, session_type="custom")
    host._custom_method = lambda w, r: "first"

    def activate(can: Any, w: Any, raw: Any) -> Any:
        host._custom_method = lambda w, r: "second"
        return "script"

    host.activate_can = activate
    assert host.run_wrapper_method({"wrapper": wrapper}) == "second"


def test_failure_inside_the_handler_has_entries_of_both_methods(pelm: ModuleType, host: Any,
                                                                 log: Log) -> None:
    host.script = ["ok", 5]
    with pytest.raises(pelm.WrapperException) as info:
        host.run_wrapper_method({"wrapper": Wrapper(log), "method": "m"})
    assert str(info.value) == "Invalid raspi cmd '5' specified for wrapper 'W'"
    assert module_entries(info.value) == [Entry(RWM_NAME, TB_FILENAME, LINE["run_wrapper_handler_call"]),
                                          Entry(RAW_NAME, TB_FILENAME, LINE["raspi_cmd_refusal"])]


# -- failures, each at its line ------------------------------------------------------------

class RaisingGet:
    """A request whose ``get`` raises for one key."""

    def __init__(self, data: Dict[str, Any], bad_key: str) -> None:
        self.data = data
        self.bad_key = bad_key

    def get(self, key: str, *default: Any) -> Any:
        if key == self.bad_key:
            raise Boom("get " + key)
        return self.data.get(key, *default)


class BadFormat:
    def __format__(self, format_spec: str) -> str:
        raise Boom("format")


class SecondFormatFails:
    """Converts to "custom" once, then fails."""

    def __init__(self) -> None:
        self.count = 0

    def __format__(self, format_spec: str) -> str:
        self.count += 1
        if self.count > 1:
            raise Boom("second format")
        return "custom"


class RaisingSessionType:
    @property
    def session_type(self) -> Any:
        raise Boom("session_type")


class NoCan:
    session_type = "custom"


def raising(name: str) -> Callable[..., Any]:
    def fail(*args: Any) -> Any:
        raise Boom(name)
    return fail


Setup = Callable[[ModuleType, Any, Log], Callable[[], Any]]


def s_params_none(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    return lambda: host.run_wrapper_method(None)


def s_params_without_get(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    return lambda: host.run_wrapper_method(["not", "a", "mapping"])


def s_get_wrapper_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    return lambda: host.run_wrapper_method(RaisingGet({}, "wrapper"))


def s_session_type_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    return lambda: host.run_wrapper_method({"wrapper": RaisingSessionType()})


def s_session_type_format_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    return lambda: host.run_wrapper_method({"wrapper": Wrapper(log, session_type=BadFormat())})


def s_handler_truth_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    host._custom_method = BadBool()
    return lambda: host.run_wrapper_method({"wrapper": Wrapper(log, session_type="custom")})


def s_handler_lookup_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    def refuse(self: Any) -> Any:
        raise Boom("handler lookup")

    host.__class__ = type("HandlerRaises", (type(host),), {"_custom_method": property(refuse)})
    return lambda: host.run_wrapper_method({"wrapper": Wrapper(log, session_type="custom")})


def s_get_method_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    return lambda: host.run_wrapper_method(RaisingGet({"wrapper": Wrapper(log)}, "method"))


def s_get_params_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    return lambda: host.run_wrapper_method(RaisingGet({"wrapper": Wrapper(log)}, "params"))


def s_wrapper_without_can(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    host._custom_method = lambda w, r: None
    return lambda: host.run_wrapper_method({"wrapper": NoCan()})


def s_none_wrapper_with_handler(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    host._None_method = lambda w, r: None
    return lambda: host.run_wrapper_method({})


def s_can_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    wrapper = Wrapper(log)
    wrapper.can = raising("can")  # type: ignore[assignment]
    return lambda: host.run_wrapper_method({"wrapper": wrapper})


def s_can_truth_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    return lambda: host.run_wrapper_method({"wrapper": Wrapper(log, answer=BadBool())})


def s_refusal_message_format_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    return lambda: host.run_wrapper_method({"wrapper": Wrapper(log, answer=False), "method": BadFormat()})


def s_refusal_wrapper_format_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    class BadFormatWrapper(Wrapper):
        def __format__(self, format_spec: str) -> str:
            raise Boom("format of the wrapper")

    return lambda: host.run_wrapper_method({"wrapper": BadFormatWrapper(log, answer=False)})


def s_activate_can_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    host.activate_can = raising("activate_can")
    return lambda: host.run_wrapper_method({"wrapper": Wrapper(log)})


def s_handler_deleted_by_activate_can(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    host._custom_method = lambda w, r: "never"

    def activate(*args: Any) -> Any:
        log.append(("activate_can",))
        del host._custom_method
        return "script"

    host.activate_can = activate
    return lambda: host.run_wrapper_method({"wrapper": Wrapper(log, session_type="custom")})


def s_second_conversion_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    host._custom_method = lambda w, r: "never"
    return lambda: host.run_wrapper_method({"wrapper": Wrapper(log, session_type=SecondFormatFails())})


def s_handler_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    host._custom_method = raising("handler")
    return lambda: host.run_wrapper_method({"wrapper": Wrapper(log, session_type="custom")})


def s_super_refuses_self(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    return lambda: pelm.Pelm.run_wrapper_method(object(), {})


def s_base_raises(pelm: ModuleType, host: Any, log: Log) -> Callable[[], Any]:
    class RaisingBase(pelm.Linux):  # type: ignore[misc, name-defined]
        def run_wrapper_method(self, params: Any) -> Any:
            log.append(("base.run_wrapper_method",))
            raise Boom("base")

    class Host(pelm.Pelm, RaisingBase):  # type: ignore[misc, name-defined]
        def __init__(self) -> None:
            pass

    return lambda: Host().run_wrapper_method({})


FAILURES = [
    (s_params_none, AttributeError, "run_wrapper_get_wrapper", []),
    (s_params_without_get, AttributeError, "run_wrapper_get_wrapper", []),
    (s_get_wrapper_raises, Boom, "run_wrapper_get_wrapper", []),
    (s_session_type_raises, Boom, "run_wrapper_session_type", []),
    (s_session_type_format_raises, Boom, "run_wrapper_has_handler", ["session_type"]),
    (s_handler_truth_raises, Boom, "run_wrapper_has_handler", ["session_type"]),
    (s_handler_lookup_raises, Boom, "run_wrapper_has_handler", ["session_type"]),
    (s_get_method_raises, Boom, "run_wrapper_get_method", ["session_type"]),
    (s_get_params_raises, Boom, "run_wrapper_get_params", ["session_type"]),
    (s_wrapper_without_can, AttributeError, "run_wrapper_can", []),
    (s_none_wrapper_with_handler, AttributeError, "run_wrapper_can", []),
    (s_can_raises, Boom, "run_wrapper_can", ["session_type"]),
    (s_can_truth_raises, Boom, "run_wrapper_can_truth", ["session_type", "can"]),
    (s_refusal_message_format_raises, Boom, "run_wrapper_refusal", ["session_type", "can"]),
    (s_refusal_wrapper_format_raises, Boom, "run_wrapper_refusal", ["session_type", "can"]),
    (s_activate_can_raises, Boom, "run_wrapper_activate_can", ["session_type", "can"]),
    (s_handler_deleted_by_activate_can, AttributeError, "run_wrapper_handler", ["session_type", "can", "activate_can"]),
    (s_second_conversion_raises, Boom, "run_wrapper_handler", ["session_type", "can", "activate_can"]),
    (s_handler_raises, Boom, "run_wrapper_handler_call", ["session_type", "can", "activate_can"]),
    (s_super_refuses_self, TypeError, "run_wrapper_delegation", []),
    (s_base_raises, Boom, "run_wrapper_delegation", ["base.run_wrapper_method"]),
]


@pytest.mark.parametrize("setup, exc_type, site, calls", FAILURES,
                         ids=[f[0].__name__[2:] for f in FAILURES])
def test_failures_report_their_line(pelm: ModuleType, host: Any, log: Log, setup: Setup,
                                    exc_type: type, site: str, calls: List[str]) -> None:
    call = setup(pelm, host, log)
    with pytest.raises(exc_type) as info:
        call()
    assert type(info.value) is exc_type
    assert module_entries(info.value) == [Entry(RWM_NAME, TB_FILENAME, LINE[site])]
    assert [entry[0] for entry in log] == calls


def test_rebinding_the_pelm_global_changes_nothing_for_delegation(
        pelm: ModuleType, host: Any, log: Log, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(pelm, "Pelm", object)
    assert host.run_wrapper_method({}) is host.base_result


def test_reentry_from_a_framework_call(host: Any, log: Log) -> None:
    inner_request = {"wrapper": Wrapper(log, session_type="nothing")}
    inner = []

    def activate(can: Any, wrapper: Any, raw: Any) -> Any:
        inner.append(host.run_wrapper_method(inner_request))
        return ["reentered"]

    host.activate_can = activate
    [result] = host.run_wrapper_method({"wrapper": Wrapper(log), "method": "m"})
    assert inner == [host.base_result]
    assert result is host.run_result
    assert ("write_to_file", SCRIPT_PATH, "reentered") in log


def test_handler_lookup_raising_attribute_error_subclass_means_no_handler(host: Any, log: Log) -> None:
    class Missing(AttributeError):
        pass

    def missing(self: Any) -> Any:
        raise Missing("no handler")

    host.__class__ = type("HandlerMissing", (type(host),), {"_raspi_cmd_method": property(missing)})
    request = {"wrapper": Wrapper(log)}
    assert host.run_wrapper_method(request) is host.base_result
    assert log == [("session_type",), ("base.run_wrapper_method", request)]
