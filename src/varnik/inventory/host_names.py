"""Host names of an inventory: ranges (``web[01:12]``), a ``:port`` after the name, IPv6 addresses."""

import re
from typing import List, Optional, Tuple

from varnik.exit_status import ExitStatus
from varnik.inventory.errors import InventoryError

#: Hosts that one name with ranges may stand for, at most.
MAX_RANGE_HOSTS = 65536
#: Ranges in one host name, at most.
MAX_RANGES = 16
_RANGE = re.compile(r"\[([^\[\]]*)\]")


def is_ipv6(text: str) -> bool:
    if text.count(":") < 2:
        return False
    import ipaddress

    try:
        # The zone (fe80::1%eth0) is left out: 3.7 and 3.8 do not know it.
        ipaddress.IPv6Address(text.partition("%")[0])
    except ValueError:
        return False
    return True


def expand_host(pattern: str, where: str) -> Tuple[List[str], Optional[int]]:
    """The host names that ``pattern`` stands for (``name``, ``name:port``, ``web[1:3]``...) and its port."""
    bracketed = re.match(r"\[([^\[\]]+)\]:(\d+)\Z", pattern)
    if bracketed and is_ipv6(bracketed.group(1)):
        return [bracketed.group(1)], _pattern_port(bracketed.group(2), pattern, where)
    if is_ipv6(pattern):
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
