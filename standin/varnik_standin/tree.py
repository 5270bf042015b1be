"""A throw-away copy of the stand-in framework with a built module in it.

The tree is a copy of ``framework/`` with the built module copied into
``varnik/host/service/``; putting its root first on ``sys.path`` makes
``import varnik.host.service.pelm`` load that module against the stand-in
framework.  Variants of the tree (a framework module that fails, a name that
is missing) are laid out with ``overrides``.
"""

import os
import shutil
import sys
import sysconfig
from typing import Dict, Optional

FRAMEWORK_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "framework")
SERVICE_DIR = os.path.join("varnik", "host", "service")
LINUX_PATH = os.path.join("varnik", "host", "linux", "linux.py")
EXCEPTION_PATH = os.path.join("varnik", "exception", "wrapper_exception.py")
ENUM_PATH = os.path.join("varnik", "config", "enum.py")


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


def module_path(root: str) -> str:
    """Where the tree at ``root`` holds the module."""
    return os.path.join(root, SERVICE_DIR, "pelm" + ext_suffix())


def framework_text(relpath: str) -> str:
    """The text of the stand-in framework's file ``relpath`` (``varnik/...``)."""
    with open(os.path.join(FRAMEWORK_DIR, relpath), encoding="utf-8") as f:
        return f.read()


def enum_without(cls: str, member: Optional[str] = None) -> str:
    """The stand-in enum module without a class, or without one member of it."""
    lines = framework_text(ENUM_PATH).splitlines()
    if member is None:
        start = lines.index("class %s:" % cls)
        end = start + 1
        while end < len(lines) and lines[end].startswith("    "):
            end += 1
        return "\n".join(lines[:start] + lines[end:]) + "\n"
    return "\n".join(l for l in lines if not l.strip().startswith(member + " =")) + "\n"


def make_tree(dest: str, module_file: Optional[str], overrides: Optional[Dict[str, Optional[str]]] = None) -> str:
    """Copy the stand-in framework to ``dest`` (which may exist) and the built module into it.

    ``overrides`` maps a path inside the tree (``varnik/host/linux/linux.py``)
    to the text that replaces that file, or to None to remove it.  Returns
    ``dest``, the directory to put on ``sys.path``.
    """
    for folder, subfolders, files in os.walk(FRAMEWORK_DIR):
        subfolders[:] = [d for d in subfolders if d != "__pycache__"]
        target = os.path.join(dest, os.path.relpath(folder, FRAMEWORK_DIR))
        os.makedirs(target, exist_ok=True)
        for name in files:
            shutil.copy2(os.path.join(folder, name), os.path.join(target, name))
    if module_file is not None:
        shutil.copy2(module_file, module_path(dest))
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
