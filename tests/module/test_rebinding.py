"""Every lookup the module makes sees rebinding, between calls and during a call.

A host operation, a session handler or a wrapper's ``can`` that is replaced
(on the class, on a base class, on the instance, through ``__class__`` or
``__getattribute__``) takes effect at the next lookup, even in the middle of
a script; requests and run results that are dict subclasses are used through
their own methods; a ``__getattr__`` host is asked each time.  Whatever the
module caches, it must give what a fresh lookup gives.

Each case is a row of a table: what to set up, what to change and when, and
the calls the framework must then see, in order.
"""

from typing import Any, Callable, Dict, List, NamedTuple, Tuple

import pytest

from varnik_standin.recording import SCRIPT_PATH, HostClasses, Log, Wrapper, make_host_classes

RUN_REQUEST = {"command": ["python", SCRIPT_PATH], "checkrc": 0}
LINES = ["a", "b", "c"]


def write(tag: str, log: Log) -> Callable[..., None]:
    """A write_to_file for the class: records ``tag`` and the line."""
    def write_to_file(self: Any, path: str, line: str) -> None:
        assert path == SCRIPT_PATH
        log.append((tag, line))
    return write_to_file


def writes(log: Log) -> List[Tuple[Any, ...]]:
    """The write_to_file calls of the log, whoever served them."""
    return [entry[:1] + entry[-1:] for entry in log if entry[-1] in LINES]


class Host(NamedTuple):
    """A fresh recording host with its classes, so that a case may change them."""

    obj: Any
    cls: type
    classes: HostClasses
    log: Log


@pytest.fixture
def fresh(pelm: Any) -> Callable[[], Host]:
    def make() -> Host:
        classes = make_host_classes(pelm.Pelm, pelm.Linux)
        cls = type("Host", (classes.host,), {})
        log: Log = []
        host = cls(log)
        host.script = list(LINES)
        return Host(host, cls, classes, log)
    return make


def on_line(h: Host, line: str, action: Callable[[Host], None]) -> None:
    """Makes the host's writes record as usual and run ``action`` once, at ``line``."""
    original = h.classes.host.write_to_file

    def write_to_file(self: Any, path: str, text: str) -> Any:
        result = original(self, path, text)
        if text == line:
            action(h)
        return result

    h.classes.host.write_to_file = write_to_file


def set_instance(h: Host) -> None:
    h.obj.write_to_file = lambda path, line: h.log.append(("instance", line))


def replace_on_class(h: Host) -> None:
    h.cls.write_to_file = write("class", h.log)


def replace_on_base(h: Host) -> None:
    # The class of the host inherits write_to_file from this one.
    h.classes.host.write_to_file = write("base", h.log)


def switch_class(h: Host) -> None:
    other = type("Other", (h.classes.host,), {"write_to_file": write("other class", h.log)})
    h.obj.__class__ = other


def add_getattribute(h: Host) -> None:
    def getattribute(self: Any, name: str) -> Any:
        if name == "write_to_file":
            return lambda path, line: h.log.append(("__getattribute__", line))
        return object.__getattribute__(self, name)
    h.cls.__getattribute__ = getattribute


def make_static(h: Host) -> None:
    h.cls.write_to_file = staticmethod(lambda path, line: h.log.append(("staticmethod", line)))


def make_builtin(h: Host) -> None:
    h.cls.write_to_file = staticmethod(h.log.append)  # called with (path, line): a TypeError


def set_then_remove_instance(h: Host) -> None:
    def once(path: str, line: str) -> None:
        h.log.append(("instance", line))
        del h.obj.write_to_file
    h.obj.write_to_file = once


MID_SCRIPT = [
    # (id, what to do after line "a" has been written, the writes seen)
    ("class-method-replaced", replace_on_class,
     [("write_to_file", "a"), ("class", "b"), ("class", "c")]),
    ("base-class-method-replaced", replace_on_base,
     [("write_to_file", "a"), ("base", "b"), ("base", "c")]),
    ("instance-attribute-set", set_instance,
     [("write_to_file", "a"), ("instance", "b"), ("instance", "c")]),
    ("instance-attribute-set-then-removed", set_then_remove_instance,
     [("write_to_file", "a"), ("instance", "b"), ("write_to_file", "c")]),
    ("__class__-assigned", switch_class,
     [("write_to_file", "a"), ("other class", "b"), ("other class", "c")]),
    ("__getattribute__-added", add_getattribute,
     [("write_to_file", "a"), ("__getattribute__", "b"), ("__getattribute__", "c")]),
    ("staticmethod-put-in-place", make_static,
     [("write_to_file", "a"), ("staticmethod", "b"), ("staticmethod", "c")]),
]


@pytest.mark.parametrize("action, expected", [c[1:] for c in MID_SCRIPT], ids=[c[0] for c in MID_SCRIPT])
def test_operation_rebound_in_the_middle_of_a_script(fresh: Callable[[], Host], wrapper: Wrapper,
                                                     action: Callable[[Host], None], expected: Any) -> None:
    h = fresh()
    on_line(h, "a", action)
    result = h.obj.run_wrapper_method({"wrapper": wrapper, "method": "m", "params": {}})
    assert writes(h.log) == expected
    assert result == [{"rc": 0, "stdout": ("split", "out"), "stderr": []}]


# Where an instance keeps its attributes changes with what was done to it and
# to the other instances of its class: in the object, under names that the
# class's instances share, or in a dictionary of its own.  Each layout is made
# before the run; the instance attribute must be seen in every one.
def sibling_had_it(h: Host) -> None:
    sibling = h.cls(h.log)
    sibling.write_to_file = None  # the shared names now include it; this instance has none


def sibling_filled_the_names(h: Host) -> None:
    sibling = h.cls(h.log)
    for i in range(40):  # more names than instances share: later ones go to a dictionary
        setattr(sibling, "name%d" % i, i)


def dictionary_asked_for(h: Host) -> None:
    vars(h.obj)


def dictionary_replaced(h: Host) -> None:
    h.obj.__dict__ = dict(h.obj.__dict__)


def many_attributes(h: Host) -> None:
    for i in range(40):
        setattr(h.obj, "name%d" % i, i)


def attribute_deleted(h: Host) -> None:
    h.obj.extra = 1
    del h.obj.extra


LAYOUTS = [
    ("in-the-object", lambda h: None),
    ("name-shared-by-a-sibling", sibling_had_it),
    ("names-filled-by-a-sibling", sibling_filled_the_names),
    ("dictionary-asked-for", dictionary_asked_for),
    ("dictionary-replaced", dictionary_replaced),
    ("many-attributes", many_attributes),
    ("attribute-deleted", attribute_deleted),
]
INSTANCE_CHANGES = [
    ("unchanged", None, [("write_to_file", "a"), ("write_to_file", "b"), ("write_to_file", "c")]),
    ("set", set_instance, [("write_to_file", "a"), ("instance", "b"), ("instance", "c")]),
    ("set-then-removed", set_then_remove_instance,
     [("write_to_file", "a"), ("instance", "b"), ("write_to_file", "c")]),
]


@pytest.mark.parametrize("layout", [c[1] for c in LAYOUTS], ids=[c[0] for c in LAYOUTS])
@pytest.mark.parametrize("action, expected", [c[1:] for c in INSTANCE_CHANGES], ids=[c[0] for c in INSTANCE_CHANGES])
def test_instance_attribute_seen_however_the_instance_keeps_it(
        fresh: Callable[[], Host], wrapper: Wrapper, layout: Callable[[Host], None],
        action: Any, expected: Any) -> None:
    h = fresh()
    request = {"wrapper": wrapper, "method": "m", "params": {}}
    h.obj.run_wrapper_method(request)  # the places' caches are filled for this class
    layout(h)
    h.log.clear()
    if action is not None:
        on_line(h, "a", action)
    h.obj.run_wrapper_method(request)
    assert writes(h.log) == expected
    # Between calls too: an attribute set now is seen by the next call's first line.
    h.obj.write_to_file = lambda path, line: h.log.append(("between", line))
    h.log.clear()
    h.obj.run_wrapper_method(request)
    assert writes(h.log) == [("between", "a"), ("between", "b"), ("between", "c")]


def test_operation_rebound_to_a_builtin_fails_at_the_next_line(fresh: Callable[[], Host], wrapper: Wrapper) -> None:
    h = fresh()
    on_line(h, "a", make_builtin)
    with pytest.raises(TypeError, match="append"):
        h.obj.run_wrapper_method({"wrapper": wrapper, "method": "m", "params": {}})
    assert writes(h.log) == [("write_to_file", "a")]


def rebind_run(h: Host) -> None:
    h.cls.run = lambda self, request: {"rc": 1, "stdout": "", "stderr": "late"}


def rebind_split(h: Host) -> None:
    h.obj.split = lambda output: ["instance split", output]


def rebind_handler(h: Host) -> None:
    h.cls._raspi_cmd_method = lambda self, wrapper, script: ("new handler", script)


def rebind_create(h: Host) -> None:
    h.cls.create_file = lambda self, path: h.log.append(("new create_file", path))


def rebind_activate(h: Host) -> None:
    h.obj.activate_can = lambda can, wrapper, raw: h.log.append(("new activate_can",)) or ["z"]


class During(NamedTuple):
    id: str
    operation: str     # the operation that makes the change when it is called
    action: Callable[[Host], None]
    result: Any        # what run_wrapper_method returns
    tail: List[Any]    # the log from the changing call on


DURING = [
    During("run-replaced-by-the-last-write", "write_to_file:c", rebind_run,
           [{"rc": 1, "stdout": [], "stderr": ("split", "late")}],
           [("write_to_file", SCRIPT_PATH, "c"), ("split", "late")]),
    During("split-shadowed-by-run", "run", rebind_split,
           [{"rc": 0, "stdout": ["instance split", "out"], "stderr": []}],
           [("run", RUN_REQUEST)]),
    During("handler-replaced-by-activate_can", "activate_can", rebind_handler,
           ("new handler", LINES), [("activate_can", True, "W", {})]),
    During("create_file-replaced-by-delete_file", "delete_file", rebind_create,
           [{"rc": 0, "stdout": ("split", "out"), "stderr": []}],
           [("delete_file", SCRIPT_PATH), ("new create_file", SCRIPT_PATH)] +
           [("write_to_file", SCRIPT_PATH, line) for line in LINES] + [("run", RUN_REQUEST), ("split", "out")]),
    During("activate_can-shadowed-by-can", "can", rebind_activate,
           [{"rc": 0, "stdout": ("split", "out"), "stderr": []}],
           [("can", "m"), ("new activate_can",), ("delete_file", SCRIPT_PATH), ("create_file", SCRIPT_PATH),
            ("write_to_file", SCRIPT_PATH, "z"), ("run", RUN_REQUEST), ("split", "out")]),
]


@pytest.mark.parametrize("case", DURING, ids=[c.id for c in DURING])
def test_lookup_during_a_call_sees_the_change(fresh: Callable[[], Host], case: During) -> None:
    h = fresh()
    name, _, line = case.operation.partition(":")
    if name == "can":
        class ChangingWrapper(Wrapper):
            def can(self, *args: Any, **kwargs: Any) -> Any:
                case.action(h)
                return super().can(*args, **kwargs)
        wrapper: Wrapper = ChangingWrapper(h.log)
    else:
        wrapper = Wrapper(h.log)
        original = getattr(h.classes.host, name)

        def changing(self: Any, *args: Any) -> Any:
            result = original(self, *args)
            if not line or args[-1] == line:
                case.action(h)
            return result
        setattr(h.classes.host, name, changing)
    result = h.obj.run_wrapper_method({"wrapper": wrapper, "method": "m", "params": {}})
    assert result == case.result
    seen = [tuple("W" if x is wrapper else x for x in entry) for entry in h.log]
    assert seen[-len(case.tail):] == case.tail


# -- between calls -------------------------------------------------------------------------

def call(h: Host, request: Any) -> Any:
    """One call, with a fresh run result; a refusal comes back as its message."""
    h.obj.run_result = {"rc": 0, "stdout": "out", "stderr": ""}
    try:
        return h.obj.run_wrapper_method(request)
    except Exception as e:  # noqa: BLE001 - the refusal is one of the outcomes compared
        return (type(e).__name__, str(e))


OK = [{"rc": 0, "stdout": ("split", "out"), "stderr": []}]


class CanOnce(Wrapper):
    """A wrapper whose ``can`` says yes once, and replaces itself with a refusal on the instance."""

    def can(self, *args: Any, **kwargs: Any) -> Any:
        self.can = lambda method: False  # type: ignore[method-assign]
        return super().can(*args, **kwargs)


def make_can_on_class(log: Log) -> Wrapper:
    class CanOnClass(Wrapper):
        def can(self, *args: Any, **kwargs: Any) -> Any:
            type(self).can = lambda self, method: method == "other"  # type: ignore[method-assign]
            return super().can(*args, **kwargs)
    return CanOnClass(log)


REFUSED = ("WrapperException", "Invalid method name 'm' specified for wrapper 'W'")


@pytest.mark.parametrize("make_wrapper", [CanOnce, make_can_on_class], ids=["on-the-instance", "on-the-class"])
def test_can_replaced_by_can_itself(fresh: Callable[[], Host], make_wrapper: Callable[[Log], Wrapper]) -> None:
    h = fresh()
    wrapper = make_wrapper(h.log)
    request = {"wrapper": wrapper, "method": "m", "params": {}}
    outcomes = [call(h, request) for _ in range(3)]
    assert outcomes == [OK, REFUSED, REFUSED]
    assert [e for e in h.log if e[0] == "can"] == [("can", "m")]


def test_host_changes_between_calls(fresh: Callable[[], Host], wrapper: Wrapper) -> None:
    h = fresh()
    request = {"wrapper": wrapper, "method": "m", "params": {}}
    steps: List[Tuple[str, Callable[[Host], None], Any]] = [
        ("as made", lambda h: None, "write_to_file"),
        ("class method replaced", replace_on_class, "class"),
        ("instance attribute set", set_instance, "instance"),
        ("instance attribute removed", lambda h: delattr(h.obj, "write_to_file"), "class"),
        ("__getattribute__ added", add_getattribute, "__getattribute__"),
        ("__getattribute__ removed", lambda h: delattr(h.cls, "__getattribute__"), "class"),
        ("method removed from the class", lambda h: delattr(h.cls, "write_to_file"), "write_to_file"),
        ("base class method replaced", replace_on_base, "base"),
        ("__class__ assigned", switch_class, "other class"),
    ]
    for name, change, tag in steps:
        change(h)
        del h.log[:]
        assert call(h, request) == OK, name
        assert writes(h.log) == [(tag, line) for line in LINES], name


def test_handler_and_session_type_change_between_calls(fresh: Callable[[], Host]) -> None:
    h = fresh()
    wrapper = Wrapper(h.log)
    request = {"wrapper": wrapper, "method": "m", "params": {}}
    steps: List[Tuple[str, Callable[[], None], Any]] = [
        ("handled", lambda: None, OK),
        ("handler shadowed by a false value", lambda: setattr(h.obj, "_raspi_cmd_method", None),
         h.obj.base_result),
        ("handler shadow removed", lambda: delattr(h.obj, "_raspi_cmd_method"), OK),
        ("session type without a handler", lambda: setattr(wrapper, "_session_type", "ssh"), h.obj.base_result),
        ("handler added on the class", lambda: setattr(h.cls, "_ssh_method", lambda self, w, s: ("ssh", s)),
         ("ssh", LINES)),
        ("session type of the same text, another object",
         lambda: setattr(wrapper, "_session_type", "".join(["raspi", "_cmd"])), OK),
        ("handler removed from the class", lambda: delattr(h.cls, "_ssh_method"), OK),
    ]
    for name, change, expected in steps:
        change()
        assert call(h, request) == expected, name


class PlainWrapper:
    """A wrapper whose session type is a plain attribute, as most wrappers have it."""

    def __init__(self, session_type: Any) -> None:
        self.session_type = session_type

    def can(self, method: Any) -> bool:
        return True

    def __str__(self) -> str:
        return "P"


def test_plain_session_type_seen_however_it_changes(fresh: Callable[[], Host]) -> None:
    h = fresh()
    cls = type("Wrapper", (PlainWrapper,), {})
    wrapper = cls("raspi_cmd")
    sibling = cls("ssh")
    request = {"wrapper": wrapper, "method": "m", "params": {}}
    handled, delegated = OK, h.obj.base_result

    def set_dict(value: Dict[str, Any]) -> None:
        wrapper.__dict__ = value

    steps: List[Tuple[str, Callable[[], None], Any]] = [
        ("kept in the object", lambda: None, handled),
        ("changed", lambda: setattr(wrapper, "session_type", "ssh"), delegated),
        ("changed back", lambda: setattr(wrapper, "session_type", "raspi_cmd"), handled),
        ("deleted: None", lambda: delattr(wrapper, "session_type"), delegated),
        ("a sibling's change is not this one's", lambda: setattr(sibling, "session_type", "raspi_cmd"), delegated),
        ("set again", lambda: setattr(wrapper, "session_type", "raspi_cmd"), handled),
        ("a class attribute under the instance's", lambda: setattr(cls, "session_type", "ssh"), handled),
        ("the instance's deleted: the class's", lambda: delattr(wrapper, "session_type"), delegated),
        ("a property on the class", lambda: setattr(cls, "session_type", property(lambda self: "raspi_cmd")),
         handled),
        ("the property removed: none at all", lambda: delattr(cls, "session_type"), delegated),
        ("a dictionary put in place", lambda: set_dict({"session_type": "raspi_cmd"}), handled),
        ("changed in that dictionary", lambda: wrapper.__dict__.update(session_type="ssh"), delegated),
        ("many more attributes", lambda: [setattr(wrapper, "a%d" % i, i) for i in range(40)], delegated),
        ("changed among them", lambda: setattr(wrapper, "session_type", "raspi_cmd"), handled),
        ("a __getattr__ answering for it", lambda: (delattr(wrapper, "session_type"),
                                                    setattr(cls, "__getattr__", lambda self, n: "raspi_cmd")),
         handled),
    ]
    for name, change, expected in steps:
        change()
        assert call(h, request) == expected, name
    # A new instance of the class, its attribute in the object again.
    del cls.__getattr__
    assert call(h, dict(request, wrapper=cls("ssh"))) == delegated
    assert call(h, dict(request, wrapper=cls("raspi_cmd"))) == handled


def make_getattr_host(fresh: Callable[[], Host]) -> Tuple[Host, List[str]]:
    """A host whose class has __getattr__: it supplies "_ssh_method", a new function each time."""
    h = fresh()
    asked: List[str] = []

    def getattr_(self: Any, name: str) -> Any:
        asked.append(name)
        if name == "_ssh_method":
            count = asked.count(name)
            return lambda wrapper, script: ("from __getattr__", count, script)
        raise AttributeError(name)

    h.cls.__getattr__ = getattr_
    return h, asked


def test_getattr_host_is_asked_at_each_lookup(fresh: Callable[[], Host]) -> None:
    h, asked = make_getattr_host(fresh)
    request = {"wrapper": Wrapper(h.log, session_type="ssh"), "method": "m", "params": {}}
    # The check asks whether there is a handler, the call fetches it anew.
    assert call(h, request) == ("from __getattr__", 2, LINES)
    assert call(h, request) == ("from __getattr__", 4, LINES)
    assert asked == ["_ssh_method"] * 4
    # The operations that the class has are not asked of __getattr__.
    request["wrapper"] = Wrapper(h.log)
    assert call(h, request) == OK
    assert asked == ["_ssh_method"] * 4
    # A name without a handler: asked once, then delegated.
    request["wrapper"] = Wrapper(h.log, session_type="none")
    assert call(h, request) is h.obj.base_result
    assert asked[-1] == "_none_method" and len(asked) == 5


# -- dict subclasses and keys with Python-level comparison ---------------------------------

class RecordingDict(dict):  # type: ignore[type-arg]
    """A dict subclass whose get and item access record."""

    log: Log = []

    def get(self, *args: Any) -> Any:
        self.log.append(("D.get",) + args)
        return super().get(*args)

    def __getitem__(self, key: Any) -> Any:
        self.log.append(("D.getitem", key))
        return super().__getitem__(key)

    def __setitem__(self, key: Any, value: Any) -> None:
        self.log.append(("D.setitem", key, value))
        super().__setitem__(key, value)


class PlainSubclass(dict):  # type: ignore[type-arg]
    """A dict subclass that overrides nothing."""


class Key(str):
    """A str subclass key whose comparison is Python code that records."""

    log: Log = []

    def __eq__(self, other: Any) -> bool:
        self.log.append(("Key.eq", str(self), other))
        return str.__eq__(self, other)

    __hash__ = str.__hash__


def with_keys(log: Log, data: Dict[str, Any]) -> Dict[Any, Any]:
    Key.log = log
    return {Key(k): v for k, v in data.items()}


def recording(log: Log, data: Dict[str, Any]) -> RecordingDict:
    RecordingDict.log = log
    return RecordingDict(data)


class Mapping(NamedTuple):
    id: str
    make: Callable[[Log, Dict[str, Any]], Any]
    seen: Callable[[List[Tuple[Any, ...]]], List[Tuple[Any, ...]]]  # the log entries of the mapping
    expected: List[Tuple[Any, ...]]


def mapping_entries(log: List[Tuple[Any, ...]]) -> List[Tuple[Any, ...]]:
    return [e for e in log if e[0] in ("D.get", "D.getitem", "D.setitem", "Key.eq")]


REQUEST_KINDS = [
    Mapping("exact-dict", lambda log, d: dict(d), mapping_entries, []),
    Mapping("plain-subclass", lambda log, d: PlainSubclass(d), mapping_entries, []),
    Mapping("recording-subclass", recording, mapping_entries,
            [("D.get", "wrapper"), ("D.get", "method"), ("D.get", "params", {})]),
    Mapping("exact-dict-with-python-keys", with_keys, mapping_entries,
            [("Key.eq", "wrapper", "wrapper"), ("Key.eq", "method", "method"), ("Key.eq", "params", "params")]),
]


@pytest.mark.parametrize("kind", REQUEST_KINDS, ids=[k.id for k in REQUEST_KINDS])
def test_request_mapping_is_used_through_its_own_operations(fresh: Callable[[], Host], kind: Mapping) -> None:
    h = fresh()
    wrapper = Wrapper(h.log)
    results = []
    for _ in range(2):  # the same call site, twice: a cache must not change the second
        del h.log[:]
        request = kind.make(h.log, {"wrapper": wrapper, "method": "m", "params": ["p"]})
        results.append(call(h, request))
        assert kind.seen(h.log) == kind.expected
        assert ("can", "m") in h.log and ("activate_can", True, wrapper, ["p"]) in h.log
    assert results == [OK, OK]


RESULT_KINDS = [
    Mapping("exact-dict", lambda log, d: dict(d), mapping_entries, []),
    Mapping("plain-subclass", lambda log, d: PlainSubclass(d), mapping_entries, []),
    Mapping("recording-subclass", recording, mapping_entries,
            [("D.get", "stdout"), ("D.getitem", "stdout"), ("D.setitem", "stdout", ("split", "out")),
             ("D.get", "stderr"), ("D.setitem", "stderr", [])]),
]


@pytest.mark.parametrize("kind", RESULT_KINDS, ids=[k.id for k in RESULT_KINDS])
def test_run_result_is_used_through_its_own_operations(fresh: Callable[[], Host], wrapper: Wrapper,
                                                       kind: Mapping) -> None:
    h = fresh()
    for _ in range(2):
        del h.log[:]
        info = kind.make(h.log, {"rc": 0, "stdout": "out", "stderr": ""})
        h.obj.run_result = info
        [result] = h.obj.run_wrapper_method({"wrapper": wrapper, "method": "m", "params": {}})
        assert result is info and type(result) is type(info)
        assert dict(result) == {"rc": 0, "stdout": ("split", "out"), "stderr": []}
        assert kind.seen(h.log) == kind.expected


def test_run_result_with_python_keys_is_compared_through_them(fresh: Callable[[], Host], wrapper: Wrapper) -> None:
    h = fresh()
    info = with_keys(h.log, {"rc": 0, "stdout": "out", "stderr": ""})
    h.obj.run_result = info
    [result] = h.obj.run_wrapper_method({"wrapper": wrapper, "method": "m", "params": {}})
    assert result is info
    compared = [e[1] for e in h.log if e[0] == "Key.eq"]
    # stdout: get, read, store; stderr: get, store.
    assert compared == ["stdout"] * 3 + ["stderr"] * 2
    assert info == {"rc": 0, "stdout": ("split", "out"), "stderr": []}


def test_request_alternating_kinds_at_one_call_site(fresh: Callable[[], Host]) -> None:
    h = fresh()
    wrapper = Wrapper(h.log)
    data = {"wrapper": wrapper, "method": "m", "params": {}}
    for kind in REQUEST_KINDS * 2:
        del h.log[:]
        assert call(h, kind.make(h.log, data)) == OK, kind.id
        assert kind.seen(h.log) == kind.expected, kind.id


# -- the attribute reads of a call: split and the session handler ------------------------

def split_on_base(h: Host) -> None:
    h.classes.host.split = lambda self, output: ["base split", output]


def split_on_class(h: Host) -> None:
    h.cls.split = lambda self, output: ["class split", output]


def split_on_instance(h: Host) -> None:
    h.obj.split = lambda output: ["instance split", output]


def split_by_class_switch(h: Host) -> None:
    h.obj.__class__ = type("Other", (h.classes.host,), {"split": lambda self, output: ["other split", output]})


def handler_on_base(h: Host) -> None:
    h.classes.host._raspi_cmd_method = lambda self, wrapper, script: ("base handler", script)


def handler_on_instance(h: Host) -> None:
    h.obj._raspi_cmd_method = lambda wrapper, script: ("instance handler", script)


def handler_by_class_switch(h: Host) -> None:
    h.obj.__class__ = type("Other", (h.classes.host,), {"_raspi_cmd_method": lambda self, w, s: ("other", s)})


def handler_false_on_base(h: Host) -> None:
    h.classes.host._raspi_cmd_method = None


def split_result(tag: str) -> Any:
    return [{"rc": 0, "stdout": [tag, "out"], "stderr": []}]


READS_BETWEEN_CALLS = [
    # (id, the change made after a first call, what the second call returns)
    ("split-on-a-base-class", split_on_base, split_result("base split")),
    ("split-on-the-class", split_on_class, split_result("class split")),
    ("split-on-the-instance", split_on_instance, split_result("instance split")),
    ("split-by-__class__", split_by_class_switch, split_result("other split")),
    ("handler-on-a-base-class", handler_on_base, ("base handler", LINES)),
    ("handler-on-the-instance", handler_on_instance, ("instance handler", LINES)),
    ("handler-by-__class__", handler_by_class_switch, ("other", LINES)),
    ("handler-made-false-on-a-base-class", handler_false_on_base, "delegated"),
]


@pytest.mark.parametrize("change, expected", [c[1:] for c in READS_BETWEEN_CALLS],
                         ids=[c[0] for c in READS_BETWEEN_CALLS])
def test_attribute_reads_see_changes_between_calls(fresh: Callable[[], Host], change: Callable[[Host], None],
                                                   expected: Any) -> None:
    h = fresh()
    request = {"wrapper": Wrapper(h.log), "method": "m", "params": {}}
    assert call(h, request) == OK
    change(h)
    for _ in range(2):  # the change holds at the call after it, and at the next
        outcome = call(h, request)
        assert ("delegated" if outcome is h.obj.base_result else outcome) == expected
