"""The patterns of ``--limit``: which hosts of an inventory a pattern picks."""

import fnmatch
from typing import TYPE_CHECKING, List, Optional, Set

from varnik.exit_status import ExitStatus
from varnik.inventory.errors import InventoryError
from varnik.inventory.host_names import is_ipv6

if TYPE_CHECKING:
    from varnik.inventory.model import Inventory, InventoryHost


def select(inventory: "Inventory", pattern: Optional[str]) -> List["InventoryHost"]:
    """The hosts of ``inventory`` that ``pattern`` matches (None: all of them), in the inventory's order."""
    if pattern is None:
        return list(inventory.hosts)
    terms = _split_pattern(pattern)
    unions = [t for t in terms if t[0] not in "!&"] or ["all"]
    chosen: Set[str] = set()
    for term in unions:
        chosen |= _matches(inventory, term, pattern)
    for term in terms:
        if term[0] == "&":
            chosen &= _matches(inventory, term[1:], pattern)
    for term in terms:
        if term[0] == "!":
            chosen -= _matches(inventory, term[1:], pattern)
    found = [host for host in inventory.hosts if host.name in chosen]
    if not found:
        raise InventoryError("pattern %r leaves no host of inventory %s" % (pattern, inventory.source),
                             ExitStatus.EX_USAGE)
    return found


def _matches(inventory: "Inventory", term: str, pattern: str) -> Set[str]:
    """The names of the hosts that one term matches (without its ``&`` or ``!``)."""
    why = _unsupported(term)
    if why is not None:
        raise InventoryError("pattern %r: %r: %s" % (pattern, term, why), ExitStatus.EX_USAGE)
    glob = "*" in term or "?" in term
    groups = [name for name in inventory.groups
              if (fnmatch.fnmatchcase(name, term) if glob else name == term)]
    found: Set[str] = set()
    for name in groups:
        found |= inventory.groups[name]
    if not groups or glob or "." in term:  # as Ansible: a plain group name matches no host of that name
        found |= {host.name for host in inventory.hosts
                  if (fnmatch.fnmatchcase(host.name, term) if glob else host.name == term)}
    if not found and not groups:
        raise InventoryError("pattern %r: %r matches no group and no host of inventory %s%s"
                             % (pattern, term, inventory.source, _hint(inventory, term)), ExitStatus.EX_USAGE)
    return found


def _hint(inventory: "Inventory", term: str) -> str:
    """What a term that matches nothing most likely meant, said after the error; "" when nothing is like it."""
    if term.isdigit():
        return " (a pattern takes no port: name the host alone)"
    if any(c.isspace() for c in term):
        return " (terms are joined by ':' or ',', not by spaces)"
    if ":" in term and not is_ipv6(term):
        return " (with ',' in a pattern, ':' is part of a name: join its terms with one of them)"
    folded = term.casefold()
    glob = "*" in term or "?" in term
    for name in list(inventory.groups) + [host.name for host in inventory.hosts]:
        if fnmatch.fnmatchcase(name.casefold(), folded) if glob else name.casefold() == folded:
            return " (names are case-sensitive: the inventory has %s)" % name
    return ""


def _split_pattern(pattern: str) -> List[str]:
    """The terms of a pattern: split at ``,`` if it has one, else at ``:`` (unless it is one IPv6 address)."""
    if not pattern.strip():
        raise InventoryError("an empty pattern", ExitStatus.EX_USAGE)
    if "," in pattern:
        parts = pattern.split(",")
    elif is_ipv6(pattern.strip()):
        parts = [pattern]
    else:
        parts = pattern.split(":")
    terms = [part.strip() for part in parts if part.strip()]
    if not terms:
        raise InventoryError("pattern %r names nothing" % pattern, ExitStatus.EX_USAGE)
    for term in terms:
        if term in ("!", "&"):
            raise InventoryError("pattern %r: %r names nothing" % (pattern, term), ExitStatus.EX_USAGE)
    return terms


def _unsupported(term: str) -> Optional[str]:
    if term.startswith("~"):
        return "regular expressions (~) are not supported; use globs (* and ?)"
    if "[" in term or "]" in term:
        return "subscripts and character classes ([...]) are not supported"
    if term.startswith("@"):
        return "a file of hosts (@FILE) is not supported"
    if term[0] in "!&":
        return "one ! or & per term"
    return None
