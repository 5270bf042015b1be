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
from varnik.targets.errors import TargetError, error_text

log = logging.getLogger("varnik.cli.get")

#: The characters that a directory named after a target keeps; any other becomes "_".
_UNSAFE = re.compile(r"[^A-Za-z0-9._@+-]")


def directory_name(name: str) -> str:
    """``name`` of a target as one safe directory name: no "/", no control character, never "." or ".."."""
    safe = _UNSAFE.sub("_", name)
    return safe if safe.strip(".") else safe.replace(".", "_") or "_"


def destinations(gets: Sequence[Tuple[str, Optional[str]]], names: Sequence[str]) -> List[List[Tuple[str, str]]]:
    """For each target, its (REMOTE, local path) pairs; with several targets, a directory of its own under each LOCAL.

    Two names that come to one directory name are told apart by a suffix
    (``~2``), so that no two targets write one directory.
    """
    if not gets:
        return [[] for _ in names]
    if len(names) == 1:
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

    The status is None when every get went well.
    """
    records: List[Dict[str, Any]] = []
    missing = other = 0
    for remote, local in places:
        try:
            if several:
                os.makedirs(local, exist_ok=True)  # LOCAL/<name>/ is the target's own: REMOTE goes inside
            items = host.get_file(remote, local)
        except TargetError as exc:
            if exc.exit_status == ExitStatus.EX_NOINPUT:
                missing += 1
            else:
                other += 1
            records.append({"remote": remote, "local": local, "kind": "missing"
                            if exc.exit_status == ExitStatus.EX_NOINPUT else "failed", "size": 0,
                            "error": exc.message})
            log.warning("%s: --get %s: %s", name, remote, exc.message)
            continue
        except OSError as exc:
            other += 1
            records.append({"remote": remote, "local": local, "kind": "failed", "size": 0, "error": error_text(exc)})
            log.warning("%s: --get %s: %s", name, remote, error_text(exc))
            continue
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
    if not missing and not other:
        return records, None
    return records, ExitStatus.EX_IOERR if other else ExitStatus.EX_NOINPUT


def failure_text(records: Sequence[Dict[str, Any]]) -> str:
    """What the target's error line says when its gets failed after a successful script."""
    failed = [record for record in records if record["kind"] in ("missing", "failed")]
    first = failed[0]
    more = " (and %d more)" % (len(failed) - 1) if len(failed) > 1 else ""
    return "the script succeeded, but --get failed: %s%s" % (first["error"], more)
