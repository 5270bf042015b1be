"""Hostile input: both methods of Pelm against generated requests, wrappers and framework objects.

Each generated case is a plan of plain data: what the request holds, what
the wrapper's ``session_type``, ``can``, text and conversion do, what the
script is (lists, tuples, generators, iterators that raise, str subclasses,
enormous lines), which host operation raises at which of its calls, what
``run`` returns and what ``split`` makes of it, and whether a host operation
calls back into ``run_wrapper_method``.  The plan is built twice into fresh
objects: once for the extension module's ``Pelm`` and once for the plain
Python host of ``varnik_standin.baseline``, each with the same
recording host operations in a base class between the host and ``Linux``.
Both runs must make the same framework calls with the same arguments, in the
same order, and end the same way: the same result or the same exception type
and text.  After the module's run, every object handed to it has the
reference count it had before.
"""

import gc
import os
import sys
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from varnik.host.linux.linux import Linux
from varnik.host.service.pelm import Pelm
from varnik_standin.baseline import Pelm as BaselinePelm
from varnik_standin.hostile import BadBool, Boom

HUGE = "h" * 300000


class Text(str):
    """A str subclass: a valid script line, and a session type with a text of its own."""

    def __format__(self, format_spec: str) -> str:
        return "fmt:" + str.__str__(self)


class Out:
    """One run of a plan: the log of framework calls and the objects to tag in it."""

    def __init__(self) -> None:
        self.log: List[Any] = []
        self.tags: Dict[int, str] = {}
        self.keep: List[Any] = []

    def tag(self, obj: Any, name: str) -> Any:
        if obj == () and type(obj) is tuple:
            return obj  # the interpreter's one empty tuple: everything shares it
        self.tags[id(obj)] = name
        self.keep.append(obj)
        return obj

    def describe(self, x: Any, depth: int = 0) -> Any:
        """Plain data for a value: the same for equal values made in either run."""
        if id(x) in self.tags:
            return self.tags[id(x)]
        if depth > 4:
            return "..."
        if type(x) is str:
            return x if len(x) < 40 else ("str", x[:10], len(x))
        if isinstance(x, str):
            return (type(x).__name__, str.__str__(x)[:40], len(x))
        if x is None or isinstance(x, (bool, int, float)):
            return (type(x).__name__, x)
        if isinstance(x, (list, tuple)):
            return (type(x).__name__, [self.describe(i, depth + 1) for i in x])
        if isinstance(x, dict):
            return ("dict", [(self.describe(k, depth + 1), self.describe(v, depth + 1)) for k, v in x.items()])
        if isinstance(x, BaseException):
            return ("exception", type(x).__name__, str(x))
        return ("object", type(x).__name__)

    def record(self, name: str, *args: Any) -> None:
        self.log.append((name,) + tuple(self.describe(a) for a in args))


# --- strategies: plans of plain data

def mostly(usual: Any, *others: Any) -> Any:
    """``usual`` about two times in three, else one of ``others`` (shrinking towards ``usual``)."""
    rest = st.one_of(*others)
    return st.integers(0, 99).flatmap(lambda r: usual if r < 65 else rest)


texts = st.one_of(st.sampled_from(["raspi_cmd", "ssh", "", "x y", "ü€"]), st.text(max_size=8))
plain_values = st.sampled_from([True, False, None, 0, 1, "", "yes", 2.5])
line_shapes = mostly(
    st.tuples(st.just("str"), st.text(max_size=6)),
    st.tuples(st.just("text"), st.text(max_size=6)),
    st.tuples(st.sampled_from(["int", "none", "huge", "badformat"]), st.integers(-3, 300)),
)
lines = st.lists(line_shapes, max_size=6)
# A call index (0 = first call) at which a host operation raises; mostly none.
fault_at = st.sampled_from([None] * 12 + [0, 1, 2, 3])
outputs = st.one_of(st.just(("missing",)), st.tuples(st.just("value"),
                                                     st.sampled_from(["", "a\nb", None, 0, 5, "huge", "line"])))
ALL_KEYS = frozenset({"wrapper", "method", "params"})

plans = st.fixed_dictionaries({
    "request": mostly(st.just(("dict", ALL_KEYS)),
                      st.tuples(st.just("dict"), st.sets(st.sampled_from(sorted(ALL_KEYS)))),
                      st.tuples(st.just("failing get"), st.sampled_from(sorted(ALL_KEYS))),
                      st.tuples(st.sampled_from(["none", "no get"]), st.none())),
    "session_type": mostly(st.just(("value", "raspi_cmd")),
                           st.tuples(st.just("value"), texts), st.tuples(st.just("value"), st.integers(-2, 9)),
                           st.tuples(st.sampled_from(["raspi text", "none", "missing", "attribute error", "raises",
                                                      "bad format", "huge"]), st.none())),
    "can": mostly(st.just(("value", True)), st.tuples(st.just("value"), plain_values),
                  st.tuples(st.sampled_from(["raises", "bad bool", "missing"]), st.none())),
    "wrapper_text": st.sampled_from(["W", "W", "", "wrapper ü", "raises", "huge"]),
    "method": st.one_of(st.tuples(st.just("value"), st.one_of(texts, st.integers(0, 5))),
                        st.tuples(st.sampled_from(["none", "bad format"]), st.none())),
    "script": mostly(st.tuples(st.just("list"), lines, st.none()),
                     st.tuples(st.sampled_from(["tuple", "list subclass", "growing list"]), lines, st.none()),
                     st.tuples(st.sampled_from(["generator", "iterator"]), lines,
                               st.one_of(st.none(), st.integers(0, 4))),
                     st.tuples(st.sampled_from(["none", "iter raises", "params"]), st.just([]), st.none())),
    "faults": st.fixed_dictionaries({op: fault_at for op in
                                     ("activate_can", "delete_file", "create_file", "write_to_file", "run",
                                      "split", "inherited")}),
    "run_result": mostly(st.tuples(st.just("dict"), outputs, outputs),
                         st.tuples(st.sampled_from(["failing get", "failing getitem", "failing setitem",
                                                    "bad bool", "list", "get only"]), st.just(("missing",)),
                                   st.just(("missing",)))),
    "split": st.sampled_from(["lines", "lines", "none", "same", "number"]),
    "handler": st.sampled_from([None, None, None, "false on instance", "vanishes", "on instance"]),
    "reenter": st.sampled_from([None, None, None, "activate_can", "write_to_file"]),
})


# --- building a plan into objects

class Iterated:
    """A script object that only the iterator protocol reads, raising at item ``at``."""

    def __init__(self, items: List[Any], at: Optional[int], out: Out) -> None:
        self.items = items
        self.at = at
        self.out = out

    def __iter__(self) -> Iterator[Any]:
        return self.Walk(self)

    class Walk:
        def __init__(self, owner: "Iterated") -> None:
            self.owner = owner
            self.i = 0

        def __iter__(self) -> "Iterated.Walk":
            return self

        def __next__(self) -> Any:
            owner = self.owner
            if owner.at is not None and self.i == owner.at:
                owner.out.record("__next__ raises", self.i)
                raise Boom("__next__ at %d" % self.i)
            if self.i >= len(owner.items):
                raise StopIteration
            self.i += 1
            return owner.items[self.i - 1]


class IterRaises:
    def __iter__(self) -> Iterator[Any]:
        raise Boom("__iter__")


class ListSub(list):  # type: ignore[type-arg]
    """A list subclass: walked through the iterator protocol."""


class BadFormat:
    def __init__(self, out: Out) -> None:
        self.out = out

    def __format__(self, format_spec: str) -> str:
        self.out.record("__format__ raises")
        raise Boom("__format__")


class Result(dict):  # type: ignore[type-arg]
    """A run result whose reads and writes can fail."""

    def __init__(self, out: Out, failing: str) -> None:
        super().__init__(rc=0, stdout="o\np", stderr="e")
        self.out = out
        self.failing = failing

    def get(self, key: Any, default: Any = None) -> Any:
        self.out.record("info.get", key)
        if self.failing == "failing get":
            raise Boom("get")
        if self.failing == "bad bool":
            return BadBool(self.out.record)
        return dict.get(self, key, default)

    def __getitem__(self, key: Any) -> Any:
        self.out.record("info[]", key)
        if self.failing == "failing getitem":
            raise Boom("getitem")
        return dict.__getitem__(self, key)

    def __setitem__(self, key: Any, value: Any) -> None:
        self.out.record("info[]=", key, value)
        if self.failing == "failing setitem" and key == "stderr":
            raise Boom("setitem")
        dict.__setitem__(self, key, value)


class GetOnly:
    def get(self, key: Any) -> Any:
        return "x"


class Request:
    def __init__(self, out: Out, data: Dict[str, Any], failing: Optional[str]) -> None:
        self.out = out
        self.data = data
        self.failing = failing

    def get(self, key: str, *default: Any) -> Any:
        self.out.record("params.get", key, *default)
        if key == self.failing:
            raise Boom("get %s" % key)
        return self.data.get(key, *default)


def make_line(shape: Tuple[str, Any], out: Out) -> Any:
    kind, value = shape
    if kind in ("str", "int"):
        return value
    if kind == "text":
        return Text(value)
    if kind == "none":
        return None
    if kind == "huge":
        return HUGE
    return BadFormat(out)


def make_wrapper(plan: Dict[str, Any], out: Out) -> Any:
    """A wrapper object of a class of its own, with the plan's ``session_type``, ``can`` and text."""
    st_kind, st_value = plan["session_type"]
    can_kind, can_value = plan["can"]
    text = plan["wrapper_text"]
    attrs: Dict[str, Any] = {}
    if st_kind == "value":
        attrs["session_type"] = st_value
    elif st_kind in ("raspi text", "none", "huge", "bad format"):
        attrs["session_type"] = {"raspi text": Text("raspi_cmd"), "none": None, "huge": HUGE,
                                 "bad format": BadFormat(out)}[st_kind]
    elif st_kind in ("attribute error", "raises"):
        error = AttributeError if st_kind == "attribute error" else Boom

        def session_type(self: Any) -> Any:
            out.record("session_type raises", error.__name__)
            raise error("session_type")

        attrs["session_type"] = property(session_type)

    if can_kind != "missing":
        def can(self: Any, method: Any) -> Any:
            out.record("can", method)
            if can_kind == "raises":
                raise Boom("can")
            if can_kind == "bad bool":
                return BadBool(out.record)
            return can_value

        attrs["can"] = can

    def format_wrapper(self: Any, format_spec: str) -> str:
        out.record("wrapper __format__")
        if text == "raises":
            raise Boom("wrapper __format__")
        return HUGE if text == "huge" else text

    attrs["__format__"] = format_wrapper
    return type("Wrapper", (), attrs)()


def make_script(plan: Dict[str, Any], out: Out) -> Any:
    """What ``activate_can`` returns: the script, or "params" for the request's raw parameters."""
    kind, items, at = plan["script"]
    made = [make_line(shape, out) for shape in items]
    if kind in ("list", "growing list"):
        return made
    if kind == "tuple":
        return tuple(made)
    if kind == "list subclass":
        return ListSub(made)
    if kind == "generator":
        def generate() -> Iterator[Any]:
            for i, item in enumerate(made):
                if i == at:
                    out.record("generator raises", i)
                    raise Boom("generator at %d" % i)
                yield item
        return generate()
    if kind == "iterator":
        return Iterated(made, at, out)
    if kind == "iter raises":
        return IterRaises()
    if kind == "params":
        return "params"
    return None


def make_run_result(plan: Dict[str, Any], out: Out) -> Any:
    kind, stdout, stderr = plan["run_result"]
    if kind == "dict":
        result: Dict[str, Any] = {"rc": 0}
        for key, shape in (("stdout", stdout), ("stderr", stderr)):
            if shape[0] == "value":
                result[key] = HUGE if shape[1] == "huge" else shape[1]
        return out.tag(result, "run result")
    if kind == "list":
        return out.tag([], "run result")
    if kind == "get only":
        return out.tag(GetOnly(), "run result")
    return out.tag(Result(out, kind), "run result")


def make_request(plan: Dict[str, Any], out: Out, prefix: str = "") -> Tuple[Any, Any, Any]:
    """The wrapper, the script and the request of a plan: (wrapper, script, request)."""
    wrapper = out.tag(make_wrapper(plan, out), prefix + "wrapper")
    script = make_script(plan, out)
    if script != "params" and script is not None:
        out.tag(script, prefix + "script")
    kind, detail = plan["request"]
    method_kind, method_value = plan["method"]
    method = {"none": None, "bad format": BadFormat(out)}.get(method_kind, method_value)
    raw = script if script != "params" else out.tag(["raw", 1], prefix + "raw params")
    data = {"wrapper": wrapper, "method": method, "params": raw}
    if kind == "dict":
        request: Any = out.tag({k: v for k, v in data.items() if k in detail}, prefix + "request")
    elif kind == "failing get":
        request = out.tag(Request(out, data, detail), prefix + "request")
    elif kind == "none":
        request = None
    else:
        request = out.tag(object(), prefix + "request")
    return wrapper, script, request


def build(plan: Dict[str, Any], implementation: type) -> Tuple[Out, Any, Any, Any, Any]:
    """Fresh objects for one run of ``plan``: (out, host, wrapper, script, request).

    The host's class derives from ``implementation`` (the module's Pelm or
    the baseline's) and from a class of this run's host operations, which
    derives from ``Linux``: both implementations inherit those operations,
    and its ``run_wrapper_method`` is the one they delegate to.
    """
    out = Out()
    faults = plan["faults"]
    counts: Dict[str, int] = {}
    wrapper, script, request = make_request(plan, out)
    run_result = make_run_result(plan, out)
    hosts: List[Any] = []

    def op(name: str) -> None:
        n = counts.get(name, 0)
        counts[name] = n + 1
        if faults.get(name) == n:
            out.record(name + " raises", n)
            raise Boom("%s call %d" % (name, n))

    def reenter(where: str) -> None:
        """Once per run, from one host operation: a wrapper call on the same host."""
        if plan["reenter"] != where or counts.get("re-entered"):
            return
        counts["re-entered"] = 1
        inner_plan = dict(plan, request=("dict", {"wrapper", "method", "params"}))
        inner_request = make_request(inner_plan, out, "inner ")[2]
        try:
            value = hosts[0].run_wrapper_method(inner_request)
            out.log.append(("re-entered, returned", out.describe(value)))
        except Exception as e:
            out.log.append(("re-entered, raised", type(e).__name__, str(e)))

    handler = plan["handler"]
    st_kind, st_value = plan["session_type"]
    handler_name = "_%s_method" % (st_value,) if st_kind == "value" else "_raspi_cmd_method"

    class Operations(Linux):  # type: ignore[misc]
        def activate_can(self, can: Any, wrapper_obj: Any, raw_params: Any) -> Any:
            out.record("activate_can", can, wrapper_obj, raw_params)
            op("activate_can")
            reenter("activate_can")
            if handler == "vanishes" and handler_name in self.__dict__:
                delattr(self, handler_name)
            return raw_params if script == "params" else script

        def delete_file(self, path: Any) -> None:
            out.record("delete_file", path)
            op("delete_file")

        def create_file(self, path: Any) -> None:
            out.record("create_file", path)
            op("create_file")

        def write_to_file(self, path: Any, line: Any) -> None:
            out.record("write_to_file", path, line)
            op("write_to_file")
            reenter("write_to_file")
            if plan["script"][0] == "growing list" and len(script) < 8:
                script.append("grown %d" % len(script))

        def run(self, run_params: Any) -> Any:
            out.record("run", run_params)
            op("run")
            return run_result

        def split(self, output: Any) -> Any:
            out.record("split", output)
            op("split")
            how = plan["split"]
            if how == "lines":
                return output.splitlines() if isinstance(output, str) else ["not text"]
            return {"none": None, "same": output, "number": 7}[how]

        def run_wrapper_method(self, params: Any) -> Any:
            out.record("inherited run_wrapper_method", params)
            op("inherited")
            return ("inherited", params)

    class Host(implementation, Operations):  # type: ignore[misc, valid-type]
        def __init__(self) -> None:  # no target: every operation is above
            pass

    host = out.tag(Host(), "host")
    hosts.append(host)
    if handler == "false on instance":
        setattr(host, handler_name, 0)
    elif handler in ("on instance", "vanishes"):
        def instance_handler(wrapper_obj: Any, result: Any) -> Any:
            out.record("instance handler", wrapper_obj, result)
            return ["handled"]
        setattr(host, handler_name, instance_handler)
    return out, host, wrapper, script, request


def outcome(out: Out, call: Callable[[], Any]) -> Tuple[Any, ...]:
    try:
        return ("returned", out.describe(call()))
    except Exception as e:
        return ("raised", type(e).__name__, str(e))


def run_plan(plan: Dict[str, Any], implementation: type,
             direct: bool) -> Tuple[List[Any], Tuple[Any, ...], List[Tuple[str, int]]]:
    """Run a plan: (log, outcome, the objects handed in whose counts did not come back).

    ``direct`` calls ``_raspi_cmd_method`` with the wrapper and the script, as
    ``run_wrapper_method`` hands them on; otherwise the request goes to
    ``run_wrapper_method``.
    """
    out, host, wrapper, script, request = build(plan, implementation)
    if direct:
        script = out.tag(["a", "b"], "script") if script == "params" else script
        call: Callable[[], Any] = lambda: host._raspi_cmd_method(wrapper, script)  # noqa: E731
    else:
        call = lambda: host.run_wrapper_method(request)  # noqa: E731
    handed_in = list(out.keep)  # re-entered calls tag more objects while the call runs
    before = [sys.getrefcount(o) for o in handed_in]
    result = outcome(out, call)
    after = [sys.getrefcount(o) for o in handed_in]
    if after != before:
        gc.collect()
        after = [sys.getrefcount(o) for o in handed_in]
    changed = [(out.tags[id(o)], a - b) for o, a, b in zip(handed_in, after, before) if a != b]
    return out.log, result, changed


# PELM_STRESS_EXAMPLES sets how many cases are generated (the stress driver asks for more).
EXAMPLES = int(os.environ.get("PELM_STRESS_EXAMPLES", "400"))


@settings(max_examples=EXAMPLES, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(plans, st.booleans())
def test_both_methods_match_plain_python(plan: Dict[str, Any], direct: bool) -> None:
    log, result, changed = run_plan(plan, Pelm, direct)
    assert not changed, "reference counts of objects handed in changed (tag, change)"
    base_log, base_result, _ = run_plan(plan, BaselinePelm, direct)
    assert result == base_result
    assert log == base_log
