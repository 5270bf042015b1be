"""What the lock's tests share: scripts that note when they start and end, the check that no two
overlapped, and records of junk that a script may leave at the place of the lock's record.

The lock's tests run such scripts from runs that are killed, suspended or
made to wait, and then look at the notes: two scripts of one machine whose
intervals overlap ran beside each other, which the lock exists to prevent.
"""

import os
import time
from typing import List, Tuple

_SCRIPT = """\
import os, time
where, name = {where!r}, {name!r}
def note(kind):
    with open(os.path.join(where, name + "." + kind + ".tmp"), "w") as out:
        out.write(repr(time.time()))
    os.rename(os.path.join(where, name + "." + kind + ".tmp"), os.path.join(where, name + "." + kind))
note("start")
time.sleep({seconds!r})
note("end")
"""


def script(where: str, name: str, seconds: float) -> str:
    """A script that notes in the directory ``where`` (as the script sees it) its start, sleeps, notes its end."""
    return _SCRIPT.format(where=where, name=name, seconds=seconds)


def noted(seen_at: str) -> List[Tuple[float, float, str]]:
    """(start, end, name) of every script that noted its start in ``seen_at``, by start; end inf if none yet."""
    found = []
    for entry in os.listdir(seen_at):
        if entry.endswith(".start"):
            name = entry[:-len(".start")]
            with open(os.path.join(seen_at, entry)) as start:
                began = float(start.read())
            end_path = os.path.join(seen_at, name + ".end")
            ended = float("inf")
            if os.path.exists(end_path):
                with open(end_path) as end:
                    ended = float(end.read())
            found.append((began, ended, name))
    return sorted(found)


def assert_apart(seen_at: str) -> List[str]:
    """Fail if two noted intervals overlap; the names in the order they ran."""
    runs = noted(seen_at)
    for (_, ended, name), (began, _, later) in zip(runs, runs[1:]):
        assert began >= ended, "%s started %.3f s before %s ended: they ran beside each other" % (
            later, ended - began, name)
    return [name for _, _, name in runs]


def wait_for(path: str, seconds: float = 30) -> None:
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        assert time.monotonic() < deadline, "%s did not appear within %g s" % (path, seconds)
        time.sleep(0.01)


#: Records that no holder wrote: each must give "held by an unknown holder", never an internal error.
JUNK = {
    "since NaN": b'{"machine": "m", "pid": 5, "user": "u", "since": NaN, "token": "t"}',
    "since 1e300": b'{"machine": "m", "pid": 5, "user": "u", "since": 1e300, "token": "t"}',
    "since a huge integer": b'{"machine": "m", "pid": 5, "user": "u", "since": 1%s, "token": "t"}' % (b"0" * 400),
    "huge pid": b'{"machine": "m", "pid": 123456789012345678901234567890, "user": "u", "since": 1, "token": "t"}',
    "pid true": b'{"machine": "m", "pid": true, "user": "u", "since": 1, "token": "t"}',
    "deep": b"[" * 2000 + b"]" * 2000,
    "deep past the cap": b"[" * 60000 + b"]" * 60000,
    "long machine name": b'{"machine": "' + b"m" * 60000 + b'", "pid": 5, "user": "u", "since": 1, "token": "t"}',
    "not UTF-8": b"\xff\xfe{}",
    "a list": b"[1, 2, 3]",
}
