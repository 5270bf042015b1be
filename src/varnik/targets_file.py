"""Targets files: lists of target texts, one a line, for a whole lab.

A targets file names one target a line, in the words that ``pelm run
--target`` and :func:`varnik.targets.open_target` take::

    # the boards on the bench
    board1
    board2                  # the one with the camera
    ssh://pi@10.0.0.17:2222
    local:/srv/pelm/bench   # this machine, below that root

Blank lines are skipped, and so is a comment: a ``#`` at the start of a
line, or after a space or a tab, to the end of the line.  Spaces and tabs
around a target text are not part of it.  A byte order mark before the
first line is not part of it either.

A file is used whole or not at all: a line that holds a control character
(a NUL, a form feed...) or a target text that :func:`varnik.targets.open_target`
would refuse refuses the file, with the number of each such line, before
any target of it runs.
"""

import re
import sys
from typing import Dict, Iterable, List, Optional, Tuple

__all__ = ["MAX_FILE_BYTES", "TargetsFileError", "parse_targets", "read_targets", "read_targets_file",
           "source_name"]

#: The largest targets file or inventory that pelm reads: a lab's is a few kB.  Past
#: it, a file is not one (a log, a disk image, /dev/zero) and is refused unread.
MAX_FILE_BYTES = 16 * 1024 * 1024

# A comment starts at a "#" that opens the line or follows a blank.
_COMMENT = re.compile(r"(?:^|[ \t])#.*$")
#: Refused lines that the message of a refused file names, at most.
_SHOWN_LINES = 5


class TargetsFileError(ValueError):
    """A targets file that cannot be read, that has a line it cannot use, or that names a target twice.

    ``exit_status`` is that of ``pelm run`` when the error stops it: 66
    (EX_NOINPUT) for a file that cannot be read, 65 (EX_DATAERR) for one
    that is not UTF-8 text or has a line with a control character, 64
    (EX_USAGE) for a target text that cannot be used; None for a target
    named twice, a fault of the command line.
    """

    def __init__(self, message: str, exit_status: Optional[int] = None) -> None:
        super().__init__(message)
        self.exit_status = exit_status


def parse_targets(lines: Iterable[str], source: str = "targets file") -> List[Tuple[int, str]]:
    """The target texts of ``lines``, each with its line number (from 1).

    ``source`` names the file in messages.  A target named twice is refused
    with :class:`TargetsFileError`, naming both lines: two runs on one
    target would write the same script file.
    """
    found: List[Tuple[int, str]] = []
    first_line: Dict[str, int] = {}
    refused: List[Tuple[int, str, int]] = []
    for number, line in enumerate(lines, 1):
        if number == 1 and line.startswith("\ufeff"):
            line = line[1:]
        text = _COMMENT.sub("", line.rstrip("\r\n")).strip(" \t")
        if not text:
            continue
        why = _unusable(text)
        if why is not None:
            refused.append((number, why[0], why[1]))
            continue
        if text in first_line:
            raise TargetsFileError("%s:%d: target %r is already named on line %d"
                                   % (source, number, text, first_line[text]))
        first_line[text] = number
        found.append((number, text))
    if refused:
        shown = ["%s:%d: %s" % (source, number, why) for number, why, _ in refused[:_SHOWN_LINES]]
        if len(refused) > _SHOWN_LINES:
            shown.append("and %d more lines" % (len(refused) - _SHOWN_LINES))
        raise TargetsFileError("%s refused, no target of it runs: %s" % (source, "; ".join(shown)),
                               max(status for _, _, status in refused))
    return found


def _unusable(text: str) -> Optional[Tuple[str, int]]:
    """Why the target text ``text`` of a line cannot be used, with pelm's exit status for it; None if it can."""
    from varnik.exit_status import ExitStatus
    from varnik.targets import TargetError, check_target_text

    odd = odd_character(text)
    if odd is not None:
        return "the line holds %s" % odd, ExitStatus.EX_DATAERR
    try:
        check_target_text(text)
    except TargetError as exc:
        return exc.message, exc.exit_status
    except ValueError as exc:
        return str(exc), ExitStatus.EX_USAGE
    return None


def odd_character(text: str) -> Optional[str]:
    """The first character of ``text`` that a line of a lab's file cannot hold, said as what it is; None if none.

    A tab is a blank; a control character, a space other than the plain one
    and a character that does not show (often brought by a paste) are not.
    """
    for character in text:
        if not character.isprintable() and character != "\t":
            import unicodedata

            category = unicodedata.category(character)
            if category == "Cc":
                return "the control character U+%04X" % ord(character)
            name = unicodedata.name(character, "unnamed")
            return "U+%04X (%s), %s" % (ord(character), name, "a space that is not a plain one"
                                        if category == "Zs" else "a character that does not show")
    return None


def source_name(path: str) -> str:
    """How messages name the targets file ``path``."""
    return "standard input" if path == "-" else path


def size_text(size: int) -> str:
    """``size`` bytes, in MiB where they are whole ones."""
    return "%d MiB" % (size >> 20) if size and size % (1 << 20) == 0 else "%d bytes" % size


def other_unicode(data: bytes) -> Optional[str]:
    """The Unicode encoding other than UTF-8 that ``data`` opens with the byte order mark of, or None."""
    for mark, name in ((b"\xff\xfe\x00\x00", "UTF-32"), (b"\x00\x00\xfe\xff", "UTF-32"),
                       (b"\xff\xfe", "UTF-16"), (b"\xfe\xff", "UTF-16")):
        if data.startswith(mark):
            return name
    return None


def read_targets(path: str) -> List[Tuple[int, str]]:
    """The target texts of the file at ``path`` (``-``: standard input), each with its line number.

    The file is read as UTF-8.  A file that cannot be read or decoded, or
    that names a target twice, raises :class:`TargetsFileError` with one line
    that says why.  A file with no target at all gives an empty list.
    """
    from varnik.exit_status import ExitStatus  # here: loading the plugin loads no more than it needs

    where = source_name(path)
    try:
        if path == "-":
            if sys.stdin is None:
                raise TargetsFileError("cannot read the targets from standard input: it is closed",
                                       ExitStatus.EX_NOINPUT)
            stdin = getattr(sys.stdin, "buffer", None)
            data = stdin.read(MAX_FILE_BYTES + 1) if stdin is not None \
                else sys.stdin.read(MAX_FILE_BYTES + 1).encode("utf-8", "surrogateescape")
        else:
            with open(path, "rb") as f:
                data = f.read(MAX_FILE_BYTES + 1)
    except OSError as exc:
        raise TargetsFileError("cannot read targets file %s: %s" % (where, exc.strerror or exc),
                               ExitStatus.EX_NOINPUT) from None
    if len(data) > MAX_FILE_BYTES:
        raise TargetsFileError("targets file %s is larger than %s: not a targets file pelm reads"
                               % (where, size_text(MAX_FILE_BYTES)), ExitStatus.EX_DATAERR)
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        if other_unicode(data):
            raise TargetsFileError("targets file %s is %s text, not UTF-8: save it as UTF-8"
                                   % (where, other_unicode(data)), ExitStatus.EX_DATAERR) from None
        raise TargetsFileError("targets file %s is not UTF-8 text (byte 0x%02x at offset %d)"
                               % (where, data[exc.start], exc.start), ExitStatus.EX_DATAERR) from None
    return parse_targets(text.split("\n"), where)


def read_targets_file(path: str) -> List[str]:
    """The target texts of the file at ``path`` (``-``: standard input), in order (see :func:`read_targets`)."""
    return [target for _, target in read_targets(path)]
