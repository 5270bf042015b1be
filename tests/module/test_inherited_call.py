"""The delegation of run_wrapper_method to the inherited one.

Whatever `super(Pelm, self).run_wrapper_method(params)` would call is
called: found after Pelm in the method resolution order of the instance's
class, bound as super binds it.  (The module looks the method up itself
when it can, instead of making the proxy; these cases hold it to super's
rules.)
"""

from typing import Any, List

import pytest

from varnik.host.linux.linux import Linux
from varnik.host.service.pelm import Pelm
from varnik_standin.listing import LINE

REQUEST = {"wrapper": None}  # no session handler: always delegated


class Recorder:
    """A callable object that is no descriptor."""

    def __init__(self) -> None:
        self.calls: List[Any] = []

    def __call__(self, *args: Any) -> str:
        self.calls.append(args)
        return "object"


def bare(cls: type) -> Any:
    return cls.__new__(cls)


@pytest.mark.parametrize("kind, expected", [
    ("function", ("function", "self", REQUEST)),
    ("staticmethod", ("staticmethod", REQUEST)),
    ("classmethod", ("classmethod", "Host", REQUEST)),
    ("property", ("property", "self", REQUEST)),
])
def test_inherited_method_is_bound_as_super_binds_it(monkeypatch: Any, kind: str, expected: Any) -> None:
    seen: List[Any] = []

    def record(*args: Any) -> str:
        seen.append(args)
        return "result"

    if kind == "function":
        member: Any = lambda self, params: record(kind, "self" if self is host else self, params)  # noqa: E731
    elif kind == "staticmethod":
        member = staticmethod(lambda params: record(kind, params))
    elif kind == "classmethod":
        member = classmethod(lambda cls, params: record(kind, cls.__name__, params))
    else:
        member = property(lambda self: lambda params: record(kind, "self" if self is host else self, params))
    monkeypatch.setattr(Linux, "run_wrapper_method", member)
    host = bare(type("Host", (Pelm,), {}))
    assert host.run_wrapper_method(REQUEST) == "result"
    assert seen == [expected]


def test_callable_object_in_the_base_is_called_unbound(monkeypatch: Any) -> None:
    recorder = Recorder()
    monkeypatch.setattr(Linux, "run_wrapper_method", recorder)
    assert bare(Pelm).run_wrapper_method(REQUEST) == "object"
    assert recorder.calls == [(REQUEST,)]


def test_search_continues_along_the_instance_mro(monkeypatch: Any) -> None:
    """A mixin after Linux in the subclass's order serves when Linux has none."""
    monkeypatch.delattr(Linux, "run_wrapper_method")
    mixin = type("Mixin", (), {"run_wrapper_method": lambda self, params: ("mixin", params)})
    host = bare(type("Host", (Pelm, mixin), {}))
    assert host.run_wrapper_method(REQUEST) == ("mixin", REQUEST)


def test_nothing_inherited_fails_as_super_does(monkeypatch: Any) -> None:
    monkeypatch.delattr(Linux, "run_wrapper_method")
    with pytest.raises(AttributeError, match="'super' object has no attribute 'run_wrapper_method'") as info:
        bare(Pelm).run_wrapper_method(REQUEST)
    tb = info.value.__traceback__
    while tb.tb_next is not None:
        tb = tb.tb_next
    assert (tb.tb_frame.f_code.co_name, tb.tb_lineno) == ("varnik.host.service.pelm.Pelm.run_wrapper_method",
                                                              LINE["run_wrapper_delegation"])


def test_first_argument_that_is_not_a_pelm_is_refused_by_super() -> None:
    stranger = object()
    with pytest.raises(TypeError) as expected:
        super(Pelm, stranger)
    with pytest.raises(TypeError) as info:
        Pelm.run_wrapper_method(stranger, REQUEST)
    assert str(info.value) == str(expected.value)


def test_a_pelm_subclass_as_first_argument_goes_through_super(monkeypatch: Any) -> None:
    """super(Pelm, cls) for a class: the method comes back unbound, as super gives it."""
    monkeypatch.setattr(Linux, "run_wrapper_method", lambda *args: args)
    host_class = type("Host", (Pelm,), {})
    assert Pelm.run_wrapper_method(host_class, REQUEST) == (REQUEST,)
