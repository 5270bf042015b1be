"""Each failure's traceback entry has a frame of its own, as new, whatever was done to the frames of earlier ones.

The module may hand out a site's frame again once nothing else holds it;
these tests change a frame in every way Python code can, drop or keep it,
and look at the frame of the next failure at the same site.
"""

import gc
import sys
from types import FrameType, ModuleType
from typing import Any, Callable, Dict, Tuple

import pytest

from varnik_standin.listing import LINE
from varnik_standin.recording import Log, Wrapper, module_tb

Failure = Tuple[BaseException, int, FrameType]


def refusal(host: Any, log: Log) -> Failure:
    """A refused wrapper call, the line of the module's entry, and the frame that made the call."""
    try:
        host.run_wrapper_method({"wrapper": Wrapper(log, answer=False), "method": "run"})
    except Exception as e:  # the refusal
        return e, LINE["run_wrapper_refusal"], sys._getframe()
    raise AssertionError("not refused")


def binding_failure(host: Any, log: Log) -> Failure:
    """A call with an argument missing, the line of the module's entry, and the frame that made the call."""
    try:
        host.run_wrapper_method()
    except TypeError as e:
        return e, LINE["run_wrapper_def"], sys._getframe()
    raise AssertionError("no TypeError")


FAILURES = [refusal, binding_failure]


def frame_of(failure: Callable[[Any, Log], Failure], host: Any, log: Log) -> FrameType:
    """The frame of the module's entry of a new failure, the failure itself dropped.

    Before 3.11 the frame's f_back is the frame that made the call, after
    it None: never a frame of an earlier call.
    """
    exc, line, caller = failure(host, log)
    frame = module_tb(exc, line).tb_frame
    assert frame.f_back is None or frame.f_back is caller
    del exc, caller
    gc.collect()
    return frame


def state(frame: FrameType, with_locals: bool = True) -> Dict[str, Any]:
    """What Python code can see of a frame of the module, and change (reading f_locals makes a dict)."""
    seen = {"f_trace": frame.f_trace, "f_trace_lines": frame.f_trace_lines,
            "f_trace_opcodes": frame.f_trace_opcodes, "f_lineno": frame.f_lineno,
            "f_back": frame.f_back and frame.f_back.f_code,
            "f_code": frame.f_code, "f_globals": frame.f_globals, "f_builtins": frame.f_builtins}
    if with_locals:
        seen["f_locals"] = dict(frame.f_locals)
    return seen


def set_trace(frame: FrameType) -> None:
    frame.f_trace = lambda *args: None


def lines_off(frame: FrameType) -> None:
    frame.f_trace_lines = False


def opcodes_on(frame: FrameType) -> None:
    frame.f_trace_opcodes = True


def add_local(frame: FrameType) -> None:
    if frame.f_locals is frame.f_globals:
        pytest.skip("before 3.11 the frame's locals are the module's globals")
    frame.f_locals["added"] = 1


def read_locals(frame: FrameType) -> None:
    _ = frame.f_locals


def clear(frame: FrameType) -> None:
    frame.clear()


def nothing(frame: FrameType) -> None:
    pass


CHANGES = [set_trace, lines_off, opcodes_on, add_local, read_locals, clear, nothing]


@pytest.mark.parametrize("failure", FAILURES)
@pytest.mark.parametrize("change", CHANGES)
def test_a_dropped_frame_leaves_nothing_in_the_next(pelm: ModuleType, host: Any, log: Log,
                                                    failure: Any, change: Callable[[FrameType], None]) -> None:
    new = state(frame_of(failure, host, log))
    assert new["f_trace"] is None and new["f_globals"] is vars(pelm)
    frame = frame_of(failure, host, log)
    change(frame)
    changed = state(frame, with_locals=change is add_local)
    del frame
    gc.collect()
    assert state(frame_of(failure, host, log)) == new
    if change in (set_trace, lines_off, opcodes_on, add_local):
        assert changed != {k: new[k] for k in changed}  # the change took, and was not carried over


@pytest.mark.parametrize("failure", FAILURES)
def test_a_frame_held_elsewhere_is_not_handed_out_again(host: Any, log: Log, failure: Any) -> None:
    first = frame_of(failure, host, log)
    first.f_trace_lines = False
    second = frame_of(failure, host, log)
    assert second is not first
    assert (first.f_trace_lines, second.f_trace_lines) == (False, True)
    exc, line, _ = failure(host, log)
    held = module_tb(exc, line)
    assert module_tb(failure(host, log)[0], line).tb_frame is not held.tb_frame


@pytest.mark.parametrize("failure", FAILURES)
def test_the_frame_follows_the_module_builtins(pelm: ModuleType, host: Any, log: Log, failure: Any) -> None:
    before = frame_of(failure, host, log).f_builtins
    module_globals = vars(pelm)
    saved = module_globals["__builtins__"]
    replacement = dict(vars(saved)) if isinstance(saved, ModuleType) else dict(saved)
    module_globals["__builtins__"] = replacement
    try:
        assert frame_of(failure, host, log).f_builtins is replacement
    finally:
        module_globals["__builtins__"] = saved
    assert frame_of(failure, host, log).f_builtins is before
