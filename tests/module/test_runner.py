"""_raspi_cmd_method: the script written and run through the host, and its result."""

from types import ModuleType
from typing import Any, Callable, Iterator, List

import pytest

from varnik_standin.hostile import BadBool, Boom
from varnik_standin.listing import LINE
from varnik_standin.recording import RAW_NAME, SCRIPT_PATH, TB_FILENAME, Entry, Log, Wrapper, last_entry, module_entries

RUN_REQUEST = {"command": ["python", SCRIPT_PATH], "checkrc": 0}


def written(log: Log) -> List[Any]:
    return [entry[2] for entry in log if entry[0] == "write_to_file"]


def names(log: Log) -> List[str]:
    return [entry[0] for entry in log]


def test_two_line_script(host: Any, wrapper: Wrapper, log: Log) -> None:
    run_result = host.run_result
    result = host._raspi_cmd_method(wrapper, ["print(1)", "print(2)"])
    assert log == [
        ("delete_file", SCRIPT_PATH),
        ("create_file", SCRIPT_PATH),
        ("write_to_file", SCRIPT_PATH, "print(1)"),
        ("write_to_file", SCRIPT_PATH, "print(2)"),
        ("run", RUN_REQUEST),
        ("split", "out"),
    ]
    request = log[4][1]
    assert type(request) is dict and list(request) == ["command", "checkrc"]
    assert type(request["command"]) is list
    assert type(request["checkrc"]) is int
    assert type(result) is list and len(result) == 1 and result[0] is run_result
    assert run_result == {"rc": 0, "stdout": ("split", "out"), "stderr": []}
    assert type(run_result["stderr"]) is list


def test_each_call_makes_a_fresh_run_request(host: Any, wrapper: Wrapper, log: Log) -> None:
    host._raspi_cmd_method(wrapper, [])
    host.run_result = {}
    host._raspi_cmd_method(wrapper, [])
    first, second = [entry[1] for entry in log if entry[0] == "run"]
    assert first == second == RUN_REQUEST
    assert first is not second and first["command"] is not second["command"]


@pytest.mark.parametrize("outputs, splits, stdout, stderr", [
    ({"stdout": "out", "stderr": ""}, ["out"], ("split", "out"), []),
    ({}, [], [], []),
    ({"stdout": "o", "stderr": "e"}, ["o", "e"], ("split", "o"), ("split", "e")),
    ({"stdout": None, "stderr": 0}, [], [], []),
    ({"stdout": False, "stderr": "e"}, ["e"], [], ("split", "e")),
    ({"stdout": ["a", "b"], "stderr": b""}, [["a", "b"]], ("split", ["a", "b"]), []),
], ids=["stdout-only", "no-outputs", "both", "none-and-zero", "false-stdout", "list-stdout"])
def test_outputs_go_through_split_or_become_empty_lists(host: Any, wrapper: Wrapper, log: Log,
                                                        outputs: Any, splits: List[Any],
                                                        stdout: Any, stderr: Any) -> None:
    host.run_result = dict(outputs, rc=3)
    [info] = host._raspi_cmd_method(wrapper, ["x"])
    assert info is host.run_result
    assert [entry[1] for entry in log if entry[0] == "split"] == splits
    assert info == {"rc": 3, "stdout": stdout, "stderr": stderr}
    if info["stdout"] == [] and info["stderr"] == []:
        assert info["stdout"] is not info["stderr"]


def test_run_result_other_than_dict_is_read_with_get_and_items(host: Any, wrapper: Wrapper,
                                                               log: Log) -> None:
    class Result:
        def __init__(self) -> None:
            self.store = {"stdout": "o"}
            self.ops = []  # type: List[Any]

        def get(self, *args: Any) -> Any:
            self.ops.append(("get",) + args)
            return self.store.get(*args)

        def __getitem__(self, key: str) -> Any:
            self.ops.append(("getitem", key))
            return self.store[key]

        def __setitem__(self, key: str, value: Any) -> None:
            self.ops.append(("setitem", key, value))
            self.store[key] = value

    result = Result()
    host.run_result = result
    assert host._raspi_cmd_method(wrapper, [])[0] is result
    assert result.ops == [("get", "stdout"), ("getitem", "stdout"), ("setitem", "stdout", ("split", "o")),
                          ("get", "stderr"), ("setitem", "stderr", [])]


class StopSub(StopIteration):
    """A subclass of StopIteration; it ends an iteration as well."""


class Iterated:
    """An iterable that ends its iteration with a subclass of StopIteration."""

    def __init__(self, items: List[Any]) -> None:
        self.items = list(items)

    def __iter__(self) -> "Iterated":
        return self

    def __next__(self) -> Any:
        if not self.items:
            raise StopSub
        return self.items.pop(0)


class IterList(list):  # type: ignore[type-arg]
    """A list subclass: walked through its own ``__iter__``, not by index."""

    def __iter__(self) -> Iterator[Any]:
        return iter(["from __iter__"])


class IterTuple(tuple):  # type: ignore[type-arg]
    """A tuple subclass: walked through its own ``__iter__``, not by index."""

    def __iter__(self) -> Iterator[Any]:
        return iter(["from tuple __iter__"])


class Line(str):
    """A str subclass: a valid line, handed over as it is."""


@pytest.mark.parametrize("make, lines", [
    (lambda: [], []),
    (lambda: ("a", "b"), ["a", "b"]),
    (lambda: (line for line in ["g1", "g2"]), ["g1", "g2"]),
    (lambda: Iterated(["i1", "i2"]), ["i1", "i2"]),
    (lambda: IterList(["by index"]), ["from __iter__"]),
    (lambda: IterTuple(["by index"]), ["from tuple __iter__"]),
    (lambda: iter(["it"]), ["it"]),
    (lambda: "ab", ["a", "b"]),
    (lambda: {"k1": 1, "k2": 2}, ["k1", "k2"]),
], ids=["empty-list", "tuple", "generator", "stop-iteration-subclass", "list-subclass", "tuple-subclass",
        "iterator", "str", "dict"])
def test_scripts_of_every_iterable_kind(host: Any, wrapper: Wrapper, log: Log,
                                        make: Callable[[], Any], lines: List[str]) -> None:
    result = host._raspi_cmd_method(wrapper, make())
    assert result == [host.run_result]
    assert names(log)[:2] == ["delete_file", "create_file"]
    assert written(log) == lines
    assert names(log).count("run") == 1
    assert names(log).index("run") == 2 + len(lines)


def test_str_subclass_line_is_passed_unchanged(host: Any, wrapper: Wrapper, log: Log) -> None:
    line = Line("print('sub')")
    host._raspi_cmd_method(wrapper, [line])
    assert written(log)[0] is line


def test_lines_are_not_changed(host: Any, wrapper: Wrapper, log: Log) -> None:
    lines = ["", "  indented  ", "with\nnewline\n", "\u00e9\U0001f600"]
    host._raspi_cmd_method(wrapper, list(lines))
    assert written(log) == lines


def test_generator_lines_are_written_as_yielded(host: Any, wrapper: Wrapper, log: Log) -> None:
    def script() -> Iterator[str]:
        for line in ("a", "b"):
            log.append(("yield", line))
            yield line

    host._raspi_cmd_method(wrapper, script())
    assert [e[:2] if e[0] == "yield" else (e[0], e[-1]) for e in log[2:6]] == [
        ("yield", "a"), ("write_to_file", "a"), ("yield", "b"), ("write_to_file", "b")]


def test_list_grown_during_the_walk_is_walked_to_its_new_end(host: Any, wrapper: Wrapper,
                                                             log: Log) -> None:
    script = ["first"]

    def write(path: str, line: str) -> None:
        log.append(("write_to_file", path, line))
        if len(script) < 3:
            script.append("added %d" % len(script))

    host.write_to_file = write
    host._raspi_cmd_method(wrapper, script)
    assert written(log) == ["first", "added 1", "added 2"]


def test_list_shrunk_during_the_walk_stops_at_its_new_end(host: Any, wrapper: Wrapper,
                                                          log: Log) -> None:
    script = ["a", "b", "c"]

    def write(path: str, line: str) -> None:
        log.append(("write_to_file", path, line))
        del script[1:]

    host.write_to_file = write
    host._raspi_cmd_method(wrapper, script)
    assert written(log) == ["a"]
    assert "run" in names(log)


class Formatted:
    def __format__(self, format_spec: str) -> str:
        return "formatted item"


@pytest.mark.parametrize("item, text", [
    (5, "5"),
    (None, "None"),
    (2.5, "2.5"),
    (b"x", "b'x'"),
    (["l"], "['l']"),
    (Formatted(), "formatted item"),
], ids=["int", "None", "float", "bytes", "list", "format"])
def test_invalid_line_is_refused_after_the_lines_before_it(pelm: ModuleType, host: Any,
                                                           wrapper: Wrapper, log: Log,
                                                           item: Any, text: str) -> None:
    with pytest.raises(pelm.WrapperException) as info:
        host._raspi_cmd_method(wrapper, ["first", item, "never"])
    assert type(info.value) is pelm.WrapperException
    assert info.value.args == ("Invalid raspi cmd '%s' specified for wrapper 'W'" % text,)
    refusal = Entry(RAW_NAME, TB_FILENAME, LINE["raspi_cmd_refusal"])
    assert last_entry(info.value) == refusal
    assert module_entries(info.value) == [refusal]
    assert names(log) == ["delete_file", "create_file", "write_to_file"]
    assert written(log) == ["first"]


def test_invalid_line_stops_reading_the_script(pelm: ModuleType, host: Any, wrapper: Wrapper,
                                               log: Log) -> None:
    def script() -> Iterator[Any]:
        yield 5
        log.append(("read past the invalid line",))
        yield "never"

    with pytest.raises(pelm.WrapperException):
        host._raspi_cmd_method(wrapper, script())
    assert names(log) == ["delete_file", "create_file"]


# -- failures, each at its line ------------------------------------------------------------

def raising(log: Log, name: str) -> Callable[..., Any]:
    def fail(*args: Any) -> Any:
        log.append((name,) + args)
        raise Boom(name)
    return fail


class TrueGet:
    """A run result with ``get`` but without item access."""

    def get(self, key: str) -> bool:
        return True


class FalseGetRefusingStore(dict):  # type: ignore[type-arg]
    def __setitem__(self, key: Any, value: Any) -> None:
        raise Boom("store " + key)


def failing_generator() -> Iterator[str]:
    yield "before"
    raise Boom("generator")


def f_delete_file(host: Any, log: Log) -> Any:
    host.delete_file = raising(log, "delete_file")
    return ["x"]


def f_create_file(host: Any, log: Log) -> Any:
    host.create_file = raising(log, "create_file")
    return ["x"]


def f_script_none(host: Any, log: Log) -> Any:
    return None


def f_script_int(host: Any, log: Log) -> Any:
    return 5


def f_generator_raises(host: Any, log: Log) -> Any:
    return failing_generator()


def f_write_to_file(host: Any, log: Log) -> Any:
    host.write_to_file = raising(log, "write_to_file")
    return ["x", "y"]


def f_run(host: Any, log: Log) -> Any:
    host.run = raising(log, "run")
    return ["x"]


def f_run_result_without_get(host: Any, log: Log) -> Any:
    host.run_result = ["no", "get"]
    return ["x"]


def f_get_answer_truth_raises(host: Any, log: Log) -> Any:
    host.run_result = {"stdout": BadBool()}
    return ["x"]


def f_split(host: Any, log: Log) -> Any:
    host.split = raising(log, "split")
    return ["x"]


def f_run_result_not_subscriptable(host: Any, log: Log) -> Any:
    host.run_result = TrueGet()
    return ["x"]


def f_split_result_store_refused(host: Any, log: Log) -> Any:
    host.run_result = FalseGetRefusingStore(stdout="o")
    return ["x"]


def f_empty_list_store_refused(host: Any, log: Log) -> Any:
    host.run_result = FalseGetRefusingStore()
    return ["x"]


FAILURES = [
    (f_delete_file, Boom, "raspi_cmd_delete_file", ["delete_file"]),
    (f_create_file, Boom, "raspi_cmd_create_file", ["delete_file", "create_file"]),
    (f_script_none, TypeError, "raspi_cmd_for_line", ["delete_file", "create_file"]),
    (f_script_int, TypeError, "raspi_cmd_for_line", ["delete_file", "create_file"]),
    (f_generator_raises, Boom, "raspi_cmd_for_line", ["delete_file", "create_file", "write_to_file"]),
    (f_write_to_file, Boom, "raspi_cmd_write_line", ["delete_file", "create_file", "write_to_file"]),
    (f_run, Boom, "raspi_cmd_run", ["delete_file", "create_file", "write_to_file", "run"]),
    (f_run_result_without_get, AttributeError, "raspi_cmd_output_get",
     ["delete_file", "create_file", "write_to_file", "run"]),
    (f_get_answer_truth_raises, Boom, "raspi_cmd_output_get", ["delete_file", "create_file", "write_to_file", "run"]),
    (f_split, Boom, "raspi_cmd_split", ["delete_file", "create_file", "write_to_file", "run", "split"]),
    (f_run_result_not_subscriptable, TypeError, "raspi_cmd_split",
     ["delete_file", "create_file", "write_to_file", "run"]),
    (f_split_result_store_refused, Boom, "raspi_cmd_split",
     ["delete_file", "create_file", "write_to_file", "run", "split"]),
    (f_empty_list_store_refused, Boom, "raspi_cmd_no_output", ["delete_file", "create_file", "write_to_file", "run"]),
]


@pytest.mark.parametrize("setup, exc_type, site, calls", FAILURES,
                         ids=[f[0].__name__[2:] for f in FAILURES])
def test_failures_report_their_line(host: Any, wrapper: Wrapper, log: Log,
                                    setup: Callable[[Any, Log], Any], exc_type: type, site: str,
                                    calls: List[str]) -> None:
    script = setup(host, log)
    with pytest.raises(exc_type) as info:
        host._raspi_cmd_method(wrapper, script)
    assert type(info.value) is exc_type
    assert module_entries(info.value) == [Entry(RAW_NAME, TB_FILENAME, LINE[site])]
    assert names(log) == calls


@pytest.mark.parametrize("script, message", [
    (None, "'NoneType' object is not iterable"),
    (5, "'int' object is not iterable"),
])
def test_non_iterable_script_message(host: Any, wrapper: Wrapper, script: Any, message: str) -> None:
    with pytest.raises(TypeError, match="^%s$" % message):
        host._raspi_cmd_method(wrapper, script)


def test_not_subscriptable_message(host: Any, wrapper: Wrapper) -> None:
    host.run_result = TrueGet()
    with pytest.raises(TypeError, match="^'TrueGet' object is not subscriptable$"):
        host._raspi_cmd_method(wrapper, [])


def test_self_without_file_operations(pelm: ModuleType, wrapper: Wrapper) -> None:
    with pytest.raises(AttributeError) as info:
        pelm.Pelm._raspi_cmd_method(object(), wrapper, [])
    assert module_entries(info.value) == [Entry(RAW_NAME, TB_FILENAME, LINE["raspi_cmd_delete_file"])]


class BadFormat:
    def __format__(self, format_spec: str) -> str:
        raise Boom("format")


@pytest.mark.parametrize("item, wrapper_obj", [
    (BadFormat(), "W"),
    (5, BadFormat()),
], ids=["item", "wrapper"])
def test_conversion_error_of_the_refusal_message(host: Any, log: Log, item: Any,
                                                 wrapper_obj: Any) -> None:
    with pytest.raises(Boom) as info:
        host._raspi_cmd_method(wrapper_obj, ["first", item])
    assert module_entries(info.value) == [Entry(RAW_NAME, TB_FILENAME, LINE["raspi_cmd_refusal"])]
    assert names(log) == ["delete_file", "create_file", "write_to_file"]
