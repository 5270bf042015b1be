"""Sub-interpreters: the module belongs to the first interpreter that imports it.

Each case runs in a fresh interpreter process, which imports the module (or
not) in its main interpreter and runs an import in a sub-interpreter
(``_testcapi.run_in_subinterp``); the sub-interpreter writes what its import
did to a file, since it shares no objects with the main one.
"""

import json
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any, Dict

import pytest

_testcapi = pytest.importorskip("_testcapi")
if not hasattr(_testcapi, "run_in_subinterp"):
    pytest.skip("this interpreter's _testcapi cannot run sub-interpreters", allow_module_level=True)

REFUSAL = "Interpreter change detected - this module can only be loaded into one interpreter per process."

CHILD = textwrap.dedent('''
    import json, sys, _testcapi
    order, report = sys.argv[1], sys.argv[2]
    SUB = """
    import json
    try:
        import varnik.host.service.pelm as m
        r = {"imported": True, "has_class": hasattr(m, "Pelm")}
    except BaseException as e:
        r = {"imported": False, "type": type(e).__name__, "text": str(e)}
    with open(%r, "a") as f:
        f.write(json.dumps(r) + "\\\\n")
    """ % report

    def use_main():
        """Import in the main interpreter and make one wrapper call of each kind."""
        try:
            import varnik.host.service.pelm as pelm
        except BaseException as e:
            return {"imported": False, "type": type(e).__name__, "text": str(e)}
        from varnik.exception.wrapper_exception import WrapperException
        calls = []

        class Host(pelm.Pelm):
            def __init__(self):
                pass
            def activate_can(self, can, wrapper, raw):
                return raw
            def delete_file(self, path):
                calls.append(("delete", path))
            def create_file(self, path):
                calls.append(("create", path))
            def write_to_file(self, path, line):
                calls.append(("write", line))
            def run(self, run_params):
                return {"rc": 0, "stdout": "out", "stderr": ""}
            def split(self, output):
                return [output]

        class Wrapper:
            session_type = "raspi_cmd"
            def __init__(self, answer):
                self.answer = answer
            def can(self, method):
                return self.answer
            def __str__(self):
                return "W"

        host = Host()
        result = host.run_wrapper_method({"wrapper": Wrapper(True), "method": "m", "params": ["a", "b"]})
        try:
            host.run_wrapper_method({"wrapper": Wrapper(False), "method": "m"})
            refusal = None
        except WrapperException as e:
            refusal = str(e)
        del sys.modules["varnik.host.service.pelm"]
        import varnik.host.service.pelm as again
        return {"imported": True, "result": result, "calls": calls, "refusal": refusal,
                "same_module": again is pelm}

    out = {}
    if order == "main first":
        out["main"] = use_main()
        out["rc"] = _testcapi.run_in_subinterp(SUB)
    else:
        out["rc"] = _testcapi.run_in_subinterp(SUB)
        out["main"] = use_main()
    with open(report) as f:
        out["sub"] = json.loads(f.readline())
    print(json.dumps(out))
''')


def run_child(order: str, tmp_path: Path) -> Dict[str, Any]:
    report = tmp_path / "sub.json"
    proc = subprocess.run([sys.executable, "-c", CHILD, order, str(report)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_second_interpreter_is_refused_and_first_keeps_working(tmp_path: Path) -> None:
    out = run_child("main first", tmp_path)
    assert out["sub"] == {"imported": False, "type": "ImportError", "text": REFUSAL}
    assert out["rc"] == 0
    main = out["main"]
    assert main["imported"] and main["same_module"]
    assert main["result"] == [{"rc": 0, "stdout": ["out"], "stderr": []}]
    assert main["calls"] == [["delete", "/opt/custom_raspi_cmd.py"], ["create", "/opt/custom_raspi_cmd.py"],
                             ["write", "a"], ["write", "b"]]
    assert main["refusal"] == "Invalid method name 'm' specified for wrapper 'W'"


def test_interpreter_that_imports_first_owns_the_module(tmp_path: Path) -> None:
    out = run_child("sub first", tmp_path)
    assert out["sub"] == {"imported": True, "has_class": True}
    assert out["main"] == {"imported": False, "type": "ImportError", "text": REFUSAL}
