"""pelm's entry point: the command line parsed, logging set up, the runs made, their exit status."""

import logging
import os
import signal
import sys
import warnings
from typing import List, Optional

from varnik import _startup
from varnik.cli.fleet import _run
from varnik.cli.options import CliError, _build_parsers
from varnik.cli.output import _OutputFailed, _Terminal
from varnik.cli.stopper import _Signalled, _Stopper
from varnik.exit_status import ExitStatus, for_signal
from varnik.printable import printable


class _LogFormatter(logging.Formatter):
    """``pelm: warning: message``, with the logger's name when verbose."""

    def __init__(self, verbose: bool) -> None:
        super().__init__()
        self.verbose = verbose

    def format(self, record: logging.LogRecord) -> str:
        where = "%s: " % record.name if self.verbose else ""
        # A record may quote a target (a lock's holder, its server's words).
        text = "pelm: %s%s: %s" % (where, record.levelname.lower(), printable(record.getMessage()))
        if self.verbose and record.exc_info:
            text += "\n" + self.formatException(record.exc_info)
        return text


def _set_up_logging(verbose: bool) -> None:
    """Show log records on standard error, one line each.

    By default only the warnings of the framework itself appear (such as
    the SSH target's note that it accepted and recorded a new host key);
    the records of the libraries below it stay hidden, since Python would
    otherwise print their warnings and errors (an SSH library logs a failed
    handshake with its traceback) beside our one error line.  With
    --verbose every record of level INFO and above appears, with the name
    of its logger.
    """
    root = logging.getLogger()
    if root.handlers or sys.stderr is None:  # main() called by a program that set up logging itself
        return
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(_LogFormatter(verbose))
    if verbose:
        root.setLevel(logging.INFO)
    else:
        handler.addFilter(logging.Filter("varnik"))
    root.addHandler(handler)


def _quiet(fd: int) -> None:
    """Point our output ``fd`` at /dev/null, so that the interpreter's last flush cannot fail again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, fd)
        os.close(devnull)
    except OSError:
        pass


def main(argv: Optional[List[str]] = None) -> int:
    """Run the ``pelm`` command with ``argv`` (default: the process's) and return its exit status.

    While the runs go on, SIGINT, SIGTERM and SIGHUP stop them (see the
    module documentation); runs that do not stop within
    :data:`STOP_GRACE` seconds are given up, and the process exits at once
    with the signal's status.
    """
    if not sys.warnoptions:
        # The crypto library under the SSH target warns at import that an old
        # interpreter's support is ending: a note for developers, which would
        # otherwise stand before every error line of the command.
        warnings.filterwarnings("ignore", message=r"Python \d+\.\d+ is no longer supported")
    parser, run_parser = _build_parsers()
    args = parser.parse_args(argv)
    if args.command is None:
        if sys.stderr is not None:
            parser.print_usage(sys.stderr)
            sys.stderr.write("pelm: error: a command is needed: pelm run SCRIPT (pelm --help tells more)\n")
        return ExitStatus.BAD_COMMAND_LINE
    if args.command == "close":
        from varnik.cli.close import close_command

        return close_command(args)
    _set_up_logging(args.verbose)
    terminal = _Terminal()
    stopper = _Stopper()
    stopper.install()
    status: int = ExitStatus.EX_SOFTWARE
    try:
        status = _run(args, run_parser, stopper, terminal)
    except CliError as exc:
        terminal.error(exc.message)
        status = exc.status
    except _Signalled as exc:
        terminal.error(_Stopper.describe(exc.signum))
        status = for_signal(exc.signum)
    except KeyboardInterrupt:
        terminal.error(_Stopper.describe(signal.SIGINT))
        status = ExitStatus.INTERRUPTED
    except _OutputFailed as exc:
        status = exc.status
        if status != ExitStatus.BROKEN_PIPE:
            terminal.error("cannot write to standard output: %s" % exc)
    finally:
        stopper.uninstall()
        _startup.resume()
        ahead = sys.modules.get("varnik.targets.ahead")
        if ahead is not None:  # what it resolved serves this command only
            ahead.forget()
    if terminal.failure is not None:
        _quiet(1)
    if terminal.lost_stderr:  # a hung-up terminal: else the exit's flush fails, and the status becomes 120
        _quiet(2)
    if stopper.gave_up:
        # Runs that did not stop in time still hold worker threads, which the
        # interpreter would wait for at exit.
        for stream in (sys.stdout, sys.stderr):
            try:
                if stream is not None:
                    stream.flush()
            except (OSError, ValueError):
                pass
        os._exit(status)
    return status
