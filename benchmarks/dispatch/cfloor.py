"""The C floor (cfloor.c), compiled for the running interpreter at run time.

The extension is built with the interpreter's own compiler and flags
(sysconfig) into a temporary directory and imported from there; nothing is
installed.  ``make_floor`` gives each benchmark case its C floor, a callable
with the signature of ``run_wrapper_method`` bound to an instance.
"""

import importlib.machinery
import importlib.util
import os
import shlex
import subprocess
import sysconfig
from types import ModuleType
from typing import Any, Callable, Dict

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "cfloor.c")


def build(workdir: str) -> ModuleType:
    """Compiles cfloor.c in ``workdir`` and imports it."""
    config = sysconfig.get_config_vars()
    out = os.path.join(workdir, "_cfloor" + str(config["EXT_SUFFIX"]))
    # LDSHARED is the compiler driver with its link options for extension modules.
    cmd = (shlex.split(str(config["LDSHARED"])) + shlex.split(str(config.get("CFLAGS") or "")) +
           shlex.split(str(config.get("CCSHARED") or "")) +
           ["-I" + sysconfig.get_paths()["include"], SOURCE, "-o", out])
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if done.returncode != 0:
        raise RuntimeError("building the C floor failed:\n%s\n%s" % (" ".join(cmd), done.stdout))
    loader = importlib.machinery.ExtensionFileLoader("_cfloor", out)
    found = importlib.util.spec_from_file_location("_cfloor", out, loader=loader)
    assert found is not None
    module = importlib.util.module_from_spec(found)
    loader.exec_module(module)
    return module


def make_floor(ext: ModuleType, kind: str, host: Any, params: Dict[str, Any], script_path: str,
               exception_class: Any, message: str) -> Callable[[Any], Any]:
    """The C floor of one case, its operations looked up on ``host`` (a framework Linux host)."""
    empty: Dict[str, Any] = {}
    if kind == "dispatch":
        run_params = {"command": ["python", script_path], "checkrc": 0}
        return ext.dispatch(params["wrapper"].can, host.activate_can, host.delete_file, host.create_file,
                            host.write_to_file, host.run, host.split, script_path, run_params, empty)
    if kind == "delegation":
        return ext.delegation(host.run_wrapper_method)
    return ext.refusal(params["wrapper"].can, empty, exception_class, message)
