"""Loading the module: globals, re-imports, other names, failures of each step.

Every scenario runs in a fresh interpreter against a stand-in framework
(see ``FrameworkTree`` in conftest.py), since initialisation succeeds at most
once per process.
"""

import os
import textwrap
from typing import Any, Dict, List, Optional

import pytest

from varnik_standin.listing import LINE
from varnik_standin.recording import INIT_NAME, MODULE_NAME, RAW_NAME, RWM_NAME, TB_FILENAME
from varnik_standin.scenario import FrameworkTree
from varnik_standin.tree import enum_without

LINUX = "varnik/host/linux/linux.py"
ENUM = "varnik/config/enum.py"
WRAPPER_EXCEPTION = "varnik/exception/wrapper_exception.py"

EXEC_GLOBALS = ["__builtins__", "HostType", "CommandType", "OSVersion", "WrapperException",
                "Linux", "Pelm", "__test__"]


def init_entry(line: int) -> List[Any]:
    return [INIT_NAME, TB_FILENAME, line]


def script(pre: str, body: str) -> str:
    """Child code: ``pre`` (unindented) followed by the dedented ``body``."""
    return pre + "\n" + textwrap.dedent(body)


def apply(tree: FrameworkTree, files: Dict[str, Optional[str]]) -> None:
    for rel, text in files.items():
        if text is None:
            (tree.root / rel).unlink()
        else:
            tree.write(rel, text)


#: A Linux whose metaclass can be told (through FAIL, read at each use) to
#: fail in __prepare__, in its call, or at one store into Pelm's namespace.
SWITCHED_METACLASS = '''
FAIL = {fail!r}

class Namespace(dict):
    def __setitem__(self, key, value):
        if FAIL == ("store", key):
            raise KeyError("store " + key)
        dict.__setitem__(self, key, value)

class Meta(type):
    @classmethod
    def __prepare__(mcls, name, bases, **kwargs):
        if name != "Pelm":
            return {{}}
        if FAIL == ("prepare",):
            raise LookupError("prepare")
        return Namespace()

    def __new__(mcls, name, bases, ns, **kwargs):
        if name == "Pelm" and FAIL == ("call",):
            raise LookupError("call")
        return type.__new__(mcls, name, bases, dict(ns))

class Linux(metaclass=Meta):
    def run_wrapper_method(self, params):
        return ("base", params)
'''

MRO_ENTRIES = '''
class M1(type):
    pass

class M2(type):
    pass

class A(metaclass=M1):
    pass

class B(metaclass=M2):
    pass

class RealLinux:
    def run_wrapper_method(self, params):
        return ("base", params)

seen = []

class LinuxAlias:
    def __mro_entries__(self, bases):
        seen.append(bases)
        return {entries}

Linux = LinuxAlias()
'''

B0 = ["__builtins__"]
B_ENUM = B0 + ["HostType", "CommandType", "OSVersion"]
B_WRAPPER = B_ENUM + ["WrapperException"]
B_LINUX = B_WRAPPER + ["Linux"]

FAILURES = [
    # id, files, exception type, message (None: not compared), line, globals left, innermost
    ("linux-module-missing", {LINUX: None}, "ModuleNotFoundError",
     "No module named 'varnik.host.linux.linux'", LINE["import_linux"], B_WRAPPER, True),
    ("enum-module-missing", {ENUM: None}, "ModuleNotFoundError",
     "No module named 'varnik.config.enum'", LINE["import_enum"], B0, True),
    ("enum-module-raises", {ENUM: "raise RuntimeError('enum boom')\n"}, "RuntimeError",
     "enum boom", LINE["import_enum"], B0, False),
    ("wrapper-exception-module-raises", {WRAPPER_EXCEPTION: "raise OSError('we boom')\n"}, "OSError",
     "we boom", LINE["import_wrapper_exception"], B_ENUM, False),
    ("name-WrapperException-missing", {WRAPPER_EXCEPTION: ""}, "ImportError",
     "cannot import name WrapperException", LINE["import_wrapper_exception"], B_ENUM, True),
    ("name-CommandType-missing", {ENUM: enum_without("CommandType")}, "ImportError",
     "cannot import name CommandType", LINE["import_enum"], B0 + ["HostType"], True),
    ("name-Linux-missing", {LINUX: ""}, "ImportError", "cannot import name Linux", LINE["import_linux"], B_WRAPPER,
     True),
    ("module-getattr-raises", {WRAPPER_EXCEPTION: '''
        def __getattr__(name):
            if name == "WrapperException":
                raise RuntimeError("not this one")
            raise AttributeError(name)
        '''}, "ImportError", "cannot import name WrapperException", LINE["import_wrapper_exception"], B_ENUM, True),
    ("HostType-without-PELM", {ENUM: enum_without("HostType", "PELM")}, "AttributeError",
     "type object 'HostType' has no attribute 'PELM'", LINE["class_host_type"], B_LINUX, True),
    ("OSVersion-without-Linux", {ENUM: enum_without("OSVersion", "Linux")}, "AttributeError",
     "type object 'OSVersion' has no attribute 'Linux'", LINE["class_os_version"], B_LINUX, True),
    ("CommandType-without-DUALSSH", {ENUM: enum_without("CommandType", "DUALSSH")}, "AttributeError",
     "type object 'CommandType' has no attribute 'DUALSSH'", LINE["class_expect_cmds"], B_LINUX, True),
    ("HostType-global-deleted", {LINUX: '''
        import sys
        del sys.modules["varnik.host.service.pelm"].__dict__["HostType"]
        class Linux:
            pass
        '''}, "NameError", "name 'HostType' is not defined", LINE["class_host_type"],
     ["__builtins__", "CommandType", "OSVersion", "WrapperException", "Linux"], True),
    ("init-subclass-raises", {LINUX: '''
        class Linux:
            def __init_subclass__(cls, **kwargs):
                raise ValueError("no subclasses")
        '''}, "ValueError", "no subclasses", LINE["class_statement"], B_LINUX, False),
    ("mro-entries-not-a-tuple", {LINUX: MRO_ENTRIES.format(entries="[RealLinux]")}, "TypeError",
     "__mro_entries__ must return a tuple", LINE["class_statement"], B_LINUX, True),
    ("metaclass-conflict", {LINUX: MRO_ENTRIES.format(entries="(A, B)")}, "TypeError",
     "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
     "of the metaclasses of all its bases", LINE["class_statement"], B_LINUX, True),
    ("prepare-raises", {LINUX: SWITCHED_METACLASS.format(fail=("prepare",))}, "LookupError",
     "prepare", LINE["class_statement"], B_LINUX, False),
    ("metaclass-call-raises", {LINUX: SWITCHED_METACLASS.format(fail=("call",))}, "LookupError",
     "call", LINE["class_statement"], B_LINUX, False),
] + [
    ("namespace-store-%s-raises" % key, {LINUX: SWITCHED_METACLASS.format(fail=("store", key))},
     "KeyError", None, LINE[site], B_LINUX, False)
    for key, site in [("__module__", "class_statement"), ("__qualname__", "class_statement"),
                      ("host_type", "class_host_type"), ("os_version", "class_os_version"),
                      ("expect_cmds", "class_expect_cmds"), ("_raspi_cmd_method", "class_def_raspi_cmd"),
                      ("run_wrapper_method", "class_def_run_wrapper")]
]


@pytest.mark.parametrize("case", FAILURES, ids=[c[0] for c in FAILURES])
def test_failed_exec_step(tree: FrameworkTree, case: Any) -> None:
    _, files, exc_type, message, line, left, innermost = case
    apply(tree, files)
    report = tree.run('''
        m, err = load()
        emit(err=describe(err), left=bound_globals(m), registered=MODULE_NAME in sys.modules,
             frame_globals=[tb.tb_frame.f_globals is vars(m) for tb in module_tbs(err)])
        ''')
    err = report["err"]
    assert err is not None and err["type"] == exc_type
    if message is not None:
        assert err["message"] == message
    assert err["entries"] == [init_entry(line)]
    assert (err["last"] == init_entry(line)) is innermost
    assert report["left"] == left
    assert report["registered"] is False
    assert report["frame_globals"] == [True]


def test_failed_import_passes_the_error_through_and_a_later_one_starts_afresh(
        tree: FrameworkTree) -> None:
    apply(tree, {LINUX: None})
    report = tree.run('''
        import importlib, os
        try:
            import varnik.host.service.pelm
        except ModuleNotFoundError as exc:
            first = exc
        with open(os.path.join("varnik", "host", "linux", "linux.py"), "w") as f:
            f.write("class Linux:\\n    pass\\n")
        importlib.invalidate_caches()
        import varnik.host.service.pelm as m
        li = sys.modules["varnik.host.linux.linux"]
        emit(first=describe(first), pelm=m.Pelm.__name__, base=m.Pelm.__bases__ == (li.Linux,),
             left=bound_globals(m))
        ''')
    assert report["first"]["type"] == "ModuleNotFoundError"
    assert report["first"]["exc_name"] == "varnik.host.linux.linux"
    assert report["first"]["last"] == init_entry(LINE["import_linux"])
    assert report["pelm"] == "Pelm" and report["base"] is True
    assert report["left"] == EXEC_GLOBALS


def test_failed_exec_step_leaves_nothing_registered(tree: FrameworkTree) -> None:
    apply(tree, {LINUX: ""})
    report = tree.run('''
        import importlib, os
        first, err1 = load()
        with open(os.path.join("varnik", "host", "linux", "linux.py"), "w") as f:
            f.write("class Linux:\\n    pass\\n")
        importlib.invalidate_caches()
        sys.modules.pop("varnik.host.linux.linux", None)
        second, err2 = load()
        emit(err1=describe(err1), err2=describe(err2), fresh=second is not first,
             state_fresh=second.Pelm.run_wrapper_method.__globals__ is vars(second))
        ''')
    assert report["err1"]["message"] == "cannot import name Linux"
    assert report["err2"] is None
    assert report["fresh"] is True and report["state_fresh"] is True


#: A Linux whose __init_subclass__ keeps each new class (and so its method
#: objects) and then fails the class statement, while FAIL is set.
KEEPING_LINUX = '''
FAIL = True
kept = []

class Linux:
    def __init_subclass__(cls, **kwargs):
        if FAIL:
            kept.append(cls)
            raise ValueError("the class statement fails")
'''


def debug_allocator() -> Dict[str, str]:
    """PYTHONMALLOC=debug (freed memory is overwritten at once), unless the run chose an
    allocator of its own (the sanitizer runs need ``malloc``)."""
    return {} if os.environ.get("PYTHONMALLOC") else {"PYTHONMALLOC": "debug"}


@pytest.mark.parametrize("reimport_fails", [False, True], ids=["reimport-succeeds", "reimport-fails-again"])
def test_method_of_a_failed_import_survives_a_reimport_during_its_call(
        tree: FrameworkTree, reimport_fails: bool) -> None:
    # The first import fails after its method objects exist; one of them is
    # kept and called, and its first host operation imports the module again,
    # which runs the exec step anew.  The body must go on with sound objects.
    apply(tree, {LINUX: KEEPING_LINUX})
    report = tree.run('''
        first, err1 = load()
        li = sys.modules["varnik.host.linux.linux"]
        li.FAIL = %r
        stale = li.kept[0].__dict__["_raspi_cmd_method"]
        calls, reimports = [], []

        def record(*args):
            # copies: a reference kept here would keep a freed text alive
            calls.append(json.loads(json.dumps(args)))

        class Host:
            def delete_file(self, path):
                record("delete_file", path)
                module, err = load()
                reimports.append([describe(err), err is None and module.Pelm.__name__])
            def create_file(self, path):
                record("create_file", path)
            def write_to_file(self, path, line):
                record("write_to_file", path, line)
            def run(self, run_params):
                record("run", run_params)
                return {"stdout": "out", "stderr": ""}
            def split(self, text):
                record("split", text)
                return [text]

        result = stale(Host(), "W", ["line 1", "line 2"])
        try:
            stale(Host(), "W", ["line 1", 5])
        except Exception as exc:
            refusal = [type(exc).__name__, str(exc)]
        emit(err1=describe(err1), result=result, calls=calls, reimports=reimports, refusal=refusal)
        ''' % (reimport_fails,), extra_env=debug_allocator())
    path = "/opt/custom_raspi_cmd.py"
    assert report["err1"]["type"] == "ValueError"
    assert report["result"] == [{"stdout": ["out"], "stderr": []}]
    assert report["calls"][:6] == [
        ["delete_file", path], ["create_file", path], ["write_to_file", path, "line 1"],
        ["write_to_file", path, "line 2"], ["run", {"command": ["python", path], "checkrc": 0}],
        ["split", "out"]]
    assert report["calls"][6:] == [["delete_file", path], ["create_file", path],
                                   ["write_to_file", path, "line 1"]]
    assert report["refusal"] == ["WrapperException", "Invalid raspi cmd '5' specified for wrapper 'W'"]
    first, second = report["reimports"]
    if reimport_fails:
        assert first[0]["type"] == second[0]["type"] == "ValueError"
    else:
        assert first == [None, "Pelm"] and second == [None, "Pelm"]


def test_first_import_binds_the_globals(tree: FrameworkTree) -> None:
    report = tree.run('''
        import builtins, os
        m, err = import_main()
        import varnik.config.enum as en
        import varnik.exception.wrapper_exception as we
        import varnik.host.linux.linux as li
        emit(err=describe(err),
             from_tree=os.path.samefile(os.path.dirname(en.__file__), os.path.join("varnik", "config")),
             builtins_module=vars(m).get("__builtins__") is builtins,
             test_dict=type(m.__test__) is dict and m.__test__ == {},
             same=[m.HostType is en.HostType, m.CommandType is en.CommandType,
                   m.OSVersion is en.OSVersion, m.WrapperException is we.WrapperException,
                   m.Linux is li.Linux],
             order=bound_globals(m), doc=m.__doc__, name=m.__name__,
             file=os.path.samefile(m.__file__, EXT), package=m.__package__,
             has_path=hasattr(m, "__path__"), loader=m.__loader__ is m.__spec__.loader,
             registered=sys.modules.get(MODULE_NAME) is m,
             packages=[k for k in vars(m) if k in ("varnik", "config", "exception", "host", "enum")])
        ''')
    assert report["err"] is None
    assert report["from_tree"] is True
    assert report["builtins_module"] is True
    assert report["test_dict"] is True
    assert report["same"] == [True] * 5
    assert report["order"] == EXEC_GLOBALS
    doc = report["doc"]
    assert doc.startswith("\nDescription:\n\n")
    notice = doc[len("\nDescription:\n\n"):]
    assert notice.endswith("\n\n") and notice.strip() and "\n" not in notice[:-2]
    assert report["name"] == MODULE_NAME
    assert report["file"] is True and report["loader"] is True
    assert report["package"] == "varnik.host.service"
    assert report["has_path"] is False
    assert report["registered"] is True
    assert report["packages"] == []


def test_reimport_and_reload_give_the_same_module(tree: FrameworkTree) -> None:
    report = tree.run('''
        import importlib
        m1, _ = import_main()
        pelm_class = m1.Pelm
        del sys.modules[MODULE_NAME]
        del sys.modules["varnik.config.enum"]
        m2, err = import_main()
        m3 = importlib.reload(m2)
        emit(err=describe(err), same=[m2 is m1, m3 is m1, m1.Pelm is pelm_class],
             not_run_again="varnik.config.enum" not in sys.modules)
        ''')
    assert report["err"] is None
    assert report["same"] == [True, True, True]
    assert report["not_run_again"] is True


@pytest.mark.parametrize("name, pre, main_entry, imported_is_it", [
    ("pelm", "", "this", True),
    ("elsewhere.pelm", "TAKEN = object(); sys.modules[MODULE_NAME] = TAKEN", "other", False),
], ids=["main-name-free", "main-name-taken"])
def test_import_under_another_name(tree: FrameworkTree, name: str, pre: str, main_entry: str,
                                   imported_is_it: bool) -> None:
    report = tree.run(script(pre, '''
        m, err = load(%r)
        again, _ = import_main()
        emit(err=describe(err), name=m.__name__, under_alias=sys.modules.get(%r) is m,
             main="this" if sys.modules.get(MODULE_NAME) is m else "other",
             imported_is_it=again is m, class_module=m.Pelm.__module__,
             method_module=m.Pelm.run_wrapper_method.__module__)
        ''' % (name, name)))
    assert report["err"] is None
    assert report["name"] == name and report["under_alias"] is True
    assert report["main"] == main_entry
    assert report["imported_is_it"] is imported_is_it
    assert report["class_module"] == MODULE_NAME and report["method_module"] == MODULE_NAME


@pytest.mark.parametrize("search", [None, ["elsewhere"]], ids=["as-module", "as-package"])
def test_import_under_another_name_leaves_the_registered_modules_dunder_spec(
        tree: FrameworkTree, search: Optional[List[str]]) -> None:
    report = tree.run('''
        import importlib
        m, _ = import_main()
        spec = m.__spec__
        alias, err = load("pelm", search=%r)
        kept = m.__spec__ is spec
        reloaded = importlib.reload(m)
        emit(err=describe(err), same=alias is m, alias_entry=sys.modules.get("pelm") is m, kept=kept,
             reloaded=reloaded is m, name_after_reload=m.__spec__.name)
        ''' % (search,))
    assert report["err"] is None
    assert report["same"] is True and report["alias_entry"] is True
    assert report["kept"] is True
    assert report["reloaded"] is True and report["name_after_reload"] == MODULE_NAME


@pytest.mark.parametrize("files, pre, entry", [
    ({LINUX: None}, "", "absent"),
    ({LINUX: None}, "TAKEN = object(); sys.modules[MODULE_NAME] = TAKEN", "taken"),
    ({LINUX: '''
        import sys
        sys.modules["varnik.host.service.pelm"] = "replacement"
        raise RuntimeError("after replacing the entry")
        '''}, "", "'replacement'"),
], ids=["added-by-the-exec-step", "taken-before", "replaced-during-the-exec-step"])
def test_failed_exec_under_another_name_removes_only_its_own_entry(
        tree: FrameworkTree, files: Dict[str, Optional[str]], pre: str, entry: str) -> None:
    apply(tree, files)
    report = tree.run(script(pre, '''
        m, err = load("pelm")
        found = sys.modules.get(MODULE_NAME, "absent")
        if found is m:
            found = "this"
        elif found is globals().get("TAKEN"):
            found = "taken"
        elif found != "absent":
            found = repr(found)
        emit(err=describe(err), entry=found)
        '''))
    assert report["err"] is not None
    assert report["entry"] == entry


SUCCESSES = [
    ("name-from-sys-modules", {WRAPPER_EXCEPTION: ""},
     'X = type("X", (Exception,), {}); sys.modules["varnik.exception.wrapper_exception.WrapperException"] = X',
     ["m.WrapperException is X"]),
    ("name-from-sys-modules-by-module-__name__", {WRAPPER_EXCEPTION: "__name__ = 'renamed'\n"},
     'X = type("X", (Exception,), {}); sys.modules["renamed.WrapperException"] = X',
     ["m.WrapperException is X"]),
    ("name-from-sys-modules-after-attribute-error-subclass", {WRAPPER_EXCEPTION: '''
        class Missing(AttributeError):
            pass
        def __getattr__(name):
            raise Missing(name)
        '''}, 'X = type("X", (Exception,), {}); '
              'sys.modules["varnik.exception.wrapper_exception.WrapperException"] = X',
     ["m.WrapperException is X"]),
    ("replaced-__import__-not-consulted", {},
     # the framework modules are loaded first: their loading may itself import
     'import builtins, varnik.config.enum, varnik.exception.wrapper_exception, varnik.host.linux.linux\n'
     'def refuse(*args, **kwargs):\n'
     '    raise AssertionError("__import__ was used")\n'
     'builtins.__import__ = refuse',
     ["m.Pelm.__name__ == 'Pelm'"]),
    ("global-rebound-during-import", {LINUX: '''
        import sys
        class Other:
            PELM = "other PELM"
        sys.modules["varnik.host.service.pelm"].HostType = Other
        class Linux:
            pass
        '''}, "", ["m.Pelm.host_type == 'other PELM'"]),
    ("global-found-in-builtins", {LINUX: '''
        import builtins, sys
        class Other:
            PELM = "builtins PELM"
        del sys.modules["varnik.host.service.pelm"].__dict__["HostType"]
        builtins.HostType = Other
        class Linux:
            pass
        '''}, "", ["m.Pelm.host_type == 'builtins PELM'"]),
    ("no-version-warning", {}, 'import warnings; warnings.simplefilter("error")',
     ["m.Pelm.__name__ == 'Pelm'"]),
    ("mro-entries", {LINUX: MRO_ENTRIES.format(entries="(RealLinux,)")}, "",
     ["m.Pelm.__bases__ == (li.RealLinux,)",
      "type(m.Pelm) is type",
      "li.seen == [(m.Linux,)] and li.seen[0][0] is m.Linux",
      "m.Pelm.__dict__['__orig_bases__'] == (m.Linux,)",
      "[k for k in m.Pelm.__dict__ if k in ('__module__', '__orig_bases__', 'host_type')]"
      " == ['__module__', '__orig_bases__', 'host_type']",
      "m.Pelm().run_wrapper_method({}) == ('base', {})"]),
]


@pytest.mark.parametrize("case", SUCCESSES, ids=[c[0] for c in SUCCESSES])
def test_exec_step_succeeds(tree: FrameworkTree, case: Any) -> None:
    _, files, pre, checks = case
    apply(tree, files)
    report = tree.run(script(pre, '''
        m, err = load()
        li = sys.modules.get("varnik.host.linux.linux")
        emit(err=describe(err), checks=[eval(c) for c in %r] if err is None else None)
        ''' % (checks,)))
    assert report["err"] is None
    assert report["checks"] == [True] * len(checks)


def test_metaclass_prepare_and_call_see_the_namespace_in_order(tree: FrameworkTree) -> None:
    apply(tree, {LINUX: '''
        log = []

        class Namespace(dict):
            def __setitem__(self, key, value):
                log.append(["set", key])
                dict.__setitem__(self, key, value)

        class Meta(type):
            @classmethod
            def __prepare__(mcls, *args, **kwargs):
                log.append(["prepare", args[0], [b.__name__ for b in args[1]],
                            type(args[1]).__name__, sorted(kwargs)])
                return Namespace()

            def __new__(mcls, *args, **kwargs):
                name, bases, ns = args
                log.append(["call", name, [b.__name__ for b in bases], type(ns).__name__,
                            list(ns), ns["__module__"], ns["__qualname__"], sorted(kwargs)])
                return type.__new__(mcls, name, bases, dict(ns))

        class Linux(metaclass=Meta):
            pass

        del log[:]
        '''})
    report = tree.run('''
        m, err = load()
        li = sys.modules["varnik.host.linux.linux"]
        emit(err=describe(err), log=li.log, meta=type(m.Pelm) is li.Meta)
        ''')
    keys = ["__module__", "__qualname__", "host_type", "os_version", "expect_cmds",
            "_raspi_cmd_method", "run_wrapper_method"]
    assert report["err"] is None
    assert report["log"] == (
        [["prepare", "Pelm", ["Linux"], "tuple", []]]
        + [["set", key] for key in keys]
        + [["call", "Pelm", ["Linux"], "Namespace", keys, MODULE_NAME, "Pelm", []]])
    assert report["meta"] is True


def test_code_objects_of_entries_are_kept_per_line_and_function(tree: FrameworkTree) -> None:
    # The class body defines each method at the line where the method's own
    # argument binding fails: one line, two functions, two code objects.
    assert LINE["class_def_raspi_cmd"] == LINE["raspi_cmd_def"]
    assert LINE["class_def_run_wrapper"] == LINE["run_wrapper_def"]
    apply(tree, {LINUX: SWITCHED_METACLASS.format(fail=None)})
    report = tree.run('''
        from varnik_standin.listing import LINE
        RAW, RWM = LINE["raspi_cmd_def"], LINE["run_wrapper_def"]
        li = importlib.import_module("varnik.host.linux.linux")
        li.FAIL = ("store", "_raspi_cmd_method")
        _, init_raw = load()
        _, init_raw_again = load()
        li.FAIL = ("store", "run_wrapper_method")
        _, init_rwm = load()
        li.FAIL = None
        m, err = load()

        def bad_call(f):
            try:
                f()
            except TypeError as exc:
                return exc

        raw = bad_call(lambda: m.Pelm._raspi_cmd_method())
        rwm = bad_call(lambda: m.Pelm.run_wrapper_method())
        emit(init_raw=describe(init_raw), init_rwm=describe(init_rwm), err=describe(err),
             raw=describe(raw), rwm=describe(rwm),
             init_reused=code_at(init_raw, RAW) is code_at(init_raw_again, RAW),
             distinct_raw=code_at(init_raw, RAW) is not code_at(raw, RAW),
             distinct_rwm=code_at(init_rwm, RWM) is not code_at(rwm, RWM))
        ''')
    assert report["err"] is None
    assert report["init_raw"]["entries"] == [init_entry(LINE["class_def_raspi_cmd"])]
    assert report["init_rwm"]["entries"] == [init_entry(LINE["class_def_run_wrapper"])]
    assert report["raw"]["entries"] == [[RAW_NAME, TB_FILENAME, LINE["raspi_cmd_def"]]]
    assert report["rwm"]["entries"] == [[RWM_NAME, TB_FILENAME, LINE["run_wrapper_def"]]]
    assert report["init_reused"] is True
    assert report["distinct_raw"] is True and report["distinct_rwm"] is True
