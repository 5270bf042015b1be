"""Every path of the two Pelm methods, as calls that the stress tools repeat.

A scenario is one call of ``run_wrapper_method`` or ``_raspi_cmd_method``
with everything it needs made in advance, and the outcome that the call must
have: a value, or an exception of a given type whose text contains a given
fragment.  The leak hunter repeats each call in rounds; the allocation-failure
sweep fails each allocation of it in turn.  The framework is the stand-in one
(``varnik_standin``); faults of the framework are put in by
overriding a host operation on the instance or in a small subclass.

``build(pelm)`` makes the scenarios for an imported module.
"""

from functools import partial
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple

from varnik_standin.hostile import BadBool, Boom

OK = [{"rc": 0, "stdout": ["ok"], "stderr": []}]
SCRIPT_PATH = "/opt/custom_raspi_cmd.py"
MISSING = object()


class Expect(NamedTuple):
    """What a call must do: return ``value``, or raise ``error`` with ``fragment`` in its text."""

    value: Any = None
    error: Optional[type] = None
    fragment: str = ""


def returns(value: Any) -> Expect:
    return Expect(value=value)


def raises(error: type, fragment: str = "") -> Expect:
    return Expect(error=error, fragment=fragment)


class Scenario(NamedTuple):
    """One call, its expected outcome and the objects whose counts must come back."""

    name: str
    call: Callable[[], Any]
    expect: Expect
    keep: Tuple[Any, ...]
    # A module global to rebind (or remove, with MISSING) around the call.
    patch: Optional[Tuple[str, Any]] = None


def fail(*args: Any) -> Any:
    raise Boom("framework operation failed")


class Wrapper:
    """A wrapper object with a session type, a fixed answer to ``can`` and a text."""

    def __init__(self, session_type: Any = "raspi_cmd", answer: Any = True, text: str = "W") -> None:
        self.session_type = session_type
        self.answer = answer
        self.text = text

    def can(self, method: Any) -> Any:
        return self.answer

    def __str__(self) -> str:
        return self.text


class NoSessionType:
    """A wrapper without the attribute ``session_type``."""

    def can(self, method: Any) -> bool:
        return True


class SessionTypeRaises:
    """A wrapper whose ``session_type`` property raises ``error``."""

    def __init__(self, error: type) -> None:
        self.error = error

    @property
    def session_type(self) -> Any:
        raise self.error("session_type")


class NoCan:
    """A wrapper of the right session type that has no ``can``."""

    session_type = "raspi_cmd"


class BadFormat:
    """An object whose conversion to text raises."""

    def __format__(self, format_spec: str) -> str:
        raise Boom("__format__")


class Request:
    """A mapping whose ``get`` raises for one key and reads a dict otherwise."""

    def __init__(self, data: Dict[str, Any], failing_key: str) -> None:
        self.data = data
        self.failing_key = failing_key

    def get(self, key: str, *default: Any) -> Any:
        if key == self.failing_key:
            raise Boom("get %s" % key)
        return self.data.get(key, *default)


class Result(dict):  # type: ignore[type-arg]
    """A run result whose ``get``, item read or item assignment can raise."""

    fail_get = False
    fail_getitem = False
    fail_setitem: Optional[str] = None
    bad_bool = False

    def get(self, key: Any, default: Any = None) -> Any:
        if self.fail_get:
            raise Boom("get")
        if self.bad_bool:
            return BadBool()
        return dict.get(self, key, default)

    def __getitem__(self, key: Any) -> Any:
        if self.fail_getitem:
            raise Boom("getitem")
        return dict.__getitem__(self, key)

    def __setitem__(self, key: Any, value: Any) -> None:
        if key == self.fail_setitem:
            raise Boom("setitem")
        dict.__setitem__(self, key, value)


class GetOnly:
    """A run result with ``get`` but no item access."""

    def get(self, key: Any) -> Any:
        return "x"


class IterRaises:
    """A script whose ``__iter__`` raises."""

    def __iter__(self) -> Iterator[str]:
        raise Boom("__iter__")


class NextRaises:
    """A script whose iterator yields one line, then raises."""

    def __iter__(self) -> "NextRaises":
        self.given = 0
        return self

    def __next__(self) -> str:
        self.given += 1
        if self.given > 1:
            raise Boom("__next__")
        return "x = 1"


class Line(str):
    """A str subclass as a script line."""


def build(pelm: Any) -> List[Scenario]:
    """The scenarios for the imported module ``pelm`` (its framework in ``sys.modules``)."""
    from varnik.exception.wrapper_exception import WrapperException
    from varnik.host.linux.linux import Linux

    Pelm = pelm.Pelm
    out: List[Scenario] = []

    def add(name: str, call: Callable[[], Any], expect: Expect, *keep: Any,
            patch: Optional[Tuple[str, Any]] = None) -> None:
        # None, booleans and numbers are shared by the whole interpreter: their
        # counts move with everything else that runs.
        kept = tuple(o for o in keep if o is not None and not isinstance(o, (bool, int)))
        out.append(Scenario(name, call, expect, kept, patch))

    def host(**ops: Any) -> Any:
        h = Pelm()
        for op, value in ops.items():
            setattr(h, op, value)
        return h

    def request(wrapper: Any = MISSING, method: Any = "m", script: Any = MISSING) -> Dict[str, Any]:
        r: Dict[str, Any] = {"method": method}
        if wrapper is not MISSING:
            r["wrapper"] = wrapper
        if script is not MISSING:
            r["params"] = script
        return r

    def dispatch(name: str, expect: Expect, script: Any = ("a", "b"), wrapper: Any = None, method: Any = "m",
                 **ops: Any) -> None:
        h = host(**ops)
        w = Wrapper() if wrapper is None else wrapper
        p = request(w, method=method, script=list(script) if isinstance(script, tuple) else script)
        add("rwm/" + name, lambda: h.run_wrapper_method(p), expect, h, w, p)

    # --- run_wrapper_method: paths that succeed
    dispatch("dispatch list", returns(OK))
    dispatch("dispatch tuple", returns(OK), script=["tuple"], activate_can=lambda c, w, s: ("a", "b"))
    dispatch("dispatch generator", returns(OK), activate_can=lambda c, w, s: (line for line in s))
    dispatch("dispatch str subclass lines", returns(OK), script=[Line("a"), Line("b")])
    dispatch("dispatch empty script", returns(OK), script=[])
    dispatch("dispatch no outputs", returns([{"rc": 0, "stdout": [], "stderr": []}]),
             run=lambda rp: {"rc": 0})
    dispatch("dispatch both outputs", returns([{"rc": 0, "stdout": ["o"], "stderr": ["e"]}]),
             run=lambda rp: {"rc": 0, "stdout": "o", "stderr": "e"})
    dispatch("dispatch huge line", returns(OK), script=["x" * 1000000])

    h0, w0 = host(), Wrapper()
    p0 = {"wrapper": w0, "method": "m"}
    add("rwm/dispatch without params key", lambda: h0.run_wrapper_method(p0), returns(OK), h0, w0, p0)

    grow_host = host()
    grow_script = ["a"]

    def grow(path: str, line: str) -> None:
        if len(grow_script) < 5:
            grow_script.append("more")

    grow_host.write_to_file = grow

    def grow_call() -> Any:
        del grow_script[1:]
        return grow_host.run_wrapper_method({"wrapper": w0, "params": grow_script})

    add("rwm/dispatch list growing during walk", grow_call, returns(OK), grow_host, grow_script)

    reentrant = host()
    inner = {"wrapper": Wrapper("ssh")}

    def activate_reentering(can: Any, wrapper: Any, raw: Any) -> Any:
        reentrant.run_wrapper_method(inner)
        return raw

    reentrant.activate_can = activate_reentering
    p1 = request(Wrapper(), script=["a"])
    add("rwm/dispatch re-entrant", lambda: reentrant.run_wrapper_method(p1), returns(OK), reentrant, p1, inner)

    h2, p2 = host(), request(Wrapper(), script=["a"])
    add("rwm/keyword params", lambda: h2.run_wrapper_method(params=p2), returns(OK), h2, p2)
    add("rwm/keywords self and params", lambda: Pelm.run_wrapper_method(params=p2, self=h2), returns(OK), h2, p2)

    def delegate(name: str, wrapper: Any, h: Any = None, **extra: Any) -> None:
        hh = host(**extra) if h is None else h
        p = request(wrapper)
        add("rwm/" + name, lambda: hh.run_wrapper_method(p), returns(p), hh, p)

    delegate("delegation no handler", Wrapper("ssh"))
    delegate("delegation int session type", Wrapper(7))
    delegate("delegation no wrapper", MISSING)
    delegate("delegation no session_type", NoSessionType())
    delegate("delegation session_type AttributeError", SessionTypeRaises(AttributeError))
    delegate("delegation false handler", Wrapper("ssh"), _ssh_method=0)

    class Mid(Linux):  # type: ignore[misc, valid-type]
        def run_wrapper_method(self, params: Any) -> Any:
            return ("mid", params)

    class Sub(Pelm, Mid):  # type: ignore[misc, valid-type]
        def run_wrapper_method(self, params: Any) -> Any:
            return Pelm.run_wrapper_method(self, params)

    sub, p3 = Sub(), request(Wrapper("ssh"))
    add("rwm/delegation from subclass", lambda: sub.run_wrapper_method(p3), returns(("mid", p3)), sub, p3)

    # --- run_wrapper_method: refusals
    for answer in (False, None, 0, ""):
        w = Wrapper(answer=answer)
        dispatch("refusal can %r" % (answer,), raises(WrapperException, "Invalid method name 'm' specified for "
                                                      "wrapper 'W'"), wrapper=w)
    hm, wm = host(), Wrapper(answer=False)
    pm = {"wrapper": wm}
    add("rwm/refusal without method", lambda: hm.run_wrapper_method(pm),
        raises(WrapperException, "Invalid method name 'None'"), hm, wm, pm)

    # --- run_wrapper_method: bad calls
    hb, pb = host(), request(Wrapper())
    bad_calls: List[Tuple[str, Callable[[], Any], str]] = [
        ("no argument", lambda: hb.run_wrapper_method(), "takes exactly 2 positional arguments (1 given)"),
        ("two arguments", lambda: hb.run_wrapper_method(pb, pb), "(3 given)"),
        ("class, params keyword", lambda: Pelm.run_wrapper_method(params=pb), "(0 given)"),
        ("unexpected keyword", lambda: hb.run_wrapper_method(pb, other=1), "unexpected keyword argument 'other'"),
        ("params twice", lambda: hb.run_wrapper_method(pb, params=pb), "multiple values for keyword argument"),
        ("self keyword", lambda: hb.run_wrapper_method(pb, self=hb), "multiple values for keyword argument 'self'"),
        ("only self keyword", lambda: hb.run_wrapper_method(self=hb), "(1 given)"),
        ("only unexpected", lambda: hb.run_wrapper_method(other=1), "(1 given)"),
        ("unexpected and params", lambda: hb.run_wrapper_method(params=pb, zz=1), "unexpected keyword argument 'zz'"),
        ("keyword not a string", lambda: hb.run_wrapper_method(**{1: 2}), "keywords must be strings"),  # type: ignore
    ]
    for name, call, fragment in bad_calls:
        add("rwm/bad call " + name, call, raises(TypeError, fragment), hb, pb)

    # --- run_wrapper_method: a failure at each step
    hf, wf = host(), Wrapper()
    for key, line in (("wrapper", 44), ("method", 47), ("params", 48)):
        rq = Request({"wrapper": wf, "method": "m", "params": ["a"]}, key)
        add("rwm/fail get %s (%d)" % (key, line), partial(hf.run_wrapper_method, rq), raises(Boom, key), hf, wf, rq)
    add("rwm/params None (44)", lambda: hf.run_wrapper_method(None), raises(AttributeError), hf)
    delegate_fail = [
        ("session_type raises (45)", SessionTypeRaises(Boom), raises(Boom, "session_type")),
        ("session_type text fails (46)", Wrapper(BadFormat()), raises(Boom, "__format__")),
        ("no can (49)", NoCan(), raises(AttributeError, "can")),
        ("can raises (49)", Wrapper(), raises(Boom)),
        ("can answer truth fails (50)", Wrapper(answer=BadBool()), raises(Boom, "__bool__")),
    ]
    for name, wrapper, expect in delegate_fail:
        hx = host()
        if name.startswith("can raises"):
            wrapper.can = fail
        px = request(wrapper, script=["a"])
        add("rwm/" + name, partial(hx.run_wrapper_method, px), expect, hx, wrapper, px)

    class HandlerLookupRaises(Pelm):  # type: ignore[misc, valid-type]
        @property
        def _x_method(self) -> Any:
            raise Boom("handler lookup")

    hl, pl = HandlerLookupRaises(), request(Wrapper("x"))
    add("rwm/handler lookup raises (46)", lambda: hl.run_wrapper_method(pl), raises(Boom, "handler lookup"), hl, pl)
    dispatch("handler truth fails (46)", raises(Boom, "__bool__"), wrapper=Wrapper("y"), _y_method=BadBool())
    dispatch("method text fails (51)", raises(Boom, "__format__"), wrapper=Wrapper(answer=False), method=BadFormat())
    dispatch("wrapper text fails (51)", raises(Boom, "__format__"), wrapper=BadTextWrapper())
    dispatch("WrapperException missing (51)", raises(NameError, "WrapperException"), wrapper=Wrapper(answer=False))
    out[-1] = out[-1]._replace(patch=("WrapperException", MISSING))
    dispatch("WrapperException gives no exception (51)", raises(TypeError), wrapper=Wrapper(answer=False))
    out[-1] = out[-1]._replace(patch=("WrapperException", lambda message: 42))
    dispatch("WrapperException is a class that gives no exception (51)", raises(TypeError),
             wrapper=Wrapper(answer=False))
    out[-1] = out[-1]._replace(patch=("WrapperException", NotAnException))
    dispatch("activate_can raises (52)", raises(Boom), activate_can=fail)

    hv = host()
    pv = request(Wrapper("vanish"), script=["a"])

    def activate_and_remove(can: Any, wrapper: Any, raw: Any) -> Any:
        del hv._vanish_method  # the handler that the first lookup found goes away
        return raw

    hv.activate_can = activate_and_remove

    def vanish_call() -> Any:
        hv._vanish_method = fail
        return hv.run_wrapper_method(pv)

    add("rwm/handler gone after activate_can (53)", vanish_call, raises(AttributeError), hv, pv)
    dispatch("handler raises (54)", raises(Boom), _raspi_cmd_method=fail)
    plain = object()
    ps = request(Wrapper("ssh"))
    add("rwm/super refuses a non-Pelm (56)", lambda: Pelm.run_wrapper_method(plain, ps), raises(TypeError), plain, ps)

    class MidRaises(Linux):  # type: ignore[misc, valid-type]
        def run_wrapper_method(self, params: Any) -> Any:
            raise Boom("inherited")

    class SubRaises(Pelm, MidRaises):  # type: ignore[misc, valid-type]
        pass

    sr, psr = SubRaises(), request(Wrapper("ssh"))
    add("rwm/inherited method raises (56)", lambda: sr.run_wrapper_method(psr), raises(Boom, "inherited"), sr, psr)

    # --- _raspi_cmd_method, called directly
    def runner(name: str, expect: Expect, script: Any = ("a", "b"), **ops: Any) -> None:
        h = host(**ops)
        w = Wrapper()
        s = list(script) if isinstance(script, tuple) else script
        add("rcm/" + name, lambda: h._raspi_cmd_method(w, s), expect, h, w, s)

    runner("lines", returns(OK))
    runner("refusal invalid line (28)", raises(WrapperException, "Invalid raspi cmd '5' specified for wrapper 'W'"),
           script=("a", 5))
    runner("invalid line text fails (28)", raises(Boom, "__format__"), script=("a", BadFormat()))
    runner("WrapperException missing (28)", raises(NameError), script=(5,))
    out[-1] = out[-1]._replace(patch=("WrapperException", MISSING))
    runner("delete_file raises (24)", raises(Boom), delete_file=fail)
    runner("create_file raises (25)", raises(Boom), create_file=fail)
    runner("script None (26)", raises(TypeError), script=None)
    runner("__iter__ raises (26)", raises(Boom, "__iter__"), script=IterRaises())
    runner("__next__ raises (26)", raises(Boom, "__next__"), script=NextRaises())
    runner("write_to_file raises (29)", raises(Boom), write_to_file=fail)
    runner("run raises (32)", raises(Boom), run=fail)
    runner("run result without get (34)", raises(AttributeError), run=lambda rp: [])

    def result(**flags: Any) -> Callable[[Any], Any]:
        def run(rp: Any) -> Any:
            r = Result(rc=0, stdout="o", stderr="")
            for flag, value in flags.items():
                setattr(r, flag, value)
            return r
        return run

    runner("run result get raises (34)", raises(Boom, "get"), run=result(fail_get=True))
    runner("run result truth fails (34)", raises(Boom, "__bool__"), run=result(bad_bool=True))
    runner("split raises (35)", raises(Boom), split=fail)
    runner("run result not subscriptable (35)", raises(TypeError, "not subscriptable"), run=lambda rp: GetOnly())
    runner("run result item read raises (35)", raises(Boom, "getitem"), run=result(fail_getitem=True))
    runner("run result item assignment raises (35)", raises(Boom, "setitem"), run=result(fail_setitem="stdout"))
    runner("empty list assignment raises (37)", raises(Boom, "setitem"), run=result(fail_setitem="stderr"))
    hr, wr, sr2 = host(), Wrapper(), ["a"]
    add("rcm/bad call missing script", lambda: hr._raspi_cmd_method(wr), raises(TypeError, "(2 given)"), hr, wr)
    add("rcm/bad call keywords", lambda: hr._raspi_cmd_method(wrapper_func_result=sr2, wrapper_obj=wr),
        returns(OK), hr, wr, sr2)
    add("rcm/bad call two unexpected", lambda: hr._raspi_cmd_method(wr, sr2, a=1, b=2),
        raises(TypeError, "unexpected keyword argument 'a'"), hr, wr, sr2)
    return out


class BadTextWrapper(Wrapper):
    """A wrapper that refuses and cannot be converted to text."""

    def __init__(self) -> None:
        super().__init__(answer=False)

    def __format__(self, format_spec: str) -> str:
        raise Boom("__format__")


class NotAnException:
    """A class that a module could take for an exception class, and is none."""

    def __init__(self, message: str) -> None:
        self.message = message


def check(outcome: Tuple[str, Any], expect: Expect) -> Optional[str]:
    """None when ``outcome`` (from :func:`run`) meets ``expect``, else what is wrong."""
    kind, value = outcome
    if expect.error is None:
        if kind != "returned" or value != expect.value:
            return "expected %r, got %s %r" % (expect.value, kind, value)
        return None
    if kind != "raised" or not issubclass(value[0], expect.error) or expect.fragment not in value[1]:
        return "expected %s(...%s...), got %s %r" % (expect.error.__name__, expect.fragment, kind, value)
    return None


def run(scenario: Scenario) -> Tuple[str, Any]:
    """Make the call; the outcome as plain data, holding no frame or exception."""
    try:
        return ("returned", scenario.call())
    except Exception as e:
        return ("raised", (type(e), str(e)))


class Patched:
    """Rebind (or remove) a module global for the duration of a ``with`` block."""

    def __init__(self, namespace: Dict[str, Any], patch: Optional[Tuple[str, Any]]) -> None:
        self.namespace = namespace
        self.patch = patch
        self.saved: Any = MISSING

    def __enter__(self) -> None:
        if self.patch is None:
            return
        name, value = self.patch
        self.saved = self.namespace.get(name, MISSING)
        if value is MISSING:
            self.namespace.pop(name, None)
        else:
            self.namespace[name] = value

    def __exit__(self, *exc_info: Any) -> None:
        if self.patch is None:
            return
        name = self.patch[0]
        if self.saved is MISSING:
            self.namespace.pop(name, None)
        else:
            self.namespace[name] = self.saved
