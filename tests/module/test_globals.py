"""WrapperException is looked up at each refusal, and its result raised by the raise rules."""

import builtins
from types import ModuleType
from typing import Any, Callable

import pytest

from varnik_standin.listing import LINE
from varnik_standin.recording import RAW_NAME, RWM_NAME, TB_FILENAME, Entry, Log, Wrapper, module_entries


def refuse_method(host: Any, log: Log) -> Any:
    return host.run_wrapper_method({"wrapper": Wrapper(log, answer=False), "method": "m"})


def refuse_line(host: Any, log: Log) -> Any:
    return host._raspi_cmd_method(Wrapper(log), [5])


REFUSALS = pytest.mark.parametrize("refuse, name, line, message", [
    (refuse_method, RWM_NAME, LINE["run_wrapper_refusal"], "Invalid method name 'm' specified for wrapper 'W'"),
    (refuse_line, RAW_NAME, LINE["raspi_cmd_refusal"], "Invalid raspi cmd '5' specified for wrapper 'W'"),
], ids=["method-refusal", "line-refusal"])

Refuse = Callable[[Any, Log], Any]


class Other(Exception):
    """A replacement for the framework's exception."""


class Odd(Exception):
    """An exception class whose call gives something else."""

    def __new__(cls, *args: Any) -> Any:
        return 5


def raise_value_error(message: str) -> Any:
    raise ValueError("refused to make " + message)


@REFUSALS
def test_rebinding_is_seen_by_the_next_refusal(pelm: ModuleType, host: Any, log: Log,
                                               monkeypatch: pytest.MonkeyPatch, refuse: Refuse,
                                               name: str, line: int, message: str) -> None:
    original = pelm.WrapperException
    for expected in (original, Other, original):
        monkeypatch.setattr(pelm, "WrapperException", expected)
        with pytest.raises(BaseException) as info:
            refuse(host, log)
        assert type(info.value) is expected
        assert info.value.args == (message,)
        assert module_entries(info.value) == [Entry(name, TB_FILENAME, line)]


@REFUSALS
@pytest.mark.parametrize("replacement, exc_type, args", [
    (lambda message: KeyError, KeyError, ()),
    (lambda message: "not an exception", TypeError,
     ("raise: exception class must be a subclass of BaseException",)),
    (lambda message: int, TypeError,
     ("raise: exception class must be a subclass of BaseException",)),
    (lambda message: Odd, TypeError,
     ("calling %r should have returned an instance of BaseException, not %r" % (Odd, int),)),
    (raise_value_error, ValueError, None),
], ids=["returns-a-class", "returns-a-str", "returns-a-non-exception-class",
        "class-call-gives-no-exception", "call-raises"])
def test_what_the_exception_call_returns_is_raised_by_the_raise_rules(
        pelm: ModuleType, host: Any, log: Log, monkeypatch: pytest.MonkeyPatch, refuse: Refuse,
        name: str, line: int, message: str, replacement: Any, exc_type: type, args: Any) -> None:
    monkeypatch.setattr(pelm, "WrapperException", replacement)
    with pytest.raises(exc_type) as info:
        refuse(host, log)
    assert type(info.value) is exc_type
    assert info.value.args == (("refused to make " + message,) if args is None else args)
    assert module_entries(info.value) == [Entry(name, TB_FILENAME, line)]


@REFUSALS
def test_unbound_name_raises_name_error_then_builtins_then_module(
        pelm: ModuleType, host: Any, log: Log, monkeypatch: pytest.MonkeyPatch, refuse: Refuse,
        name: str, line: int, message: str) -> None:
    original = pelm.WrapperException
    with pytest.raises(pelm.WrapperException):
        refuse(host, log)  # the lookup has seen the global once
    monkeypatch.delattr(pelm, "WrapperException")
    with pytest.raises(NameError) as info:
        refuse(host, log)
    assert str(info.value) == "name 'WrapperException' is not defined"
    assert module_entries(info.value) == [Entry(name, TB_FILENAME, line)]

    monkeypatch.setattr(builtins, "WrapperException", Other, raising=False)
    with pytest.raises(Other):
        refuse(host, log)
    monkeypatch.setattr(pelm, "WrapperException", original, raising=False)
    with pytest.raises(original):
        refuse(host, log)


@REFUSALS
def test_refusal_chains_to_the_exception_being_handled(pelm: ModuleType, host: Any, log: Log,
                                                       refuse: Refuse, name: str, line: int,
                                                       message: str) -> None:
    outer = KeyError("outer")
    with pytest.raises(pelm.WrapperException) as info:
        try:
            raise outer
        except KeyError:
            refuse(host, log)
    assert info.value.__context__ is outer
