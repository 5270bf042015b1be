"""The type version tag counter of CPython 3.7 to 3.10, found so that version_tags.py can move it near its end.

The counter (``next_version_tag`` of Objects/typeobject.c) is a static
variable: no header names it, but the symbol table of the interpreter's file
does.  Its address is the symbol's value plus where that file is loaded,
which an exported function of the same file gives (its address less its own
symbol's value).  The address is trusted only once it is seen to count:
each tag given to a fresh type must leave the next tag there.  Without the
symbols (a stripped interpreter) or without that agreement, there is no
counter, and the caller gives out every tag instead.
"""

import ctypes
import subprocess
from typing import Callable, Dict, List, Optional

SYMBOL = "next_version_tag"
YARDSTICK = "PyType_Modified"


def _mapped_file(address: int) -> Optional[str]:
    """The file mapped at ``address`` in this process."""
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            low, high = (int(x, 16) for x in fields[0].split("-"))
            if low <= address < high:
                return fields[5] if len(fields) >= 6 and fields[5].startswith("/") else None
    return None


def _symbols(path: str, names: List[str]) -> Dict[str, List[int]]:
    """The values of the symbols ``names`` defined in ``path`` (nm), each name's list."""
    listing = subprocess.run(["nm", "--defined-only", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             universal_newlines=True).stdout
    found: Dict[str, List[int]] = {name: [] for name in names}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3 and fields[2] in found:
            found[fields[2]].append(int(fields[0], 16))
    return found


def find(fresh_tag: Callable[[], int]) -> Optional["ctypes.c_uint"]:
    """The counter, or None; ``fresh_tag()`` gives a new type a tag and returns it."""
    yardstick = ctypes.cast(getattr(ctypes.pythonapi, YARDSTICK), ctypes.c_void_p).value
    path = _mapped_file(yardstick) if yardstick else None
    if path is None:
        return None
    found = _symbols(path, [SYMBOL, YARDSTICK])
    if len(found[SYMBOL]) != 1 or len(found[YARDSTICK]) != 1:
        return None
    counter = ctypes.c_uint.from_address(yardstick - found[YARDSTICK][0] + found[SYMBOL][0])
    # Read only, until three tags in a row have each left the next one there.
    fresh_tag()  # the first may bring other types their tags too
    for _ in range(3):
        tag = fresh_tag()
        if counter.value != (tag + 1) & 0xFFFFFFFF:
            return None
    return counter
