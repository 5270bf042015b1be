"""paramiko, imported without what only its config reader's ``Match exec`` needs.

paramiko imports ``invoke`` (a task runner, with YAML and asyncio below it)
at its own import, for the one feature of its config reader that runs a
command; importing it costs about a third of importing paramiko, before the
first packet goes out.  We never use paramiko's config reader, so until
something in the process uses ``invoke``, a stand-in takes its place in
``sys.modules``: the first attribute asked of it (``invoke.run``, say)
imports the real module, which then takes its place, and the stand-in takes
on everything the real one has.  (The standard library's lazy loader will
not do: the next ``import invoke`` statement reads the module's
``__spec__``, which makes it load.)
"""

import importlib
import importlib.util
import sys
import types
from typing import Any


class _Deferred(types.ModuleType):
    """A module that is imported for real on the first attribute asked of it."""

    def __getattr__(self, attribute: str) -> Any:
        name = self.__name__
        if sys.modules.get(name) is self:
            del sys.modules[name]
        real = importlib.import_module(name)
        self.__dict__.update(real.__dict__)
        return getattr(real, attribute)


def _defer(name: str) -> None:
    if name in sys.modules:
        return
    try:
        found = importlib.util.find_spec(name)
    except (ImportError, ValueError):
        return
    if found is None:
        return  # not installed: the importer says so itself
    stand_in = _Deferred(name)
    stand_in.__spec__ = found
    sys.modules[name] = stand_in


_defer("invoke")

import paramiko as paramiko  # noqa: E402  (after the deferral, which is the point)

__all__ = ["paramiko"]
