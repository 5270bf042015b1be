"""paramiko, imported without what only its config reader's ``Match exec`` needs, nor its version look-up.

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

paramiko 4 asks ``importlib.metadata`` for its own version as it is
imported; importing that module (email, zipfile, pathlib below it) and
searching the path costs about a tenth of importing paramiko.  While
paramiko is imported, a stand-in takes the place of ``importlib.metadata``
(when nothing has imported it yet): its ``version("paramiko")`` reads the
``Version`` of the one ``paramiko-*.dist-info`` beside the package that the
import finds, and anything else, or a layout other than that one
directory, imports the real module.  After the import the stand-in leaves
``sys.modules``.
"""

import importlib
import importlib.util
import os
import sys
import types
from typing import Any, Optional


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


def _version_beside(package: str) -> Optional[str]:
    """The version in the one ``PACKAGE-*.dist-info`` beside ``package`` as the import finds it, else None."""
    try:
        found = importlib.util.find_spec(package)
        locations = list(found.submodule_search_locations or []) if found is not None else []
        if len(locations) != 1:
            return None
        site = os.path.dirname(locations[0])
        prefix = package.lower() + "-"
        infos = [name for name in os.listdir(site)
                 if name.lower().startswith(prefix) and name.endswith(".dist-info")]
        if len(infos) != 1:
            return None
        with open(os.path.join(site, infos[0], "METADATA"), encoding="utf-8") as metadata:
            for line in metadata:
                if not line.strip():
                    return None  # the end of the headers
                if line.startswith("Version:"):
                    return line[len("Version:"):].strip() or None
    except (ImportError, ValueError, OSError):
        pass
    return None


class _Metadata(_Deferred):
    """``importlib.metadata`` while paramiko is imported (see the module documentation)."""

    def version(self, distribution_name: str) -> str:
        if distribution_name == "paramiko":
            found = _version_beside("paramiko")
            if found is not None:
                return found
        return str(self.__getattr__("version")(distribution_name))


def _metadata_stand_in() -> Optional[_Metadata]:
    name = "importlib.metadata"
    if name in sys.modules or "paramiko" in sys.modules:
        return None
    try:
        found = importlib.util.find_spec(name)
    except (ImportError, ValueError):
        return None
    if found is None:
        return None  # before 3.8
    stand_in = _Metadata(name)
    stand_in.__spec__ = found
    sys.modules[name] = stand_in
    return stand_in


_defer("invoke")
_stand_in = _metadata_stand_in()
try:
    import paramiko as paramiko  # noqa: E402  (after the deferral, which is the point)
finally:
    if _stand_in is not None and sys.modules.get("importlib.metadata") is _stand_in:
        del sys.modules["importlib.metadata"]
    del _stand_in

__all__ = ["paramiko"]
