"""The exit statuses of the ``pelm`` command, in one place.

Where a BSD ``sysexits.h`` number fits, it is used under its own name
(``EX_USAGE`` is 64, a target text or option that cannot be used; argparse's
own status for a bad command line is 2, which is not a sysexits number).
Timeouts end with 124 as coreutils' ``timeout`` does, a missing program with
the shells' 127, and a signal N with 128 + N.  The script's own exit status
is passed through unchanged and is not one of these.
"""

import enum


class ExitStatus(enum.IntEnum):
    """A status with which ``pelm`` ends for a reason of its own."""

    #: argparse refused the command line.
    BAD_COMMAND_LINE = 2
    #: A target text or a target option that cannot be used as given.
    EX_USAGE = 64
    #: The script is not UTF-8 text.
    EX_DATAERR = 65
    #: The script, or a file that an option names, cannot be read.
    EX_NOINPUT = 66
    #: The target's host name does not resolve, or no route leads there.
    EX_NOHOST = 68
    #: The target refused the connection.
    EX_UNAVAILABLE = 69
    #: Internal error (for instance the compiled module is missing).
    EX_SOFTWARE = 70
    #: A target path leads outside the local target's root.
    EX_CANTCREAT = 73
    #: Input/output error on the target, or on our own standard output.
    EX_IOERR = 74
    #: Another run holds the target's lock.
    EX_TEMPFAIL = 75
    #: The target's host key has changed, or is revoked.
    EX_PROTOCOL = 76
    #: The target refused the credentials.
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



def for_signal(signum: int) -> int:
    """The status of a process that signal ``signum`` ended: 128 + N."""
    return 128 + int(signum)
