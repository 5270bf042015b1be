"""The module gives what the same class written in Python gives, where an audit tried to make its caches lie.

Each case is a piece of Python run twice, each time in a fresh interpreter:
once with ``P`` the module's ``Pelm`` and once with ``P`` the plain-Python
class of ``varnik_standin.baseline``.  It leaves what it saw in ``outcome``
(plain data); the two runs must print the same, and neither may crash.  A
fresh process per run keeps the caches of one case out of the next, and a
crash from failing the test run.
"""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import gc, sys, weakref
if sys.argv[1] == "module":
    from varnik.host.service.pelm import Pelm as P
else:
    from varnik_standin.baseline import Pelm as P
from varnik.host.linux.linux import Linux
from varnik_standin.recording import Wrapper, make_host_classes

classes = make_host_classes(P, Linux)
log = []

def outcome_of(call):
    try:
        call()
    except Exception as e:
        return ("raised", type(e).__name__)
    return ("returned",)
"""

CASES = {
    # --- a cycle of the module's own methods ends in RecursionError
    "write_to_file is _raspi_cmd_method": """
        class R(classes.host):
            write_to_file = P._raspi_cmd_method
        outcome = outcome_of(lambda: R(log)._raspi_cmd_method("W", ["a"]))
    """,
    "the inherited run_wrapper_method is run_wrapper_method": """
        classes.base.run_wrapper_method = P.run_wrapper_method
        request = {"wrapper": Wrapper(log, session_type="nothing")}
        outcome = outcome_of(lambda: classes.host(log).run_wrapper_method(request))
    """,
    "a wrapper whose can is run_wrapper_method": """
        class W(Wrapper):
            can = P.run_wrapper_method
            _raspi_cmd_method = True
            _raspi_cmd_method = True
        wrapper = W(log)
        request = {"wrapper": wrapper, "method": None}
        request["method"] = request
        outcome = outcome_of(lambda: classes.host(log).run_wrapper_method(request))
    """,
    # --- the script iterator's __next__ is read for each line
    "__next__ added to the iterator's class mid-script": """
        class Lines(map):
            pass
        def new_next(self, seen=[]):
            seen.append(1)
            if len(seen) > 2:
                raise StopIteration
            return "new"
        def write_to_file(self, path, line):
            log.append(line)
            if line == "b":
                Lines.__next__ = new_next
        classes.host.write_to_file = write_to_file
        outcome = outcome_of(lambda: classes.host(log)._raspi_cmd_method("W", Lines(str, "abcd"))), log[2:-2]
    """,
    "the iterator's __class__ switched mid-script": """
        class Lines(map):
            pass
        class Other(map):
            def __next__(self, seen=[]):
                seen.append(1)
                if len(seen) > 2:
                    raise StopIteration
                return "other"
        script = Lines(str, "abcd")
        def write_to_file(self, path, line):
            log.append(line)
            if line == "b":
                script.__class__ = Other
        classes.host.write_to_file = write_to_file
        outcome = outcome_of(lambda: classes.host(log)._raspi_cmd_method("W", script)), log[2:-2]
    """,
    # --- before 3.11 sys._clear_type_cache() starts the tags again: a class is given its old tag back
    "a class given its old tag back after sys._clear_type_cache()": """
        import ctypes
        def tag_of(cls):
            words = (ctypes.c_ulong * 40).from_address(id(cls))
            at = [i for i in range(40) if words[i] == cls.__flags__][0]
            return ctypes.c_uint.from_address(id(cls) + (at + 27) * ctypes.sizeof(ctypes.c_ulong)).value
        def write(tag):
            def write_to_file(self, path, line):
                log.append((tag, line))
            return write_to_file
        class H(classes.host):
            write_to_file = write("old")
        class Scratch:
            pass
        host = H(log)
        host._raspi_cmd_method("W", ["1"])
        old_tag = tag_of(H)
        sys._clear_type_cache()
        H.write_to_file = write("new")  # the old function is freed
        for i in range(10 * old_tag):
            if tag_of(Scratch) >= old_tag - 1:
                break
            Scratch.value = i
            getattr(Scratch, "value")
        getattr(H, "probe", None)  # gives H the next tag
        host._raspi_cmd_method("W", ["2"])
        outcome = [entry for entry in log if entry[0] in ("old", "new")], tag_of(H) == old_tag
    """,
    # --- nothing a cache keeps outlives the class it came from
    "a host operation's defaults": """
        class Payload:
            pass
        def check():
            payload = Payload()
            class H(classes.host):
                def write_to_file(self, path, line, _keep=payload):
                    log.append(line)
            H(log)._raspi_cmd_method("W", ["a"])
            return weakref.ref(payload), len(log)
        ref, calls = check()
        gc.collect()
        outcome = calls, "payload still alive: %s" % (ref() is not None)
    """,
    "a session handler's closure": """
        class Payload:
            pass
        def check():
            payload = Payload()
            class H(classes.host):
                def _custom_method(self, wrapper_obj, result):
                    return payload and "handled"
            request = {"wrapper": Wrapper(log, session_type="custom"), "method": "m"}
            result = H(log).run_wrapper_method(request)
            return weakref.ref(payload), result
        ref, result = check()
        gc.collect()
        outcome = result, "payload still alive: %s" % (ref() is not None)
    """,
    "a wrapper's can, with its super() class": """
        def check():
            class W(Wrapper):
                def can(self, method):
                    return super().can(method)
            request = {"wrapper": W([]), "method": "m"}
            result = classes.host([]).run_wrapper_method(request)
            return weakref.ref(W), len(result)
        ref, lines = check()
        gc.collect()
        outcome = lines, "payload still alive: %s" % (ref() is not None)
    """,
    "a host operation that takes itself off its class while it runs": """
        events = []
        class H(classes.host):
            pass
        def write_to_file(self, path, line):
            events.append(("write", line))
            if line == "a":
                del H.write_to_file
            events.append(("wrote", line))
        H.write_to_file = write_to_file
        ref = weakref.ref(write_to_file, lambda r: events.append("freed"))
        del write_to_file
        outcome = outcome_of(lambda: H(log)._raspi_cmd_method("W", ["a", "b"])), events, ref() is None
    """,
    "a host operation that takes its line out of the script while it runs": """
        events = []
        class Line(str):
            def __del__(self):
                events.append(("freed", str(self)))
        class H(classes.host):
            def write_to_file(self, path, line):
                events.append(("write", str(line)))
                if line == "a":
                    script.remove(line)
                events.append(("wrote", str(line)))
        script = [Line("a"), Line("b"), Line("c")]
        outcome = outcome_of(lambda: H(log)._raspi_cmd_method("W", script)), events
    """,
    # --- an instance-dict key whose comparison raises, in a method lookup
    "an instance key of write_to_file's hash whose __eq__ raises": """
        class Key(str):
            def __hash__(self):
                return hash("write_to_file")
            def __eq__(self, other):
                raise ValueError("compared")
        host = classes.host(log)
        host.__dict__[Key("other")] = 1
        outcome = outcome_of(lambda: host._raspi_cmd_method("W", ["a"])), len(log)
    """,
    # --- the run request is new to the runner each time, whatever the last runner did with its own
    "a runner that changes, restores or keeps its request": """
        seen, kept = [], []
        def requests_in_sight():
            return sum(1 for o in gc.get_objects() if type(o) is dict and "checkrc" in o)
        def run(self, params):
            command = params["command"]
            seen.append((repr(params), sys.getsizeof(params), sys.getsizeof(command),
                         gc.is_tracked(params), gc.is_tracked(command), requests_in_sight()))
            step = len(seen)
            if step == 1:
                params["extra"] = 1
                del params["extra"]
            elif step == 2:
                command.append("x")
                command.pop()
            elif step == 3:
                params.clear()
                params.update(command=["python", "/opt/custom_raspi_cmd.py"], checkrc=0)
            elif step == 4:
                for i in range(20):
                    params[i] = i
                for i in range(20):
                    del params[i]
            elif step == 5:
                command[0] = "other"
            elif step == 6:
                del params["command"]
                params["command"] = command
            elif step in (7, 8):
                kept.append(params)
            elif step == 9:
                command.__init__(["python", "/opt/custom_raspi_cmd.py"])
            return {"stdout": "", "stderr": ""}
        class H(classes.host):
            pass
        H.run = run
        host = H(log)
        between = []
        for _ in range(12):
            host._raspi_cmd_method("W", ["a"])
            between.append(requests_in_sight())
        outcome = seen, between, kept[0] is kept[1], kept[0] == kept[1], "checked %d requests" % len(seen)
    """,
}


#: What the plain-Python run of each case shows.
SHOWS = {
    "write_to_file is _raspi_cmd_method": "RecursionError",
    "the inherited run_wrapper_method is run_wrapper_method": "RecursionError",
    "a wrapper whose can is run_wrapper_method": "RecursionError",
    "__next__ added to the iterator's class mid-script": "'new', 'new'",
    "the iterator's __class__ switched mid-script": "'other', 'other'",
    "a class given its old tag back after sys._clear_type_cache()":
        "('new', '2')], %s)" % (sys.version_info < (3, 11)),
    "a host operation's defaults": "payload still alive: False",
    "a session handler's closure": "payload still alive: False",
    "a wrapper's can, with its super() class": "payload still alive: False",
    "a host operation that takes itself off its class while it runs": "('wrote', 'a'), 'freed']",
    "a host operation that takes its line out of the script while it runs": "('freed', 'a'), ('write', 'c')",
    "a runner that changes, restores or keeps its request": "checked 12 requests",
    "an instance key of write_to_file's hash whose __eq__ raises":
        "ValueError" if sys.version_info >= (3, 8) else "('returned',)",
}


def run(impl: str, body: str) -> str:
    source = PRELUDE + textwrap.dedent(body) + "\nprint(repr(outcome))\n"
    done = subprocess.run([sys.executable, "-c", source, impl], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          universal_newlines=True, timeout=120)
    assert done.returncode == 0, "%s run ended with %d:\n%s" % (impl, done.returncode, done.stderr[-3000:])
    return done.stdout


@pytest.mark.parametrize("case", sorted(CASES))
def test_same_as_plain_python(case: str) -> None:
    expected = run("baseline", CASES[case])
    # What the case is about, seen in the plain run: else it tests nothing.
    assert SHOWS[case] in expected
    assert run("module", CASES[case]) == expected
