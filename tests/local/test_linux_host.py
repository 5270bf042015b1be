"""The Linux host: its operations on a local target, wrapper calls and wrappers."""

import sys
from pathlib import Path
from typing import Any, Dict, List

import pytest

from varnik.exception.command_exception import CommandFailedException
from varnik.exception.wrapper_exception import WrapperException
from varnik.host.linux.linux import Linux
from varnik.targets.local import LocalTarget
from varnik.wrapper import ScriptWrapper, Wrapper

PY = sys.executable
EXIT_3 = "import sys; print('out'); print('err', file=sys.stderr); sys.exit(3)"


# -- run and checkrc ---------------------------------------------------------

@pytest.mark.parametrize("params", [{"checkrc": 0}, {"checkrc": False}, {"checkrc": None}, {}])
def test_without_checkrc_the_exit_status_is_only_reported(host: Linux, params: Dict[str, Any]) -> None:
    info = host.run(dict(params, command=[PY, "-c", EXIT_3]))
    assert info == {"rc": 3, "stdout": "out\n", "stderr": "err\n"}


@pytest.mark.parametrize("checkrc", [1, True, "yes"])
def test_with_checkrc_a_failing_command_raises(host: Linux, checkrc: Any) -> None:
    command = [PY, "-c", EXIT_3]
    with pytest.raises(CommandFailedException) as info:
        host.run({"command": command, "checkrc": checkrc})
    error = info.value
    assert (error.command, error.rc, error.stdout, error.stderr) == (command, 3, "out\n", "err\n")
    assert str(error) == "command %s -c %s exited with status 3: err" % (PY, EXIT_3)
    assert host.run({"command": [PY, "-c", "pass"], "checkrc": checkrc})["rc"] == 0


@pytest.mark.parametrize("run_params", [{"command": "python -V"}, {"command": None}, {"command": {"python": "-V"}},
                                        {"checkrc": 0}])
def test_run_needs_a_list_command(host: Linux, run_params: Dict[str, Any]) -> None:
    with pytest.raises(TypeError, match="list of program and arguments"):
        host.run(run_params)


def test_run_passes_the_timeout_on(host: Linux) -> None:
    from varnik.targets.errors import TargetTimeoutError
    with pytest.raises(TargetTimeoutError):
        host.run({"command": [PY, "-c", "import time; time.sleep(30)"], "checkrc": 0, "timeout": 0.5})


# -- split ---------------------------------------------------------------------

@pytest.mark.parametrize("output, lines", [
    ("", []),
    ("a", ["a"]),
    ("a\n", ["a"]),
    ("a\n\nb\n", ["a", "", "b"]),
    ("\n", [""]),
    ("a\r\nb\r\n", ["a", "b"]),
    ("progress\r50%\fpage\n", ["progress\r50%\fpage"]),
    (b"caf\xc3\xa9\n\xff\n", ["café", "\ufffd"]),
    (None, []),
])
def test_split(host: Linux, output: Any, lines: List[str]) -> None:
    assert host.split(output) == lines


@pytest.mark.parametrize("output", [["already", "split"], 42])
def test_split_passes_other_values_through(host: Linux, output: Any) -> None:
    assert host.split(output) is output


# -- the script runner's path through the host --------------------------------

def test_the_host_writes_and_runs_a_script_file(host: Linux, root: Path) -> None:
    path = "/opt/custom_raspi_cmd.py"
    host.delete_file(path)
    host.create_file(path)
    for line in ["import sys", "print('hello')", "print('oops', file=sys.stderr)", "sys.exit(4)"]:
        host.write_to_file(path, line)
    info = host.run({"command": ["python", path], "checkrc": 0})
    assert info == {"rc": 4, "stdout": "hello\n", "stderr": "oops\n"}
    assert (root / "opt" / "custom_raspi_cmd.py").read_text().splitlines()[1] == "print('hello')"


# -- construction ------------------------------------------------------------

def test_a_host_opens_the_target_it_is_named(tmp_path: Path) -> None:
    with Linux("local:" + str(tmp_path / "r")) as named:
        assert isinstance(named.target, LocalTarget) and named.name == "local:" + str(tmp_path / "r")
    with Linux(root=str(tmp_path / "opt-root")) as default:
        assert default.target.root == str((tmp_path / "opt-root").resolve())


def test_options_do_not_go_with_a_target_object(target: LocalTarget) -> None:
    with pytest.raises(TypeError, match="root"):
        Linux(target, root="/elsewhere")


def test_leaving_the_host_closes_its_target(target: LocalTarget, root: Path) -> None:
    with Linux(target) as host:
        host.create_file("/f")
        host.write_to_file("/f", "buffered line")
    assert (root / "f").read_text() == "buffered line\n"


# -- wrapper calls -------------------------------------------------------------

class Recorder(Wrapper):
    """A wrapper whose method records how it was called."""

    session_type = "recorder"

    def __init__(self) -> None:
        self.calls: List[Any] = []

    def record(self, *args: Any, **kwargs: Any) -> str:
        self.calls.append((args, kwargs))
        return "recorded"

    def _hidden(self) -> None:
        raise AssertionError("a private method must not be callable through can()")

    def __str__(self) -> str:
        return "recorder-1"


@pytest.mark.parametrize("raw_params, args, kwargs", [
    ({"a": 1, "b": "two"}, (), {"a": 1, "b": "two"}),
    ({}, (), {}),
    (None, (), {}),
    ([1, 2], (1, 2), {}),
    ((3,), (3,), {}),
    ("alone", ("alone",), {}),
])
def test_activate_can_calls_the_answer_with_the_raw_parameters(host: Linux, raw_params: Any,
                                                               args: Any, kwargs: Any) -> None:
    wrapper = Recorder()
    assert host.activate_can(wrapper.can("record"), wrapper, raw_params) == "recorded"
    assert wrapper.calls == [(args, kwargs)]


def test_activate_can_refuses_an_answer_it_cannot_call(host: Linux) -> None:
    with pytest.raises(WrapperException, match="Wrapper 'recorder-1' answered True"):
        host.activate_can(True, Recorder(), {})


@pytest.mark.parametrize("request_params, call", [
    ({"method": "record", "params": {"x": 1}}, ((), {"x": 1})),
    ({"method": "record"}, ((), {})),
])
def test_run_wrapper_method_performs_the_method(host: Linux, request_params: Dict[str, Any], call: Any) -> None:
    wrapper = Recorder()
    assert host.run_wrapper_method(dict(request_params, wrapper=wrapper)) == "recorded"
    assert wrapper.calls == [call]


@pytest.mark.parametrize("method", ["nope", "_hidden", "can", "session_type", "__init__", None, 5])
def test_run_wrapper_method_refuses_a_method_the_wrapper_lacks(host: Linux, method: Any) -> None:
    wrapper = Recorder()
    with pytest.raises(WrapperException) as info:
        host.run_wrapper_method({"wrapper": wrapper, "method": method, "params": {}})
    assert str(info.value) == "Invalid method name '%s' specified for wrapper 'recorder-1'" % method
    assert wrapper.calls == []


def test_run_wrapper_method_without_a_wrapper(host: Linux) -> None:
    with pytest.raises(WrapperException, match="No wrapper specified for method 'record'"):
        host.run_wrapper_method({"method": "record"})


# -- the script wrapper --------------------------------------------------------

@pytest.mark.parametrize("text, lines", [
    ("", []),
    ("print(1)", ["print(1)"]),
    ("a\nb\n", ["a", "b"]),
    ("a\n\n", ["a", ""]),
    ("a\r\nb\r\n", ["a\r", "b\r"]),  # written back with their line feeds, the file is unchanged
    ("x = '\f'\n", ["x = '\f'"]),
])
def test_a_script_text_is_cut_into_the_lines_that_rebuild_it(text: str, lines: List[str]) -> None:
    wrapper = ScriptWrapper.from_text(text, name="s.py")
    assert wrapper.script() == lines
    assert "".join(line + "\n" for line in lines) == (text if not text or text.endswith("\n") else text + "\n")


def test_the_script_wrapper_is_a_raspi_cmd_wrapper_named_by_its_name(host: Linux) -> None:
    wrapper = ScriptWrapper(["print(1)"], name="hello.py")
    assert wrapper.session_type == "raspi_cmd" and str(wrapper) == "hello.py"
    assert wrapper.can("script")() == ["print(1)"]
    assert wrapper.script() is not wrapper.script()  # a caller may change its list freely
    assert host.run_wrapper_method({"wrapper": wrapper, "method": "script"}) == ["print(1)"]
