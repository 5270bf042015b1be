"""Inventories: the hosts and groups of a lab in Ansible's INI or YAML inventory format, and --limit patterns.

An inventory names each host once, puts hosts in groups and groups in
groups (``children``), and may say how each host is reached::

    # INI                                   # YAML
    [boards]                                all:
    board[1:3] ansible_user=pi                children:
    bench ansible_host=10.0.0.17              boards:
                                                hosts:
    [boards:vars]                                 board[1:3]:
    ansible_port=2222                             bench: {ansible_host: 10.0.0.17}
                                                vars: {ansible_user: pi, ansible_port: 2222}

Of the variables, pelm reads ``ansible_host`` (the address, else the host's
name), ``ansible_port``, ``ansible_user`` and ``ansible_connection``
(``ssh``, ``paramiko`` or ``smart``: over SSH, the default; ``local``: the
local target), set on a host, on a group (``[G:vars]``, ``vars:``) or as
``host:port``.  A host's own value wins over its groups', a group's over
those of the groups it is in, as in Ansible.  Every other variable is left
aside, and :attr:`Inventory.ignored` names them for the one warning that
the caller shows; so is a vault-encrypted value (``!vault``), which pelm
cannot decrypt where it needs one.  The file alone is read: of
``group_vars/`` and ``host_vars/`` beside it, which Ansible reads too,
:attr:`Inventory.unread` names the files that set one of those variables,
for that warning.  Host names may hold ranges: ``web[01:12]`` (the width
of ``01`` is kept), ``rack[a:c]``, ``node[0:10:2]``.

Each host becomes an :class:`InventoryHost`: its inventory name, which is
what a user sees of it, and the target text that reaches it,
``ssh://[user@]address[:port]`` (an IPv6 address in brackets) or ``local``.
The values come from a file, so a value that would change what that text
means (``@``, ``/``, ``:`` outside an IPv6 address, a space, a shell or
pattern character, a leading ``-``) is refused, never passed on.

:meth:`Inventory.select` reads a pattern as ``--limit`` takes it: group
and host names, ``*`` and ``?`` globs, ``all``; terms joined by ``:`` or
``,`` (a union), ``&term`` (intersection) and ``!term`` (exclusion).
Unlike Ansible, a term that matches no group and no host is an error (a
mistyped exclusion would otherwise run on the hosts it meant to leave out),
and the hosts come in the inventory's order whatever the pattern's.
Regular expressions (``~``), subscripts (``[0:2]``) and ``@file`` are
refused as not supported.
"""

import fnmatch
import io
import os
import re
import shlex
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Mapping, Optional, Set, Tuple

from varnik.exit_status import ExitStatus
from varnik.targets_file import odd_character

__all__ = ["Inventory", "InventoryError", "InventoryHost", "parse_inventory", "read_inventory"]

#: The variables that pelm reads; every other one is left aside.
USED_VARIABLES = ("ansible_host", "ansible_port", "ansible_user", "ansible_connection")
#: Hosts that one name with ranges may stand for, at most.
MAX_RANGE_HOSTS = 65536
#: Ranges in one host name, at most.
MAX_RANGES = 16
#: Entries that the merges (``<<``) of one YAML mapping may come to, at most.
_MAX_MERGED = 10000

_SSH_CONNECTIONS = ("ssh", "paramiko", "smart")
_YAML_SUFFIXES = (".yml", ".yaml", ".json")
#: An INI section: ``[name]``, ``[name:vars]``, ``[name:children]``, a comment after it.
_SECTION = re.compile(r"\[([^:\]\s]+)(?::(\w+))?\]\s*(?:[#;].*)?\Z")
#: The first line of a YAML inventory: a document start, a JSON object, or ``key:``.
_YAML_START = re.compile(r"(?:---|\{|[^\s=\[#;][^=]*:(?:\s|\Z))")
_RANGE = re.compile(r"\[([^\[\]]*)\]")
#: Characters that would give a host or user name another meaning in an ssh:// text.
_URL_CHARACTERS = "@/:?#%[]"


class InventoryError(ValueError):
    """An inventory that cannot be read or used, or a pattern that cannot be.

    ``exit_status`` is that of ``pelm run``: 66 for a file that cannot be
    read, 65 for one that is not an inventory pelm reads (or holds a value
    it refuses), 64 for a pattern that is not supported or matches nothing.
    """

    def __init__(self, message: str, exit_status: int) -> None:
        super().__init__(message)
        self.exit_status = exit_status


@dataclass(frozen=True)
class InventoryHost:
    """One host of an inventory: its name there, and the target text that reaches it."""

    name: str
    target: str


@dataclass
class _Value:
    """A variable's value, and where it was set (for messages)."""

    value: Any
    where: str


@dataclass
class _Group:
    hosts: Set[str] = field(default_factory=set)
    children: List[str] = field(default_factory=list)
    variables: Dict[str, _Value] = field(default_factory=dict)
    #: Where the group was defined, or None while it is only named as a child or in a :vars section.
    defined: Optional[str] = None
    named_at: str = ""


class _Vaulted:
    """A value that Ansible's vault encrypted (``!vault``): left aside as any other, refused where pelm needs it."""


def _kind(value: Any) -> str:
    """What ``value`` is, for messages."""
    return "vault-encrypted text" if isinstance(value, _Vaulted) else type(value).__name__


class Inventory:
    """The hosts and groups of one inventory file."""

    def __init__(self, source: str, hosts: List[InventoryHost], groups: Mapping[str, Set[str]],
                 ignored: Iterable[str]) -> None:
        #: How messages name the file.
        self.source = source
        #: Every host, in the order the file first names them.
        self.hosts = list(hosts)
        #: Each group's hosts, its children's included (``all`` and ``ungrouped`` too).
        self.groups = dict(groups)
        #: The variables of the file that pelm leaves aside, sorted.
        self.ignored = sorted(set(ignored))
        #: The files of variables beside the inventory that set a variable pelm uses, which it does not read.
        self.unread: List[str] = []

    def warning(self) -> Optional[str]:
        """The one warning about the variables left aside, or None when there are none."""
        said = []
        if self.ignored:
            said.append("variables left aside (pelm uses only %s): %s" % (", ".join(USED_VARIABLES),
                                                                          ", ".join(self.ignored)))
        if self.unread:
            said.append("not read (pelm reads the inventory's own file): %s" % ", ".join(self.unread))
        return "inventory %s: %s" % (self.source, "; ".join(said)) if said else None

    def select(self, pattern: Optional[str] = None) -> List[InventoryHost]:
        """The hosts that ``pattern`` matches (None: all of them), in the inventory's order."""
        if pattern is None:
            return list(self.hosts)
        terms = _split_pattern(pattern)
        unions = [t for t in terms if t[0] not in "!&"] or ["all"]
        chosen: Set[str] = set()
        for term in unions:
            chosen |= self._matches(term, pattern)
        for term in terms:
            if term[0] == "&":
                chosen &= self._matches(term[1:], pattern)
        for term in terms:
            if term[0] == "!":
                chosen -= self._matches(term[1:], pattern)
        found = [host for host in self.hosts if host.name in chosen]
        if not found:
            raise InventoryError("pattern %r leaves no host of inventory %s" % (pattern, self.source),
                                 ExitStatus.EX_USAGE)
        return found

    def _matches(self, term: str, pattern: str) -> Set[str]:
        """The names of the hosts that one term matches (without its ``&`` or ``!``)."""
        why = _unsupported(term)
        if why is not None:
            raise InventoryError("pattern %r: %r: %s" % (pattern, term, why), ExitStatus.EX_USAGE)
        glob = "*" in term or "?" in term
        groups = [name for name in self.groups
                  if (fnmatch.fnmatchcase(name, term) if glob else name == term)]
        found: Set[str] = set()
        for name in groups:
            found |= self.groups[name]
        if not groups or glob or "." in term:  # as Ansible: a plain group name matches no host of that name
            found |= {host.name for host in self.hosts
                      if (fnmatch.fnmatchcase(host.name, term) if glob else host.name == term)}
        if not found and not groups:
            raise InventoryError("pattern %r: %r matches no group and no host of inventory %s%s"
                                 % (pattern, term, self.source, self._hint(term)), ExitStatus.EX_USAGE)
        return found

    def _hint(self, term: str) -> str:
        """What a term that matches nothing most likely meant, said after the error; "" when nothing is like it."""
        if term.isdigit():
            return " (a pattern takes no port: name the host alone)"
        if any(c.isspace() for c in term):
            return " (terms are joined by ':' or ',', not by spaces)"
        if ":" in term and not _is_ipv6(term):
            return " (with ',' in a pattern, ':' is part of a name: join its terms with one of them)"
        folded = term.casefold()
        glob = "*" in term or "?" in term
        for name in list(self.groups) + [host.name for host in self.hosts]:
            if fnmatch.fnmatchcase(name.casefold(), folded) if glob else name.casefold() == folded:
                return " (names are case-sensitive: the inventory has %s)" % name
        return ""


def _split_pattern(pattern: str) -> List[str]:
    """The terms of a pattern: split at ``,`` if it has one, else at ``:`` (unless it is one IPv6 address)."""
    if not pattern.strip():
        raise InventoryError("an empty pattern", ExitStatus.EX_USAGE)
    if "," in pattern:
        parts = pattern.split(",")
    elif _is_ipv6(pattern.strip()):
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


def _is_ipv6(text: str) -> bool:
    if text.count(":") < 2:
        return False
    import ipaddress

    try:
        # The zone (fe80::1%eth0) is left out: 3.7 and 3.8 do not know it.
        ipaddress.IPv6Address(text.partition("%")[0])
    except ValueError:
        return False
    return True


# -- what an inventory file says --------------------------------------------------


class _Builder:
    """The groups, hosts and variables of a file, as they are read; :meth:`finish` makes the inventory."""

    def __init__(self, source: str) -> None:
        self.source = source
        self.groups: Dict[str, _Group] = {"all": _Group(defined="", named_at=""),
                                          "ungrouped": _Group(defined="", named_at="")}
        #: Each host's own variables, in the order the file first names them.
        self.hosts: Dict[str, Dict[str, _Value]] = {}
        #: Where the file first names each host.
        self.named_at: Dict[str, str] = {}
        self.ignored: Set[str] = set()
        #: The YAML groups read so far, by name and mapping: an alias of a group read again adds nothing.
        self.walked: Set[Tuple[str, int]] = set()

    def group(self, name: str, where: str, define: bool = True) -> _Group:
        _check_name("group", name, where)
        group = self.groups.get(name)
        if group is None:
            group = self.groups[name] = _Group(named_at=where)
        if define and group.defined is None:
            group.defined = where
        return group

    def add_child(self, parent: str, child: str, where: str) -> None:
        if child == "all":
            raise InventoryError("%s: group all cannot be a child of %s" % (where, parent), ExitStatus.EX_DATAERR)
        self.group(child, where, define=False)
        children = self.groups[parent].children
        if child not in children:
            children.append(child)

    def add_host(self, group: str, name: str, port: Optional[int], variables: Mapping[str, _Value],
                 where: str) -> None:
        _check_name("host", name, where)
        if not name.strip(".") or "/" in name or "\\" in name:
            # The name is what the user and pelm's own files (results, logs) know the host by.
            raise InventoryError("%s: the host name %r reads as a path: name the host plainly and give its "
                                 "address as ansible_host" % (where, name), ExitStatus.EX_DATAERR)
        own = self.hosts.setdefault(name, {})
        self.named_at.setdefault(name, where)
        self.groups[group].hosts.add(name)
        if port is not None:
            own["ansible_port"] = _Value(port, where)
        for key, value in variables.items():
            self.set_variable(own, key, value)

    def set_variable(self, variables: Dict[str, _Value], key: str, value: _Value) -> None:
        if key in USED_VARIABLES:
            variables[key] = value
        else:
            self.ignored.add(key)

    def finish(self) -> Inventory:
        for name, group in self.groups.items():
            if group.defined is None:
                raise InventoryError("%s: group %s is named but never defined (no [%s] section)"
                                     % (group.named_at, name, name), ExitStatus.EX_DATAERR)
        depth = self._depths()
        for name in self.groups:
            if name not in ("all", "ungrouped") and depth[name] == 1:
                self.groups["all"].children.append(name)
        members = {name: self._descendant_hosts(name) for name in self.groups}
        grouped: Set[str] = set()
        for name in self.groups:
            if name not in ("all", "ungrouped"):
                grouped |= members[name]
        # As in Ansible: ungrouped holds the hosts of no other group, whatever section named them.
        members["ungrouped"] = {name for name in self.hosts if name not in grouped}
        members["all"] = set(self.hosts)
        hosts = []
        for name, own in self.hosts.items():
            settings: Dict[str, _Value] = {}
            for group_name in sorted((g for g in self.groups if name in members[g]),
                                     key=lambda g: (depth[g], g)):
                settings.update(self.groups[group_name].variables)
            settings.update(own)
            hosts.append(InventoryHost(name, _target_text(name, settings, self.named_at[name])))
        return Inventory(self.source, hosts, members, self.ignored)

    def _depths(self) -> Dict[str, int]:
        """Each group's depth below ``all`` (the longest way down to it); a loop of children is refused.

        Walked without recursion: children may be nested thousands deep.
        """
        parents: Dict[str, List[str]] = {name: [] for name in self.groups}
        for name, group in self.groups.items():
            for child in group.children:
                if name != "all":
                    parents[child].append(name)
        depth: Dict[str, int] = {"all": 0}
        for start in self.groups:
            path, ahead = [start], [iter(parents[start])]  # the way up from start, and what is left at each step
            while path:
                parent = next(ahead[-1], None)
                if parent is None:
                    name = path.pop()
                    ahead.pop()
                    depth.setdefault(name, 1 + max([depth[p] for p in parents[name]] or [0]))
                elif parent in path:
                    loop = " -> ".join(path[path.index(parent):] + [parent])
                    raise InventoryError("inventory %s: groups are children of each other: %s" % (self.source, loop),
                                         ExitStatus.EX_DATAERR)
                elif parent not in depth:
                    path.append(parent)
                    ahead.append(iter(parents[parent]))
        return depth

    def _descendant_hosts(self, name: str) -> Set[str]:
        found: Set[str] = set()
        seen: Set[str] = set()
        todo = [name]
        while todo:
            group = todo.pop()
            if group not in seen:
                seen.add(group)
                found.update(self.groups[group].hosts)
                todo.extend(self.groups[group].children)
        return found


def _check_name(kind: str, name: str, where: str) -> None:
    odd = odd_character(name)
    if odd is not None:
        raise InventoryError("%s: the %s name %r holds %s" % (where, kind, name, odd), ExitStatus.EX_DATAERR)
    if not name or any(c.isspace() for c in name):
        raise InventoryError("%s: the %s name %r is empty or holds a space" % (where, kind, name),
                             ExitStatus.EX_DATAERR)


# -- the target text of a host -------------------------------------------------------


def _target_text(name: str, settings: Mapping[str, _Value], named_at: str) -> str:
    """The target text that reaches host ``name`` (named at ``named_at``) with its variables ``settings``."""
    connection = settings.get("ansible_connection")
    if connection is not None:
        kind = _text(connection, "ansible_connection", name)
        if kind == "local":
            return "local"
        if kind not in _SSH_CONNECTIONS:
            raise InventoryError("%s: host %s: ansible_connection %r is not one pelm has (ssh or local)"
                                 % (connection.where, name, kind), ExitStatus.EX_DATAERR)
    address = settings.get("ansible_host")
    host = _text(address, "ansible_host", name) if address is not None else name
    where = address.where if address is not None else named_at
    if _is_ipv6(host):
        zone = host.partition("%")[2]
        if "%" in host and not re.match(r"[A-Za-z0-9._-]+\Z", zone):
            raise InventoryError("%s: host %s: the zone %r of its IPv6 address is not an interface name"
                                 % (where, name, zone), ExitStatus.EX_DATAERR)
        host_part = "[%s]" % host
    else:
        _check_target_name("host", host, where, name)
        host_part = host
    user = None
    if settings.get("ansible_user") is not None:
        user_value = settings["ansible_user"]
        user = _text(user_value, "ansible_user", name)
        _check_target_name("user", user, user_value.where, name)
    port = None
    if settings.get("ansible_port") is not None:
        port = _port(settings["ansible_port"], name)
    text = "ssh://%s%s%s" % (user + "@" if user else "", host_part, ":%d" % port if port is not None else "")
    from varnik.targets.errors import TargetError
    from varnik.targets.ssh_config import parse_target

    try:
        parsed: Optional[Tuple[Optional[str], str, Optional[int]]] = parse_target(text)
    except TargetError:
        parsed = None
    if parsed != (user, host, port):  # what the checks above should have made sure of
        raise InventoryError("%s: host %s: its address, user and port make no clear target text (%s)"
                             % (where, name, text), ExitStatus.EX_DATAERR)
    return text


def _text(value: _Value, key: str, host: str) -> str:
    _refuse_unread(value, key, host)
    if value.value is None:  # YAML's null: a key with nothing after it
        raise InventoryError("%s: host %s: %s is empty" % (value.where, host, key), ExitStatus.EX_DATAERR)
    if isinstance(value.value, bool) or not isinstance(value.value, (str, int)):
        raise InventoryError("%s: host %s: %s is %r, not a word" % (value.where, host, key, value.value),
                             ExitStatus.EX_DATAERR)
    return str(value.value)


def _check_target_name(kind: str, text: str, where: str, host: str) -> None:
    """Refuse a host or user name that would read as more than a name in a target text or beyond."""
    from varnik.targets.errors import TargetError
    from varnik.targets.ssh_config import check_name

    if kind == "host" and ":" in text:
        problem = "holds ':' (give the port as ansible_port; an IPv6 address goes without brackets)"
    else:
        bad = [c for c in text if c in _URL_CHARACTERS]
        problem = "holds %r, which would change what the target text means" % bad[0] if bad else ""
    if not problem:
        try:
            check_name("%s name" % kind, text, "%s: host %s" % (where, host))
        except TargetError as exc:
            raise InventoryError(exc.message, ExitStatus.EX_DATAERR) from None
        return
    raise InventoryError("%s: host %s: the %s name %r %s" % (where, host, kind, text, problem),
                         ExitStatus.EX_DATAERR)


def _refuse_unread(value: _Value, key: str, host: str) -> None:
    """Refuse a value that Ansible would work out first: a vault-encrypted one, a template."""
    if isinstance(value.value, _Vaulted):
        raise InventoryError("%s: host %s: %s is vault-encrypted, which pelm cannot decrypt; give it in plain text"
                             % (value.where, host, key), ExitStatus.EX_DATAERR)
    if isinstance(value.value, str) and ("{{" in value.value or "{%" in value.value):
        raise InventoryError("%s: host %s: %s %r is a template, which pelm does not expand; give the value itself"
                             % (value.where, host, key, value.value), ExitStatus.EX_DATAERR)


def _port(value: _Value, host: str) -> int:
    _refuse_unread(value, "ansible_port", host)
    port = value.value
    if isinstance(port, str) and port.isdigit() and port.isascii():
        port = int(port)
    if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
        raise InventoryError("%s: host %s: ansible_port %r is not a number from 1 to 65535"
                             % (value.where, host, value.value), ExitStatus.EX_DATAERR)
    return int(port)


# -- host names with ranges and ports ------------------------------------------------


def _expand_host(pattern: str, where: str) -> Tuple[List[str], Optional[int]]:
    """The host names that ``pattern`` stands for (``name``, ``name:port``, ``web[1:3]``...) and its port."""
    bracketed = re.match(r"\[([^\[\]]+)\]:(\d+)\Z", pattern)
    if bracketed and _is_ipv6(bracketed.group(1)):
        return [bracketed.group(1)], _pattern_port(bracketed.group(2), pattern, where)
    if _is_ipv6(pattern):
        return [pattern], None
    port = None
    outside = _RANGE.sub(lambda m: "x" * len(m.group(0)), pattern)  # a range's ':' is not a port's
    if ":" in outside:
        cut = outside.rindex(":")
        name, port_text = pattern[:cut], pattern[cut + 1:]
        if ":" in outside[:cut] or not port_text.isdigit():
            raise InventoryError("%s: host %r is neither NAME nor NAME:PORT" % (where, pattern), ExitStatus.EX_DATAERR)
        port = _pattern_port(port_text, pattern, where)
        pattern = name
    if len(_RANGE.findall(pattern)) > MAX_RANGES:  # each range is a level of the expansion's recursion
        raise InventoryError("%s: host %r: more than %d ranges in one name" % (where, pattern, MAX_RANGES),
                             ExitStatus.EX_DATAERR)
    return _expand_ranges(pattern, where), port


def _pattern_port(text: str, pattern: str, where: str) -> int:
    port = int(text)
    if not 0 < port < 65536:
        raise InventoryError("%s: host %r: the port is not a number from 1 to 65535" % (where, pattern),
                             ExitStatus.EX_DATAERR)
    return port


def _expand_ranges(pattern: str, where: str) -> List[str]:
    match = _RANGE.search(pattern)
    if match is None:
        if "[" in pattern or "]" in pattern:
            raise InventoryError("%s: host %r: an unclosed range" % (where, pattern), ExitStatus.EX_DATAERR)
        return [pattern]
    head, tail = pattern[:match.start()], pattern[match.end():]
    names: List[str] = []
    for item in _range_items(match.group(1), pattern, where):
        for rest in _expand_ranges(tail, where):
            names.append(head + item + rest)
            if len(names) > MAX_RANGE_HOSTS:
                raise InventoryError("%s: host %r stands for more than %d hosts"
                                     % (where, pattern, MAX_RANGE_HOSTS), ExitStatus.EX_DATAERR)
    return names


def _range_items(inside: str, pattern: str, where: str) -> List[str]:
    """The items of one range, ``BEGIN:END`` or ``BEGIN:END:STEP``."""
    parts = inside.split(":")
    step = 1
    if len(parts) == 3 and parts[2].isdigit() and int(parts[2]) > 0:
        step = int(parts[2])
    elif len(parts) != 2:
        raise InventoryError("%s: host %r: a range is [BEGIN:END] or [BEGIN:END:STEP]" % (where, pattern),
                             ExitStatus.EX_DATAERR)
    begin, end = parts[0] or "0", parts[1]
    if begin.isdigit() and end.isdigit() and begin.isascii() and end.isascii():
        width = len(begin) if begin.startswith("0") and len(begin) > 1 else 0
        if width and len(end) != width:
            raise InventoryError("%s: host %r: a range with leading zeros has a begin and an end of one width"
                                 % (where, pattern), ExitStatus.EX_DATAERR)
        first, last = int(begin), int(end)
        if first > last:
            raise InventoryError("%s: host %r: a range begins after its end" % (where, pattern),
                                 ExitStatus.EX_DATAERR)
        if (last - first) // step >= MAX_RANGE_HOSTS:
            raise InventoryError("%s: host %r stands for more than %d hosts" % (where, pattern, MAX_RANGE_HOSTS),
                                 ExitStatus.EX_DATAERR)
        return [str(n).zfill(width) for n in range(first, last + 1, step)]
    letters = "abcdefghijklmnopqrstuvwxyz"
    for alphabet in (letters, letters.upper()):
        if begin in alphabet and end in alphabet and len(begin) == len(end) == 1:
            if begin > end:
                raise InventoryError("%s: host %r: a range begins after its end" % (where, pattern),
                                     ExitStatus.EX_DATAERR)
            return list(alphabet[alphabet.index(begin):alphabet.index(end) + 1:step])
    raise InventoryError("%s: host %r: a range goes from number to number or from letter to letter"
                         % (where, pattern), ExitStatus.EX_DATAERR)


# -- the INI format --------------------------------------------------------------------


def _parse_ini(text: str, source: str) -> Inventory:
    builder = _Builder(source)
    group, state = "ungrouped", "hosts"
    for number, raw in enumerate(text.split("\n"), 1):
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        where = "%s:%d" % (source, number)
        odd = odd_character(line)
        if odd is not None:
            raise InventoryError("%s: the line holds %s" % (where, odd), ExitStatus.EX_DATAERR)
        section = _SECTION.match(line)
        if section is not None:
            group, state = section.group(1), section.group(2) or "hosts"
            if state not in ("hosts", "vars", "children"):
                raise InventoryError("%s: section [%s:%s] is of no known kind (hosts, vars or children)"
                                     % (where, group, state), ExitStatus.EX_DATAERR)
            builder.group(group, where, define=state != "vars")
        elif line.startswith("[") and line.endswith("]"):
            raise InventoryError("%s: %r is not a section header ([GROUP], [GROUP:vars], [GROUP:children])"
                                 % (where, line), ExitStatus.EX_DATAERR)
        elif state == "hosts":
            _ini_host(builder, group, line, where)
        elif state == "vars":
            key, equals, value = line.partition("=")
            if not equals or not key.strip():
                raise InventoryError("%s: %r is not KEY=VALUE" % (where, line), ExitStatus.EX_DATAERR)
            key = key.strip()
            if key in USED_VARIABLES:
                value = _one_word(value, key, where)
            builder.set_variable(builder.groups[group].variables, key, _Value(value, where))
        else:
            words = _words(line, where)
            if len(words) != 1:
                raise InventoryError("%s: %r is not one group name" % (where, line), ExitStatus.EX_DATAERR)
            builder.add_child(group, words[0], where)
    return builder.finish()


def _words(line: str, where: str) -> List[str]:
    try:
        return shlex.split(line, comments=True)
    except ValueError as exc:
        raise InventoryError("%s: %s" % (where, exc), ExitStatus.EX_DATAERR) from None


def _one_word(value: str, key: str, where: str) -> str:
    words = _words(value, where)
    if len(words) != 1:
        raise InventoryError("%s: %s takes one word, not %r" % (where, key, value.strip()), ExitStatus.EX_DATAERR)
    return words[0]


def _ini_host(builder: _Builder, group: str, line: str, where: str) -> None:
    words = _words(line, where)
    if not words:
        return
    variables: Dict[str, _Value] = {}
    for word in words[1:]:
        key, equals, value = word.partition("=")
        if not equals or not key:
            raise InventoryError("%s: %r is not KEY=VALUE after the host name" % (where, word),
                                 ExitStatus.EX_DATAERR)
        variables[key] = _Value(value, where)
    names, port = _expand_host(words[0], where)
    for name in names:
        builder.add_host(group, name, port, variables, where)


# -- the YAML format -------------------------------------------------------------------


def _parse_yaml(text: str, source: str) -> Inventory:
    import yaml

    class Loader(yaml.SafeLoader):
        """YAML's safe types, Ansible's ``!unsafe`` strings as plain strings; a key given twice is refused."""

        def construct_mapping(self, node: Any, deep: bool = False) -> Any:
            # YAML keeps the last of two, silently: two entries of one host would run as one.
            first: Dict[Tuple[str, str], int] = {}
            for key, _ in node.value if isinstance(node, yaml.MappingNode) else ():
                if isinstance(key, yaml.ScalarNode) and key.tag != "tag:yaml.org,2002:merge":
                    line = first.setdefault((key.tag, key.value), key.start_mark.line)
                    if line != key.start_mark.line:
                        raise yaml.constructor.ConstructorError(
                            None, None, "%r is given twice in one mapping (first on line %d)" % (key.value, line + 1),
                            key.start_mark)
            return super().construct_mapping(node, deep)

        def flatten_mapping(self, node: Any) -> None:
            # Before PyYAML 6.0.4, each '<<' copied every entry it merged, even one
            # seen already: nine aliases a level, a few levels, a file read for hours.
            merges = any(key.tag == "tag:yaml.org,2002:merge" for key, _ in node.value)
            super().flatten_mapping(node)
            if merges and len(node.value) > _MAX_MERGED:
                raise yaml.constructor.ConstructorError(
                    None, None, "merges (<<) that come to more than %d entries in one mapping" % _MAX_MERGED,
                    node.start_mark)

    Loader.add_constructor("!unsafe", lambda loader, node: loader.construct_scalar(node))
    for tag in ("!vault", "!vault-encrypted"):
        Loader.add_constructor(tag, lambda loader, node: _Vaulted())
    stream = io.StringIO(text)
    stream.name = source  # how YAML's messages name the file
    builder = _Builder(source)
    try:
        data = yaml.load(stream, Loader=Loader)  # noqa: S506 (a SafeLoader)
        if not isinstance(data, (dict, type(None))):
            raise InventoryError("inventory %s: a YAML inventory is a mapping of group names, not %s"
                                 % (source, _kind(data)), ExitStatus.EX_DATAERR)
        for name, group in (data or {}).items():
            _yaml_group(builder, name, group, "%s: group %s" % (source, name), ())
    except yaml.YAMLError as exc:
        raise InventoryError("inventory %s is not YAML that pelm reads: %s" % (source, " ".join(str(exc).split())),
                             ExitStatus.EX_DATAERR) from None
    except RecursionError:  # YAML's reader, and the walk of the groups, go down one call a level
        raise InventoryError("inventory %s: its mappings are nested too deep to be read" % source,
                             ExitStatus.EX_DATAERR) from None
    return builder.finish()


def _yaml_group(builder: _Builder, name: Any, data: Any, where: str, path: Tuple[int, ...]) -> str:
    if not isinstance(name, str):
        raise InventoryError("%s: a group name is text, not %r" % (where, name), ExitStatus.EX_DATAERR)
    builder.group(name, where)
    if data is None:
        return name
    if not isinstance(data, dict):
        raise InventoryError("%s: a group is a mapping of hosts, vars and children, not %s"
                             % (where, _kind(data)), ExitStatus.EX_DATAERR)
    if id(data) in path:
        raise InventoryError("%s: the group's mapping holds itself (a YAML alias)" % where, ExitStatus.EX_DATAERR)
    if (name, id(data)) in builder.walked:  # aliases that fan out would be read along every way down
        return name
    builder.walked.add((name, id(data)))
    for key in data:
        if key not in ("hosts", "vars", "children"):
            raise InventoryError("%s: %r is not one of hosts, vars, children" % (where, key), ExitStatus.EX_DATAERR)
    for key in ("vars", "hosts", "children"):
        section = data.get(key)
        if isinstance(section, str) and key != "vars":
            section = {section: None}  # a single host or child, as Ansible takes it
        if section is not None and not isinstance(section, dict):
            how = ": write each as 'NAME:' on a line of its own" if isinstance(section, list) and key != "vars" else ""
            raise InventoryError("%s: %s is a mapping, not %s%s" % (where, key, _kind(section), how),
                                 ExitStatus.EX_DATAERR)
        for item, value in (section or {}).items():
            if key == "vars":
                builder.set_variable(builder.groups[name].variables, str(item), _Value(value, where + " vars"))
            elif key == "hosts":
                _yaml_host(builder, name, item, value, where)
            else:
                child = _yaml_group(builder, item, value, "%s: group %s" % (builder.source, item),
                                    path + (id(data),))
                builder.add_child(name, child, where)
    return name


def _yaml_host(builder: _Builder, group: str, pattern: Any, data: Any, where: str) -> None:
    if not isinstance(pattern, (str, int)) or isinstance(pattern, bool):
        raise InventoryError("%s: a host name is text, not %r" % (where, pattern), ExitStatus.EX_DATAERR)
    if data is not None and not isinstance(data, dict):
        raise InventoryError("%s: host %s: its variables are a mapping, not %s" % (where, pattern, _kind(data)),
                             ExitStatus.EX_DATAERR)
    names, port = _expand_host(str(pattern), where)
    variables = {str(key): _Value(value, where) for key, value in (data or {}).items()}
    for name in names:
        builder.add_host(group, name, port, variables, where)


# -- reading a file ---------------------------------------------------------------------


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
        return _parse_yaml(text, source)
    if kind == "ini":
        return _parse_ini(text, source)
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
