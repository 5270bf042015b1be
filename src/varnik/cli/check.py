"""``pelm run --check``: each target made ready for a run as the run would be, and nothing run.

Each target is resolved, connected to and logged in to, its lock taken
and released, and each directory that the run writes (that of the script,
those of the ``--put`` files) is checked to be writable with room for
what goes there (:meth:`varnik.targets.base.Target.check_room`).  A line
per target says how it went (with ``--json``, a JSON line each); the
status is 0 only when every target is fine, else the highest of theirs,
as for a run.
"""

import argparse
import os
import posixpath
import sys
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

from varnik.cli.output import Outcome, _Chunks, _Display, _dump_json, _is_terminal, _Items
from varnik.exit_status import summary_words
from varnik.printable import printable
from varnik.targets.base import LineCallback
from varnik.targets.file_checks import size_text
from varnik.wrapper import ScriptWrapper

if TYPE_CHECKING:
    from varnik.host.linux.linux import Linux, RunSettings

#: Where the Pelm host writes the script on a target.
SCRIPT_PATH = "/opt/custom_raspi_cmd.py"


def room_needed(wrapper: ScriptWrapper, settings: "RunSettings") -> List[Tuple[str, int]]:
    """Each directory that the run writes on a target, with the bytes that go there, in the order first met."""
    needs: Dict[str, int] = {posixpath.dirname(SCRIPT_PATH): sum(len(line.encode("utf-8", "surrogateescape")) + 1
                                                                for line in wrapper.script())}
    for local, remote in settings.uploads:
        directory = posixpath.dirname(settings.upload_path(local, remote)) or "."
        try:
            size = os.stat(local).st_size
        except OSError:
            size = 0  # refused before any target with its own message
        needs[directory] = needs.get(directory, 0) + size
    return list(needs.items())


def check_host(host: "Linux", name: str, needs: Sequence[Tuple[str, int]]) -> Outcome:
    """Connect ``host``'s target, take and release its lock, check ``needs``; the outcome, the host closed."""
    with host:
        target = host.target
        connect = getattr(target, "connect", None)
        if callable(connect):
            connect()  # and log in: the errors of both are the target's
        with host.lock():
            pass
        rooms = [{"directory": directory, "needs": size, "free": target.check_room(directory, size)}
                 for directory, size in needs]
    return Outcome(name, 0, info={"directories": rooms})


def summary(outcome: Outcome) -> str:
    """What the line of a target says after its name."""
    if outcome.error is not None:
        return "%d %s: %s" % (outcome.status, summary_words(outcome.status, True), outcome.error)
    rooms = (outcome.info or {}).get("directories", [])
    told = ["%s writable%s" % (room["directory"], "" if room["free"] is None else " (%s free)"
                               % size_text(room["free"])) for room in rooms]
    return "ok: connected, lock taken and released, " + ", ".join(told)


class CheckLines(_Display):
    """A line per target as it is checked (with ``json``, a JSON line each: name, ok, exit_status, error, ...)."""

    def __init__(self, terminal: Any, names: Sequence[str], json: bool, plain: Optional[bool] = None) -> None:
        super().__init__(terminal, names, plain)
        self.json = json
        #: Whether the lines go to a terminal: the names' control characters are then escaped.
        self.escaped = _is_terminal(sys.stdout)

    def on_line(self, index: int) -> LineCallback:
        def nothing_runs(stream: str, line: str) -> None:
            """No command runs under --check: no line comes."""
        return nothing_runs

    def finished(self, index: int, outcome: Outcome) -> None:
        if not self.json:
            name = printable(outcome.name) if self.escaped else outcome.name
            self.terminal.write("stdout", "%s: %s\n" % (name, summary(outcome)))
            return
        items = [("name", outcome.name), ("ok", outcome.status == 0 and outcome.error is None),
                 ("exit_status", outcome.status), ("duration", round(outcome.duration, 3)),
                 ("error", outcome.error)]
        items += sorted((outcome.info or {}).items())
        out = _Chunks(self.terminal, "stdout")
        _dump_json(out.write, _Items(items), None)
        out.write("\n")
        out.flush()


def refuse_with_check(args: argparse.Namespace) -> Optional[str]:
    """Why the command line cannot be checked as given, or None."""
    if args.get:
        return "--check runs nothing, so --get has nothing to copy back"
    if args.group:
        return "--check shows a line per target; --group has no output to group"
    return None
