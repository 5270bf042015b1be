"""``pelm run --get``: the files that come back from each target after its run, and what they make of its status.

Every ``--get REMOTE[:LOCAL]`` is tried after the run, whatever the
script's status (a failing run's logs matter most): REMOTE is copied into
LOCAL (default: the current directory) with one target, into
``LOCAL/<target name>/`` with several, the name made safe as a directory
name.  A line per copied item goes to the log (shown with ``-v``), and the
items are the "got" member of the target's JSON record.  A get that fails
is said on standard error and does not stop the others; when the script
itself succeeded, it sets the target's status: 66 (EX_NOINPUT) when what
failed was only missing on the target, else 74 (EX_IOERR).  A script that
failed keeps its own status.
"""

import logging
import os
import re
from typing import Any, Dict, List, Optional, Sequence, Tuple

from varnik.exit_status import ExitStatus
from varnik.targets.errors import RunStoppedError, TargetError, error_text

log = logging.getLogger("varnik.cli.get")

#: The characters that a directory named after a target keeps; any other becomes "_".
_UNSAFE = re.compile(r"[^A-Za-z0-9._@+-]")


def directory_name(name: str) -> str:
    """``name`` of a target as one safe directory name: no "/", no control character, never "." or ".."."""
    safe = _UNSAFE.sub("_", name)
    return safe if safe.strip(".") else safe.replace(".", "_") or "_"


def destinations(gets: Sequence[Tuple[str, Optional[str]]], names: Sequence[str],
                 plain: Optional[bool] = None) -> List[List[Tuple[str, str]]]:
    """For each target, its (REMOTE, local path) pairs; with several targets, a directory of its own under each LOCAL.

    ``plain`` is the output's shape (see :func:`varnik.cli.output.make_display`): a targets file or an
    inventory of one target gives it a directory of its own too, as with several (None: by the count).

    Two names that come to one directory name are told apart by a suffix
    (``~2``), so that no two targets write one directory.
    """
    if not gets:
        return [[] for _ in names]
    if (len(names) == 1) if plain is None else plain:
        return [[(remote, local or os.curdir) for remote, local in gets]]
    taken: Dict[str, int] = {}
    folders = []
    for name in names:
        folder = directory_name(name)
        count = taken.get(folder.lower(), 0) + 1
        taken[folder.lower()] = count
        folders.append(folder if count == 1 else "%s~%d" % (folder, count))
    return [[(remote, os.path.join(local or os.curdir, folder)) for remote, local in gets] for folder in folders]


def fetch_all(host: Any, name: str, places: Sequence[Tuple[str, str]], several: bool) -> Tuple[List[Dict[str, Any]],
                                                                                              Optional[int]]:
    """Copy each of ``places`` from ``host``; the items as JSON records, and the status that failures call for.

    The status is None when every get went well.  The target's lock is
    held once for them all (a lock that cannot be had fails each get).
    A target that is stopped meanwhile ends them all: RunStoppedError.
    """
    records: List[Dict[str, Any]] = []
    missing = other = 0
    try:
        with host.lock():
            for remote, local in places:
                counts = _fetch_one(host, name, remote, local, several, records)
                missing, other = missing + counts[0], other + counts[1]
    except RunStoppedError:
        raise
    except TargetError as exc:  # the lock, or letting it go
        done = {record["remote"] for record in records}
        for remote, local in places:
            if remote not in done:
                records.append({"remote": remote, "local": local, "kind": "failed", "size": 0, "error": exc.message})
                other += 1
        log.warning("%s: --get: %s", name, exc.message)
    if not missing and not other:
        return records, None
    return records, ExitStatus.EX_IOERR if other else ExitStatus.EX_NOINPUT


def _fetch_one(host: Any, name: str, remote: str, local: str, several: bool,
               records: List[Dict[str, Any]]) -> Tuple[int, int]:
    """Copy ``remote`` to ``local``, adding its items to ``records``; (missing, other failures) it counted."""
    try:
        if several:
            os.makedirs(local, exist_ok=True)  # LOCAL/<name>/ is the target's own: REMOTE goes inside
        items = host.get_file(remote, local)
    except RunStoppedError:
        raise
    except (TargetError, OSError) as exc:
        missing = isinstance(exc, TargetError) and exc.exit_status == ExitStatus.EX_NOINPUT
        why = exc.message if isinstance(exc, TargetError) else error_text(exc)
        records.append({"remote": remote, "local": local, "kind": "missing" if missing else "failed", "size": 0,
                        "error": why})
        log.warning("%s: --get %s: %s", name, remote, why)
        return (1, 0) if missing else (0, 1)
    other = 0
    for item in items:
        records.append(item.as_record())
        if item.kind == "failed":
            other += 1
            log.warning("%s: --get %s: %s", name, item.path, item.reason)
        elif item.kind == "skipped":
            log.info("%s: --get: left out %s: %s", name, item.path, item.reason)
        elif item.kind == "file":
            log.info("%s: got %s as %s (%d bytes)", name, item.path, item.local_path, item.size)
        else:
            log.info("%s: got %s/ as %s", name, item.path, item.local_path)
    return 0, other


def failure_text(records: Sequence[Dict[str, Any]]) -> str:
    """What the target's error line says when its gets failed after a successful script."""
    failed = [record for record in records if record["kind"] in ("missing", "failed")]
    first = failed[0]
    more = " (and %d more)" % (len(failed) - 1) if len(failed) > 1 else ""
    return "the script succeeded, but --get failed: %s%s" % (first["error"], more)
