"""Lay out a throw-away framework tree around a built extension module.

The tree is a copy of ``memfw/`` (the in-memory framework: package files and
a Linux host whose target is a dictionary), completed with the framework's
own enumerations and exception from ``src/varnik``, and with the built module
copied into ``varnik/host/service/``; putting its root first on
``sys.path`` makes ``import varnik.host.service.pelm`` load that module
against the in-memory framework.  Stress runs lay out variants of the tree
(a framework module that fails, a name that is missing) with ``overrides``.
"""

import glob
import os
import shutil
import sys
import sysconfig
from typing import Dict, Optional

HERE = os.path.dirname(os.path.abspath(__file__))
MEMFW_DIR = os.path.join(HERE, "memfw")
SRC_DIR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "src")
# Framework modules that the tree takes unchanged from the real framework.
FROM_SOURCE = (os.path.join("varnik", "config", "enum.py"),
               os.path.join("varnik", "exception", "wrapper_exception.py"))
SERVICE_DIR = os.path.join("varnik", "host", "service")


def ext_suffix() -> str:
    """The file-name ending of extension modules for the running interpreter."""
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    if not suffix:
        raise RuntimeError("this interpreter names no extension suffix")
    return str(suffix)


def find_built_module(exclude: Optional[str] = None) -> str:
    """The installed ``varnik/host/service/pelm<EXT_SUFFIX>`` first on ``sys.path``."""
    name = "pelm" + ext_suffix()
    for entry in sys.path:
        if not entry or (exclude and os.path.abspath(entry).startswith(exclude)):
            continue
        candidate = os.path.join(entry, SERVICE_DIR, name)
        if os.path.isfile(candidate):
            return candidate
    raise FileNotFoundError("no %s below any sys.path entry; install the package or pass the module's path" % name)


def framework_file(relpath: str) -> str:
    """Where the tree takes the file ``relpath`` (``varnik/...``) from."""
    if relpath in FROM_SOURCE:
        return os.path.join(SRC_DIR, relpath)
    return os.path.join(MEMFW_DIR, relpath)


def make_tree(dest: str, module_file: Optional[str], overrides: Optional[Dict[str, Optional[str]]] = None) -> str:
    """Copy the in-memory framework to ``dest`` and the built module into it.

    ``overrides`` maps a path inside the tree (``varnik/host/linux/linux.py``)
    to the text that replaces that file, or to None to remove it.  Returns
    ``dest``, the directory to put on ``sys.path``.
    """
    shutil.copytree(MEMFW_DIR, dest, ignore=shutil.ignore_patterns("__pycache__"))
    for relpath in FROM_SOURCE:
        shutil.copy2(os.path.join(SRC_DIR, relpath), os.path.join(dest, relpath))
    if module_file is not None:
        shutil.copy2(module_file, os.path.join(dest, SERVICE_DIR, "pelm" + ext_suffix()))
    for relpath, text in (overrides or {}).items():
        path = os.path.join(dest, relpath)
        if text is None:
            if os.path.exists(path):
                os.remove(path)
            continue
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
    return dest


def built_modules_in(directory: str) -> str:
    """The one module built for this interpreter in ``directory`` (a CMake output dir)."""
    found = glob.glob(os.path.join(directory, "pelm" + ext_suffix()))
    if not found:
        raise FileNotFoundError("no pelm%s in %s" % (ext_suffix(), directory))
    return found[0]
