"""The INI format of inventories: ``[group]``, ``[group:vars]`` and ``[group:children]`` sections."""

import re
import shlex
from typing import Dict, List

from varnik.exit_status import ExitStatus
from varnik.inventory.errors import InventoryError
from varnik.inventory.host_names import expand_host
from varnik.inventory.model import USED_VARIABLES, Builder, Inventory, Value
from varnik.targets_file import odd_character

#: An INI section: ``[name]``, ``[name:vars]``, ``[name:children]``, a comment after it.
_SECTION = re.compile(r"\[([^:\]\s]+)(?::(\w+))?\]\s*(?:[#;].*)?\Z")


def parse_ini(text: str, source: str) -> Inventory:
    builder = Builder(source)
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
            builder.set_variable(builder.groups[group].variables, key, Value(value, where))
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


def _ini_host(builder: Builder, group: str, line: str, where: str) -> None:
    words = _words(line, where)
    if not words:
        return
    variables: Dict[str, Value] = {}
    for word in words[1:]:
        key, equals, value = word.partition("=")
        if not equals or not key:
            raise InventoryError("%s: %r is not KEY=VALUE after the host name" % (where, word),
                                 ExitStatus.EX_DATAERR)
        variables[key] = Value(value, where)
    names, port = expand_host(words[0], where)
    for name in names:
        builder.add_host(group, name, port, variables, where)
