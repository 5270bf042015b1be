"""The exit statuses of the ``pelm`` command, in one place.

Where a BSD ``sysexits.h`` number fits, it is used under its own name
(``EX_USAGE`` is 64, a target text or option that cannot be used; argparse's
own status for a bad command line is 2, which is not a sysexits number).
Timeouts end with 124 as coreutils' ``timeout`` does, a missing program with
the shells' 127, and a signal N with 128 + N.  The script's own exit status
is passed through unchanged and is not one of these.

:data:`TABLE` says in one line what each status means, and in a few words
what the summary of a run on several targets calls it; the ``--help``
epilog (:func:`help_text`) and the README's table (:func:`markdown_table`)
are both made from it.
"""

import enum
from typing import Dict, List, Tuple


class ExitStatus(enum.IntEnum):
    """A status with which ``pelm`` ends for a reason of its own."""

    #: argparse refused the command line.
    BAD_COMMAND_LINE = 2
    #: A target text or a target option that cannot be used as given.
    EX_USAGE = 64
    #: The script, a targets file or an inventory is not UTF-8 text, or holds what cannot be read in it.
    EX_DATAERR = 65
    #: The script, or a file that an option names (a targets file too), cannot be read.
    EX_NOINPUT = 66
    #: The target's host name does not resolve, no route leads there, or a jump host fails to reach it.
    EX_NOHOST = 68
    #: The target refused the connection.
    EX_UNAVAILABLE = 69
    #: Internal error (for instance the compiled module is missing).
    EX_SOFTWARE = 70
    #: A target path leads outside the local target's root; a directory of the run cannot be written (--check).
    EX_CANTCREAT = 73
    #: Input/output error on the target (also a board that stopped answering), or on our own standard output.
    EX_IOERR = 74
    #: Another run holds the target's lock.
    EX_TEMPFAIL = 75
    #: The target's host key has changed, or is revoked.
    EX_PROTOCOL = 76
    #: The target refused the credentials, or its sudo refused the run.
    EX_NOPERM = 77
    #: The target's host key is unknown.
    EX_CONFIG = 78
    #: A timeout, as coreutils' ``timeout`` reports one.
    TIMEOUT = 124
    #: No "python" on the target, as a shell reports a missing program.
    NOT_FOUND = 127
    #: pelm received SIGHUP.
    HANGUP = 128 + 1
    #: pelm was interrupted (SIGINT).
    INTERRUPTED = 128 + 2
    #: The reader of our standard output went away (SIGPIPE).
    BROKEN_PIPE = 128 + 13
    #: pelm received SIGTERM.
    TERMINATED = 128 + 15


#: Each status of pelm's own, the few words that the summary of a run on
#: several targets gives it, and what it means, in the order they are listed.
TABLE: Tuple[Tuple[ExitStatus, str, str], ...] = (
    (ExitStatus.BAD_COMMAND_LINE, "bad command line", "bad command line"),
    (ExitStatus.EX_USAGE, "unusable target", "a target text or target option that cannot be used"),
    (ExitStatus.EX_DATAERR, "not UTF-8",
     "the script, a targets file or an inventory is not UTF-8 text, or a line or value of the file cannot be read"),
    (ExitStatus.EX_NOINPUT, "cannot read input",
     "the script cannot be read, or a file that an option names (--put, --identity, --targets-file, "
     "--inventory, --password-file, --sudo-password-file); after a script that succeeded, a --get whose "
     "file the target does not have"),
    (ExitStatus.EX_NOHOST, "host unreachable",
     "the target's host is unreachable, or a jump host on the way refused or failed"),
    (ExitStatus.EX_UNAVAILABLE, "connection refused", "the target refused the connection"),
    (ExitStatus.EX_SOFTWARE, "internal error", "internal error (e.g. the compiled pelm module is missing)"),
    (ExitStatus.EX_CANTCREAT, "path outside root",
     "a target path leads outside the local target's root; with --check, a directory of the run that "
     "cannot be written or has too little room"),
    (ExitStatus.EX_IOERR, "input/output error",
     "input/output error on the target (or it stopped answering), or on pelm's standard output; after a "
     "script that succeeded, a --get that failed otherwise"),
    (ExitStatus.EX_TEMPFAIL, "target busy", "the target is busy: another run holds its lock (see --lock-timeout)"),
    (ExitStatus.EX_PROTOCOL, "host key changed", "the target's host key has changed, or is revoked"),
    (ExitStatus.EX_NOPERM, "credentials refused",
     "the target refused the credentials, or sudo refused the run (--sudo: a password needed or wrong, "
     "a user not allowed)"),
    (ExitStatus.EX_CONFIG, "unknown host key", "the target's host key is unknown (see --accept-new-host-key)"),
    (ExitStatus.TIMEOUT, "timeout",
     "timeout: of the script (--timeout), or of connecting and logging in (--connect-timeout)"),
    (ExitStatus.NOT_FOUND, "no python", 'no "python" on the target (with --sudo: no sudo)'),
    (ExitStatus.HANGUP, "hung up", "pelm received SIGHUP; the scripts were stopped"),
    (ExitStatus.INTERRUPTED, "interrupted", "pelm was interrupted (SIGINT); the scripts were stopped"),
    (ExitStatus.BROKEN_PIPE, "broken pipe", "the reader of pelm's standard output went away (SIGPIPE)"),
    (ExitStatus.TERMINATED, "terminated", "pelm received SIGTERM; the scripts were stopped"),
)

#: Each status of pelm's own and what it means (from :data:`TABLE`).
MEANINGS: Tuple[Tuple[ExitStatus, str], ...] = tuple((status, meaning) for status, _, meaning in TABLE)

#: The summary's words for each status of pelm's own (from :data:`TABLE`).
WORDS: Dict[int, str] = {int(status): words for status, words, _ in TABLE}


def summary_words(status: int, pelms_own: bool) -> str:
    """What the summary of a run on several targets says of a target that ended with ``status``.

    ``pelms_own`` tells a status of pelm's own (an error that ended the run)
    from the exit status of the script, which is passed through as it is.
    """
    if not pelms_own:
        return "script failed"
    return WORDS.get(status, "error")


def for_signal(signum: int) -> int:
    """The status of a process that signal ``signum`` ended: 128 + N."""
    return 128 + int(signum)


def help_text() -> str:
    """The exit statuses as the ``--help`` epilog lists them."""
    lines: List[str] = [
        "exit status:",
        "  the script's exit status (128+N when signal N killed it), or one of",
        '  pelm\'s own, each with a "pelm: error:" line on standard error (141 without):',
    ]
    lines += ["    %-4d %s" % (status, meaning) for status, meaning in MEANINGS]
    lines.append("  with several targets: the highest status of them all; after a signal, its own.")
    return "\n".join(lines) + "\n"


def markdown_table() -> str:
    """The exit statuses as the README's table lists them."""
    rows = ["| status | meaning |", "|---|---|"]
    rows += ["| %d | %s |" % (status, meaning) for status, meaning in MEANINGS]
    return "\n".join(rows) + "\n"
