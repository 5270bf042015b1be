"""The ``pelm`` command: run a Python script on targets through the Pelm host.

::

    pelm run [--target TARGET]... [--root DIR] [--json] SCRIPT
    pelm --help | --version

The script (a file, or ``-`` for standard input) is handed to a Pelm host
as the lines of a "raspi_cmd" wrapper; the host writes it to the target as
``/opt/custom_raspi_cmd.py`` and runs it with "python".  The script's
standard output and standard error come back on ours, and ``pelm`` exits
with the script's exit status.  See :data:`EPILOG` for the statuses of
``pelm``'s own errors.
"""

import argparse
import collections.abc
import logging
import os
import sys
import warnings
from typing import Any, Dict, List, Mapping, Optional, Sequence

from varnik import __version__
from varnik.exception.command_exception import CommandFailedException
from varnik.exception.wrapper_exception import WrapperException
from varnik.exit_status import ExitStatus
from varnik.targets.errors import TargetError, error_text
from varnik.wrapper import ScriptWrapper


#: Targets run at the same time at most.
MAX_PARALLEL = 8

EPILOG = """\
exit status:
  the script's exit status (128+N when signal N killed it), or one of
  pelm's own, each with a "pelm: error:" line on standard error:
    2    bad command line
    64   a target text or target option that cannot be used
    65   the script is not UTF-8 text
    66   the script cannot be read (or a file a target option names)
    68   the target's host is unreachable
    69   the target refused the connection
    70   internal error (e.g. the compiled pelm module is missing)
    73   a target path leads outside the local target's root
    74   input/output error on the target
    76   the target's host key has changed
    77   the target refused the credentials
    78   the target's host key is unknown (see --accept-new-host-key)
    124  timeout
    127  no "python" on the target
  with several targets: the highest status of them all.
"""


class CliError(Exception):
    """An error that ends the command with one line and an exit status."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.message = message
        self.status = status


class Outcome:
    """What running the script on one target came to."""

    def __init__(self, name: str, status: int, info: Optional[Mapping[str, Any]] = None,
                 error: Optional[str] = None) -> None:
        self.name = name
        self.status = status
        self.info = info
        self.error = error


def _seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number of seconds: %r" % text) from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError("seconds must be positive and finite: %r" % text)
    return value


def build_parser() -> argparse.ArgumentParser:
    """The parser of pelm's command line."""
    parser = argparse.ArgumentParser(
        prog="pelm", description="Run Python scripts on Raspberry Pi targets through the Pelm host.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version="pelm " + __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    run = commands.add_parser(
        "run", help="run a script on one or more targets",
        description="Write SCRIPT to each target as /opt/custom_raspi_cmd.py, run it with python, and "
                    "show its output; exit with its exit status.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("script", metavar="SCRIPT", help="the Python script to run, or - for standard input")
    run.add_argument("--target", "-t", action="append", metavar="TARGET",
                     help="where to run: local (the default), local:DIR, ssh://[USER@]HOST[:PORT] or an "
                          "alias of ~/.ssh/config; repeat to run on several targets in parallel")
    run.add_argument("--root", metavar="DIR",
                     help="root directory of the local target (default: $PELM_ROOT, else "
                          "$XDG_STATE_HOME/pelm/root or ~/.local/state/pelm/root)")
    run.add_argument("--verbose", "-v", action="store_true",
                     help="show what the targets log (connections, reconnects) on standard error")
    run.add_argument("--json", action="store_true",
                     help="print the run result (rc, stdout and stderr lines) as JSON")
    run.add_argument("--accept-new-host-key", action="store_true",
                     help="SSH: accept and record the key of a host not yet in known_hosts "
                          "(a changed key is always refused)")
    run.add_argument("--identity", "-i", metavar="FILE", help="SSH: private key file")
    run.add_argument("--password-env", metavar="VAR",
                     help="SSH: take the password from the environment variable VAR")
    run.add_argument("--connect-timeout", metavar="S", type=_seconds, help="SSH: seconds to connect")
    run.add_argument("--timeout", metavar="S", type=_seconds, help="seconds the script may run")
    return parser


def read_script(path: str) -> ScriptWrapper:
    """The wrapper of the script at ``path`` ("-": standard input)."""
    if path == "-":
        data = sys.stdin.buffer.read()
        name = "<stdin>"
    else:
        name = path
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as exc:
            raise CliError("cannot read script %s: %s" % (path, exc.strerror or exc), ExitStatus.EX_NOINPUT) from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise CliError("script %s is not UTF-8 text (byte 0x%02x at offset %d)"
                       % (name, data[exc.start], exc.start), ExitStatus.EX_DATAERR) from None
    return ScriptWrapper.from_text(text, name=name)


def _target_options(args: argparse.Namespace) -> Dict[str, Any]:
    """The target options that the command line sets (only those given)."""
    options: Dict[str, Any] = {}
    given = {"root": args.root, "timeout": args.timeout, "identity": args.identity,
             "password_env": args.password_env, "connect_timeout": args.connect_timeout}
    for key, value in given.items():
        if value is not None:
            options[key] = value
    if args.accept_new_host_key:
        options["accept_new_host_key"] = True
    return options


def run_on(host_class: type, target: str, options: Dict[str, Any], wrapper: ScriptWrapper) -> Outcome:
    """Run the script of ``wrapper`` on ``target`` with a host of ``host_class``."""
    try:
        host = host_class(target, **options)
    except ValueError as exc:  # a target text that names nothing
        return Outcome(target, ExitStatus.EX_USAGE, error=str(exc))
    except TargetError as exc:
        return Outcome(target, exc.exit_status, error=str(exc))
    except OSError as exc:
        return Outcome(target, ExitStatus.EX_IOERR, error=error_text(exc))
    try:
        with host:
            result = host.run_wrapper_method({"wrapper": wrapper, "method": "script", "params": {}})
    except TargetError as exc:
        return Outcome(target, exc.exit_status, error=str(exc))
    except (WrapperException, CommandFailedException) as exc:
        return Outcome(target, ExitStatus.EX_SOFTWARE, error=str(exc))
    except OSError as exc:
        return Outcome(target, ExitStatus.EX_IOERR, error=error_text(exc))
    if not (isinstance(result, list) and len(result) == 1 and isinstance(result[0], collections.abc.Mapping)):
        return Outcome(target, ExitStatus.EX_SOFTWARE, error="the host returned %r, not a one-element list of a run result"
                       % (result,))
    info = result[0]
    rc = info.get("rc")
    if not isinstance(rc, int):
        return Outcome(target, ExitStatus.EX_SOFTWARE, info=info, error="the run result has no exit status (rc %r)" % (rc,))
    return Outcome(target, rc, info=info)


def _exit_status(status: int) -> int:
    """``status`` as a process exit status: 0 to 255, and never 0 for a failure."""
    return status if 0 <= status <= 255 else (status % 256 or 1)


def _lines(value: Any) -> List[str]:
    if value is None:
        return []
    if isinstance(value, str):
        return value.splitlines()
    return [str(line) for line in value]


def _write(stream: Any, lines: Sequence[str]) -> None:
    """Write ``lines``, each ended, to ``stream``, replacing what its encoding cannot hold."""
    if not lines:
        return
    text = "".join(line + "\n" for line in lines)
    buffer = getattr(stream, "buffer", None)
    if buffer is None:
        stream.write(text)
        stream.flush()
        return
    stream.flush()
    buffer.write(text.encode(getattr(stream, "encoding", None) or "utf-8", "replace"))
    buffer.flush()


def _error(message: str) -> None:
    _write(sys.stderr, ["pelm: error: " + message])


def _show(outcome: Outcome, index: int, single: bool) -> None:
    """Print one target's outcome: alone as it is, or under a header with its name."""
    info = outcome.info if outcome.info is not None else {}
    stdout, stderr = _lines(info.get("stdout")), _lines(info.get("stderr"))
    if not single:
        header = ([""] if index else []) + ["==> %s <==" % outcome.name]
        _write(sys.stdout, header)
        if stderr or outcome.error is not None or outcome.status:
            _write(sys.stderr, header)
    _write(sys.stdout, stdout)
    _write(sys.stderr, stderr)
    if outcome.error is not None:
        _error(outcome.error if single else "%s: %s" % (outcome.name, outcome.error))
    elif outcome.status and not single:
        _write(sys.stderr, ["pelm: %s: exit status %d" % (outcome.name, outcome.status)])


def _show_json(outcomes: List[Outcome]) -> None:
    """Print the run result as JSON: of the one target, or by target name; errors on stderr."""
    if len(outcomes) == 1:
        document: Any = outcomes[0].info
    else:
        document = {o.name: o.info if o.info is not None else {"error": o.error, "exit_status": o.status}
                    for o in outcomes}
    if document is not None:
        import json  # only here: a one-shot run imports no more than it needs

        _write(sys.stdout, [json.dumps(document, indent=2, ensure_ascii=False, default=str)])
    for outcome in outcomes:
        if outcome.error is not None:
            _error(outcome.error if len(outcomes) == 1 else "%s: %s" % (outcome.name, outcome.error))


def _load_host_class() -> type:
    try:
        from varnik.host.service.pelm import Pelm
    except ImportError as exc:
        raise CliError("the Pelm host is not available (%s); install the package with its compiled module"
                       % exc, ExitStatus.EX_SOFTWARE) from None
    host_class: type = Pelm
    return host_class


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser) -> int:
    targets: List[str] = args.target or ["local"]
    seen = set()
    for target in targets:
        if target in seen:
            parser.error("target %s given twice (both runs would write the same script file)" % target)
        seen.add(target)
    if args.password_env is not None and args.password_env not in os.environ:
        parser.error("--password-env: the environment variable %s is not set" % args.password_env)
    wrapper = read_script(args.script)
    host_class = _load_host_class()
    options = _target_options(args)
    if len(targets) == 1:
        outcome = run_on(host_class, targets[0], options, wrapper)
        if args.json:
            _show_json([outcome])
        else:
            _show(outcome, 0, single=True)
        return _exit_status(outcome.status)
    import concurrent.futures  # only for several targets: a one-shot run imports no more than it needs

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=min(MAX_PARALLEL, len(targets)))
    futures = [pool.submit(run_on, host_class, target, options, wrapper) for target in targets]
    try:
        outcomes = []
        # Each target's output as soon as it and those before it are done.
        for index, future in enumerate(futures):
            outcomes.append(future.result())
            if not args.json:
                _show(outcomes[-1], index, single=False)
    except KeyboardInterrupt:
        # The interrupt reaches this thread only: stop the local runs that
        # the workers wait for, and leave the others (SSH) behind.
        from varnik.targets.local import kill_running
        for future in futures:
            future.cancel()
        kill_running()
        _, pending = concurrent.futures.wait(futures, timeout=2)
        if pending:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(ExitStatus.INTERRUPTED)
        raise
    finally:
        pool.shutdown(wait=False)
    if args.json:
        _show_json(outcomes)
    return max(_exit_status(o.status) for o in outcomes)


class _LogFormatter(logging.Formatter):
    """``pelm: warning: message``, with the logger's name when verbose."""

    def __init__(self, verbose: bool) -> None:
        super().__init__()
        self.verbose = verbose

    def format(self, record: logging.LogRecord) -> str:
        where = "%s: " % record.name if self.verbose else ""
        text = "pelm: %s%s: %s" % (where, record.levelname.lower(), record.getMessage())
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
    if root.handlers:  # main() called by a program that set up logging itself
        return
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(_LogFormatter(verbose))
    if verbose:
        root.setLevel(logging.INFO)
    else:
        handler.addFilter(logging.Filter("varnik"))
    root.addHandler(handler)


def main(argv: Optional[List[str]] = None) -> int:
    """Run the ``pelm`` command with ``argv`` (default: the process's) and return its exit status."""
    if not sys.warnoptions:
        # The crypto library under the SSH target warns at import that an old
        # interpreter's support is ending: a note for developers, which would
        # otherwise stand before every error line of the command.
        warnings.filterwarnings("ignore", message=r"Python \d+\.\d+ is no longer supported")
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return ExitStatus.BAD_COMMAND_LINE
    _set_up_logging(args.verbose)
    try:
        return _run(args, parser)
    except CliError as exc:
        _error(exc.message)
        return exc.status
    except KeyboardInterrupt:
        return ExitStatus.INTERRUPTED
    except BrokenPipeError:
        # The reader went away: say nothing more, and keep the interpreter
        # from complaining when it flushes standard output at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return ExitStatus.BROKEN_PIPE
