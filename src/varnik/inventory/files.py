"""Reading an inventory file: bounded in size, UTF-8 checked, its format told, the variables beside it named."""

import os
import re
from typing import List, Optional, Set

from varnik.exit_status import ExitStatus
from varnik.inventory.errors import InventoryError
from varnik.inventory.ini_format import parse_ini
from varnik.inventory.model import USED_VARIABLES, Inventory
from varnik.inventory.yaml_format import parse_yaml

_YAML_SUFFIXES = (".yml", ".yaml", ".json")
#: The first line of a YAML inventory: a document start, a JSON object, or ``key:``.
_YAML_START = re.compile(r"(?:---|\{|[^\s=\[#;][^=]*:(?:\s|\Z))")


def parse_inventory(text: str, source: str = "inventory", kind: Optional[str] = None) -> Inventory:
    """The inventory that ``text`` holds; ``kind`` is "ini" or "yaml" (None: told from the first line).

    ``source`` names the file in messages.
    """
    if text.startswith("\ufeff"):
        text = text[1:]
    if kind is None:
        first = next((line.strip() for line in text.split("\n")
                      if line.strip() and line.strip()[0] not in "#;"), "")
        kind = "yaml" if _YAML_START.match(first) else "ini"
    if kind == "yaml":
        return parse_yaml(text, source)
    if kind == "ini":
        return parse_ini(text, source)
    raise ValueError("an inventory is ini or yaml, not %r" % kind)


def read_inventory(path: str) -> Inventory:
    """The inventory of the file at ``path``: YAML for .yml, .yaml and .json, INI for .ini, else told by content."""
    from varnik import targets_file

    limit = targets_file.MAX_FILE_BYTES
    if os.path.isdir(path):
        raise InventoryError("cannot read inventory %s: it is a directory; give one inventory file%s"
                             % (path, _example_in(path)), ExitStatus.EX_NOINPUT)
    try:
        with open(path, "rb") as f:
            data = f.read(limit + 1)
    except OSError as exc:
        raise InventoryError("cannot read inventory %s: %s" % (path, exc.strerror or exc),
                             ExitStatus.EX_NOINPUT) from None
    if len(data) > limit:
        raise InventoryError("inventory %s is larger than %s: not an inventory pelm reads"
                             % (path, targets_file.size_text(limit)), ExitStatus.EX_DATAERR)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        if targets_file.other_unicode(data):
            raise InventoryError("inventory %s is %s text, not UTF-8: save it as UTF-8"
                                 % (path, targets_file.other_unicode(data)), ExitStatus.EX_DATAERR) from None
        raise InventoryError("inventory %s is not UTF-8 text (byte 0x%02x at offset %d)"
                             % (path, data[exc.start], exc.start), ExitStatus.EX_DATAERR) from None
    suffix = os.path.splitext(path)[1].lower()
    kind = "yaml" if suffix in _YAML_SUFFIXES else "ini" if suffix == ".ini" else None
    inventory = parse_inventory(text, path, kind)
    inventory.unread = _variables_beside(inventory, os.path.dirname(path))
    return inventory


#: Where Ansible looks for more variables, beside an inventory file: each folder, and what its files are named after.
_VARIABLES_FOLDERS = (("group_vars", "groups"), ("host_vars", "hosts"))
#: A line of YAML, JSON or INI that sets a variable pelm uses.
_SETS_USED = re.compile(r"""["']?\b(%s)\b["']?\s*[:=]""" % "|".join(USED_VARIABLES))
#: Files of variables looked into at most, and bytes of each.
_VARIABLES_FILES, _VARIABLES_BYTES = 200, 1 << 20


def _variables_beside(inventory: Inventory, directory: str) -> List[str]:
    """The files of group_vars/ and host_vars/ beside the inventory that set a variable pelm uses, and which.

    Ansible reads them with the inventory; pelm does not, so that a host
    reached as another user or on another port is said before it runs.
    """
    found: List[str] = []
    looked = 0
    for folder, kind in _VARIABLES_FOLDERS:
        names = set(inventory.groups) if kind == "groups" else {host.name for host in inventory.hosts}
        top = os.path.join(directory, folder)
        for root, dirs, files in os.walk(top):
            dirs.sort()
            for name in sorted(files):
                path = os.path.join(root, name)
                relative = os.path.relpath(path, top)
                owner = relative.split(os.sep)[0]
                if owner not in names and os.path.splitext(owner)[0] not in names:
                    continue
                looked += 1
                if looked > _VARIABLES_FILES:
                    return found
                used = _variables_set_in(path)
                if used:
                    found.append("%s sets %s" % (path, ", ".join(used)))
    return found


def _variables_set_in(path: str) -> List[str]:
    """The variables that pelm uses which the file at ``path`` sets (outside comments), in pelm's order."""
    try:
        with open(path, "rb") as f:
            text = f.read(_VARIABLES_BYTES).decode("utf-8", "replace")
    except OSError:
        return []
    seen: Set[str] = set()
    for line in text.splitlines():
        if not line.lstrip().startswith(("#", ";")):
            seen.update(match.group(1) for match in _SETS_USED.finditer(line))
    return [name for name in USED_VARIABLES if name in seen]


def _example_in(directory: str) -> str:
    """ ", such as FILE", naming an inventory file of the directory (as Ansible reads one), or ""."""
    try:
        names = sorted(os.listdir(directory))
    except OSError:
        return ""
    for name in names:
        if not name.startswith(".") and os.path.isfile(os.path.join(directory, name)):
            return " of it, such as %s" % os.path.join(directory, name)
    return ""
