"""Objects handed to the methods come back to their reference counts after many calls."""

import gc
from types import ModuleType, SimpleNamespace
from typing import Any, Callable, List, Optional

import pytest

from varnik_standin.hostile import Boom
from varnik_standin.recording import HostClasses, Log, Wrapper, refcount

CALLS = 200


class Token:
    """A value that only this test holds."""


def boom(*args: Any) -> Any:
    raise Boom("framework failure")


@pytest.fixture
def c(pelm: ModuleType, host_classes: HostClasses, log: Log) -> SimpleNamespace:
    """Every object the calls below hand to the module, each held only here."""
    ns = SimpleNamespace(Pelm=pelm.Pelm, log=log)
    ns.answer = Token()
    ns.raw = {"raw": Token()}
    ns.lines = ["line %d" % i for i in range(3)]
    ns.script = list(ns.lines)
    ns.bad_item = Token()
    ns.bad_script = [ns.lines[0], ns.bad_item]
    ns.run_result = {"rc": 0, "stdout": "o", "stderr": ""}
    ns.split_result = ["split"]

    def make_host() -> Any:
        host = host_classes.host(log)
        host.script = ns.script

        def run(request: Any) -> Any:
            ns.run_result["stdout"] = "o"
            return ns.run_result

        host.run = run
        host.split = lambda output: ns.split_result
        return host

    ns.host = make_host()
    ns.wrapper = Wrapper(log, answer=ns.answer)
    ns.request = {"wrapper": ns.wrapper, "method": "m" + "ethod", "params": ns.raw}
    ns.refusing_wrapper = Wrapper(log, answer=False)
    ns.refused_request = {"wrapper": ns.refusing_wrapper, "method": ns.answer}
    ns.other_wrapper = Wrapper(log, session_type="nothing")
    ns.delegate_request = {"wrapper": ns.other_wrapper}
    ns.custom_wrapper = Wrapper(log, session_type="custom")
    ns.custom_request = {"wrapper": ns.custom_wrapper, "params": ns.raw}
    for name in ("activate_can", "run", "split", "_custom_method", "delete_file"):
        failing = make_host()
        setattr(failing, name, boom)
        setattr(ns, "failing_" + name.strip("_"), failing)
    return ns


PATHS = [
    ("dispatch", lambda c: c.host.run_wrapper_method(c.request), None),
    ("dispatch-by-keywords", lambda c: c.Pelm.run_wrapper_method(params=c.request, self=c.host), None),
    ("runner", lambda c: c.host._raspi_cmd_method(c.wrapper, c.script), None),
    ("runner-by-keywords",
     lambda c: c.host._raspi_cmd_method(wrapper_func_result=c.script, wrapper_obj=c.wrapper), None),
    ("runner-tuple-script", lambda c: c.host._raspi_cmd_method(c.wrapper, tuple(c.lines)), None),
    ("runner-generator-script",
     lambda c: c.host._raspi_cmd_method(c.wrapper, (line for line in c.lines)), None),
    ("delegation", lambda c: c.host.run_wrapper_method(c.delegate_request), None),
    ("method-refusal", lambda c: c.host.run_wrapper_method(c.refused_request), "WrapperException"),
    ("line-refusal", lambda c: c.host._raspi_cmd_method(c.wrapper, c.bad_script), "WrapperException"),
    ("count-message", lambda c: c.host.run_wrapper_method(c.request, c.request), TypeError),
    ("multiple-values", lambda c: c.host.run_wrapper_method(c.request, params=c.request), TypeError),
    ("unexpected-keyword",
     lambda c: c.host._raspi_cmd_method(c.wrapper, c.script, bogus=c.answer), TypeError),
    ("missing-after-keyword",
     lambda c: c.host._raspi_cmd_method(c.wrapper, wrapper_obj=c.wrapper), TypeError),
    ("params-none", lambda c: c.host.run_wrapper_method(None), AttributeError),
    ("activate_can-raises", lambda c: c.failing_activate_can.run_wrapper_method(c.request), Boom),
    ("handler-raises", lambda c: c.failing_custom_method.run_wrapper_method(c.custom_request), Boom),
    ("run-raises", lambda c: c.failing_run.run_wrapper_method(c.request), Boom),
    ("split-raises", lambda c: c.failing_split._raspi_cmd_method(c.wrapper, c.script), Boom),
    ("delete_file-raises", lambda c: c.failing_delete_file._raspi_cmd_method(c.wrapper, c.script), Boom),
    ("script-not-iterable", lambda c: c.host._raspi_cmd_method(c.wrapper, c.answer), TypeError),
    ("super-refuses", lambda c: c.Pelm.run_wrapper_method(c.wrapper, c.delegate_request), TypeError),
]


def tracked(c: SimpleNamespace) -> List[Any]:
    objects = [value for key, value in sorted(vars(c).items()) if key not in ("Pelm", "log")]
    return objects + list(c.lines) + [c.raw["raw"]]


@pytest.mark.parametrize("call, expected", [p[1:] for p in PATHS], ids=[p[0] for p in PATHS])
def test_reference_counts_are_unchanged(pelm: ModuleType, c: SimpleNamespace,
                                        call: Callable[[SimpleNamespace], Any],
                                        expected: Optional[Any]) -> None:
    exc_type = pelm.WrapperException if expected == "WrapperException" else expected

    def once() -> None:
        if exc_type is None:
            call(c)
            return
        try:
            call(c)
        except exc_type:  # type: ignore[misc]
            return
        raise AssertionError("no %s" % exc_type.__name__)

    once()  # warm up: first stores into the run result, lookup caches
    del c.log[:]
    gc.collect()
    objects = tracked(c)
    before = [refcount(o) for o in objects]
    for _ in range(CALLS):
        once()
    del c.log[:]
    gc.collect()
    after = [refcount(o) for o in objects]
    changed = [(type(o).__name__, b, a) for o, b, a in zip(objects, before, after) if a != b]
    assert changed == []
