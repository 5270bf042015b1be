"""What the stress tools share: the framework tree, the module and the counters.

Each tool runs against a built module file (``--module``, or the one
installed for the running interpreter) that it copies into a temporary tree
of the stand-in framework (the ``varnik_standin`` package, installed from
``standin/``), so that the same file can be tried with framework variants
and under any interpreter that it was built for.
"""

import gc
import importlib
import os
import shutil
import sys
import tempfile
from typing import Any, Dict, List, NamedTuple, Optional, Sequence

from varnik_standin import tree

MODULE_NAME = "varnik.host.service.pelm"


def module_file(path: Optional[str]) -> str:
    """The module to try: ``path``, or the one installed for this interpreter."""
    if path:
        return os.path.abspath(path)
    return tree.find_built_module()


class Tree:
    """A temporary framework tree around the module, first on ``sys.path``."""

    def __init__(self, module: str, overrides: Optional[Dict[str, Optional[str]]] = None) -> None:
        self.workdir = tempfile.mkdtemp(prefix="pelm-stress-")
        self.root = tree.make_tree(os.path.join(self.workdir, "tree"), module, overrides)
        sys.path.insert(0, self.root)
        importlib.invalidate_caches()

    def write(self, relpath: str, text: str) -> None:
        """Replace a file of the tree (a framework module that is mended, say)."""
        with open(os.path.join(self.root, relpath), "w", encoding="utf-8") as f:
            f.write(text)
        importlib.invalidate_caches()

    def module_path(self) -> str:
        return tree.module_path(self.root)

    def close(self) -> None:
        shutil.rmtree(self.workdir, ignore_errors=True)


def import_pelm() -> Any:
    """Import the module of the tree and make sure that it is that one."""
    pelm = importlib.import_module(MODULE_NAME)
    if not str(pelm.__file__).startswith(sys.path[0]):
        raise RuntimeError("imported %s instead of the module of the stress tree" % pelm.__file__)
    return pelm


class Counts(NamedTuple):
    """The interpreter's counters, and the reference counts of chosen objects."""

    refs: int  # sys.gettotalrefcount(), 0 on a release build
    blocks: int  # sys.getallocatedblocks()
    kept: Sequence[int]


def counts(keep: Sequence[Any] = ()) -> Counts:
    gc.collect()
    refs = sys.gettotalrefcount() if hasattr(sys, "gettotalrefcount") else 0  # type: ignore[attr-defined]
    return Counts(refs, sys.getallocatedblocks(), [sys.getrefcount(o) for o in keep])


def leaked(deltas: List[int]) -> bool:
    """A count grew in every measured round: a leak, as CPython's refleak hunt judges it."""
    return bool(deltas) and all(d > 0 for d in deltas)


def drifted(deltas: List[int]) -> bool:
    """A reference count grew, or shrank, in every measured round.

    Shrinking is the worse fault: a reference released that was never
    owned, which frees an object still in use once its count reaches zero.
    """
    return leaked(deltas) or leaked([-d for d in deltas])


def describe_interpreter() -> str:
    debug = "debug build" if hasattr(sys, "gettotalrefcount") else "release build"
    return "%s (%s, %s)" % (sys.version.split()[0], debug, sys.executable)
