"""The hosts and groups of an inventory, as a file's lines build them, and the target text that reaches each host."""

import re
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Mapping, Optional, Set, Tuple

from varnik.exit_status import ExitStatus
from varnik.inventory.errors import InventoryError
from varnik.inventory.host_names import is_ipv6
from varnik.inventory.patterns import select
from varnik.targets_file import odd_character

#: The variables that pelm reads; every other one is left aside.
USED_VARIABLES = ("ansible_host", "ansible_port", "ansible_user", "ansible_connection")
_SSH_CONNECTIONS = ("ssh", "paramiko", "smart")
#: Characters that would give a host or user name another meaning in an ssh:// text.
_URL_CHARACTERS = "@/:?#%[]"


@dataclass(frozen=True)
class InventoryHost:
    """One host of an inventory: its name there, and the target text that reaches it."""

    name: str
    target: str


@dataclass
class Value:
    """A variable's value, and where it was set (for messages)."""

    value: Any
    where: str


@dataclass
class _Group:
    hosts: Set[str] = field(default_factory=set)
    children: List[str] = field(default_factory=list)
    variables: Dict[str, Value] = field(default_factory=dict)
    #: Where the group was defined, or None while it is only named as a child or in a :vars section.
    defined: Optional[str] = None
    named_at: str = ""


class Vaulted:
    """A value that Ansible's vault encrypted (``!vault``): left aside as any other, refused where pelm needs it."""


def kind_of(value: Any) -> str:
    """What ``value`` is, for messages."""
    return "vault-encrypted text" if isinstance(value, Vaulted) else type(value).__name__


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
        return select(self, pattern)


# -- what an inventory file says --------------------------------------------------


class Builder:
    """The groups, hosts and variables of a file, as they are read; :meth:`finish` makes the inventory."""

    def __init__(self, source: str) -> None:
        self.source = source
        self.groups: Dict[str, _Group] = {"all": _Group(defined="", named_at=""),
                                          "ungrouped": _Group(defined="", named_at="")}
        #: Each host's own variables, in the order the file first names them.
        self.hosts: Dict[str, Dict[str, Value]] = {}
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

    def add_host(self, group: str, name: str, port: Optional[int], variables: Mapping[str, Value],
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
            own["ansible_port"] = Value(port, where)
        for key, value in variables.items():
            self.set_variable(own, key, value)

    def set_variable(self, variables: Dict[str, Value], key: str, value: Value) -> None:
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
            settings: Dict[str, Value] = {}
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


def _target_text(name: str, settings: Mapping[str, Value], named_at: str) -> str:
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
    if is_ipv6(host):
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


def _text(value: Value, key: str, host: str) -> str:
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


def _refuse_unread(value: Value, key: str, host: str) -> None:
    """Refuse a value that Ansible would work out first: a vault-encrypted one, a template."""
    if isinstance(value.value, Vaulted):
        raise InventoryError("%s: host %s: %s is vault-encrypted, which pelm cannot decrypt; give it in plain text"
                             % (value.where, host, key), ExitStatus.EX_DATAERR)
    if isinstance(value.value, str) and ("{{" in value.value or "{%" in value.value):
        raise InventoryError("%s: host %s: %s %r is a template, which pelm does not expand; give the value itself"
                             % (value.where, host, key, value.value), ExitStatus.EX_DATAERR)


def _port(value: Value, host: str) -> int:
    _refuse_unread(value, "ansible_port", host)
    port = value.value
    if isinstance(port, str) and port.isdigit() and port.isascii():
        port = int(port)
    if isinstance(port, bool) or not isinstance(port, int) or not 0 < port < 65536:
        raise InventoryError("%s: host %s: ansible_port %r is not a number from 1 to 65535"
                             % (value.where, host, value.value), ExitStatus.EX_DATAERR)
    return int(port)
