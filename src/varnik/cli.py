"""The ``pelm`` command: run a Python script on targets through the Pelm host.

::

    pelm run [--target TARGET]... [--targets-file FILE]... [options] SCRIPT [ARG]...
    pelm --help | --version

The script (a file, or ``-`` for standard input) is handed to a Pelm host
as the lines of a "raspi_cmd" wrapper; the host writes it to the target as
``/opt/custom_raspi_cmd.py`` and runs it with "python", the ARGs after it.
The script's standard output and standard error lines are shown on ours as
they come (with several targets, each behind its target's name; with
``--group``, in one block per target; with ``--json``, as one document at
the end, or with several targets one line of JSON per target as each ends),
and ``pelm`` exits with the script's exit status.  See
:mod:`varnik.exit_status` for the statuses of ``pelm``'s own errors.

With several targets, at most ``--parallel`` of them run at once; the host
of each is made when its turn comes and closed when its run ends, so what a
run on a hundred targets holds at a time is that of the runs in progress.
At the end one line on standard error sums up how many succeeded and how
each of the others failed.

Output is never kept in memory: the blocks of ``--group`` and the lines of
``--json`` wait in temporary files.  SIGINT, SIGTERM and SIGHUP stop every
run in progress (their targets' :meth:`~varnik.targets.base.Target.stop`)
and end the command with 128 + the signal's number, after what the scripts
printed so far.
"""

import argparse
import collections.abc
import errno
import functools
import importlib
import logging
import os
import re
import signal
import sys
import threading
import time
import warnings
from dataclasses import dataclass
from typing import IO, Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Set, Tuple, TypeVar

from varnik import __version__, _startup
from varnik.exception.command_exception import CommandFailedException
from varnik.exception.wrapper_exception import WrapperException
from varnik.exit_status import ExitStatus, for_signal, help_text, summary_words
from varnik.printable import printable
from varnik.targets import local_files, one_target_twice
from varnik.targets.base import DEFAULT_LOCK_TIMEOUT, LineCallback
from varnik.targets.errors import RunStoppedError, TargetError, error_text
from varnik.targets_file import TargetsFileError, read_targets, source_name
from varnik.wrapper import ScriptWrapper

#: Targets run at the same time at most, unless --parallel says otherwise.
MAX_PARALLEL = 8
#: The longest wait, in seconds, that every wait of the system can make
#: (``poll`` counts milliseconds in a C int): about 24.8 days.
MAX_SECONDS = (2 ** 31 - 1) // 1000
#: Seconds that runs are given to end once they were told to stop.
STOP_GRACE = 3.0

EPILOG = help_text()

#: The signals that stop the runs, and what pelm says of them.
_STOP_SIGNALS = (("SIGINT", "interrupted"), ("SIGTERM", "terminated"), ("SIGHUP", "hung up"))
_ENV_NAME = re.compile(r"[A-Za-z_][A-Za-z0-9_]*\Z")

_T = TypeVar("_T")


class CliError(Exception):
    """An error that ends the command with one line and an exit status."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.message = message
        self.status = status


@dataclass
class Outcome:
    """What running the script on one target came to.

    ``status`` is the script's exit status or pelm's own for the target;
    ``info`` the run result of the host (its "stdout" and "stderr" are
    empty: the lines went to the display as they came); ``error`` the
    message of an error that ended the run; ``stopped`` whether a signal to
    pelm stopped it, and ``duration`` the seconds it took.
    """

    name: str
    status: int
    info: Optional[Mapping[str, Any]] = None
    error: Optional[str] = None
    stopped: bool = False
    duration: float = 0.0


# -- the command line ------------------------------------------------------------

def _seconds(text: str, allow_zero: bool = False) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number of seconds: %r" % text) from None
    if not (value >= 0 if allow_zero else value > 0) or value == float("inf"):
        raise argparse.ArgumentTypeError("seconds must be %s and finite: %r"
                                         % ("0 or more" if allow_zero else "positive", text))
    if value > MAX_SECONDS:
        raise argparse.ArgumentTypeError("seconds must be at most %d (about 24 days): %r" % (MAX_SECONDS, text))
    return value


def _lock_seconds(text: str) -> float:
    return _seconds(text, allow_zero=True)


def _env_setting(text: str) -> Tuple[str, str]:
    name, equals, value = text.partition("=")
    if not equals:
        raise argparse.ArgumentTypeError("not NAME=VALUE: %r" % text)
    if not _ENV_NAME.match(name):
        raise argparse.ArgumentTypeError("%r is not a name of an environment variable (letters, digits and _, "
                                         "not starting with a digit)" % name)
    if "\0" in value:
        raise argparse.ArgumentTypeError("the value of %s contains a NUL character" % name)
    return name, value


def _upload(text: str) -> Tuple[str, Optional[str]]:
    local, colon, remote = text.partition(":")
    if not local:
        raise argparse.ArgumentTypeError("no local file in %r (LOCAL[:REMOTE])" % text)
    if colon and not remote:
        raise argparse.ArgumentTypeError("no target path after ':' in %r (LOCAL[:REMOTE])" % text)
    return local, remote if colon else None


def _parallel(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number of targets: %r" % text) from None
    if value < 0:
        raise argparse.ArgumentTypeError("cannot be negative (0: every target at once): %r" % text)
    return value


def _directory(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("an empty directory name")
    return text


def build_parser() -> argparse.ArgumentParser:
    """The parser of pelm's command line."""
    return _build_parsers()[0]


def _build_parsers() -> Tuple[argparse.ArgumentParser, argparse.ArgumentParser]:
    """The parser of pelm's command line, and that of ``pelm run``, whose usage its errors show."""
    parser = argparse.ArgumentParser(
        prog="pelm", description="Run Python scripts on Raspberry Pi targets through the Pelm host.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version="pelm " + __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    run = commands.add_parser(
        "run", help="run a script on one or more targets",
        description="Write SCRIPT to each target as /opt/custom_raspi_cmd.py, run it with python and the ARGs, "
                    "and show its output as it comes; exit with its exit status.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("script", metavar="SCRIPT", help="the Python script to run, or - for standard input")
    script_args = run.add_argument("script_args", metavar="ARG", nargs=argparse.REMAINDER,
                                   help="arguments for the script (its sys.argv[1:]); everything after "
                                        "SCRIPT is one")
    # argparse counts a positional that takes the rest as required, and would name it
    # when SCRIPT is missing; there may be no ARG at all.
    script_args.required = False
    run.add_argument("--target", "-t", action="append", metavar="TARGET",
                     help="where to run: local (the default), local:DIR, ssh://[USER@]HOST[:PORT] or an "
                          "alias of ~/.ssh/config; repeat to run on several targets in parallel")
    run.add_argument("--targets-file", metavar="FILE", action="append", default=[],
                     help="add the targets of FILE, one a line ('#' starts a comment, blank lines are "
                          "skipped; - for standard input); repeatable")
    run.add_argument("--parallel", metavar="N", type=_parallel, default=MAX_PARALLEL,
                     help="run on at most N targets at once (default: %d; 0: on all at once)" % MAX_PARALLEL)
    run.add_argument("--root", metavar="DIR", type=_directory,
                     help="root directory of the local target (default: $PELM_ROOT, else "
                          "$XDG_STATE_HOME/pelm/root or ~/.local/state/pelm/root)")
    run.add_argument("--env", metavar="NAME=VALUE", action="append", type=_env_setting, default=[],
                     help="set an environment variable for the script (repeatable)")
    run.add_argument("--cwd", metavar="DIR", type=_directory,
                     help="the script's working directory on the target (default: the local target's "
                          "root, the login directory over SSH)")
    run.add_argument("--put", metavar="LOCAL[:REMOTE]", action="append", type=_upload, default=[],
                     help="upload the file LOCAL before the run, to REMOTE on the target (default: the "
                          "working directory, under the same name); repeatable")
    output = run.add_mutually_exclusive_group()
    output.add_argument("--json", action="store_true",
                        help="print the run result (rc, stdout and stderr lines) as JSON: one document at "
                             "the end; with several targets one line of JSON per target as it ends "
                             "(name, rc, stdout, stderr, duration, error, exit_status)")
    output.add_argument("--group", action="store_true",
                        help="with several targets, show each target's output in one block under "
                             "'==> NAME <==' when it ends, in the order given (default: each line as it "
                             "comes, behind 'NAME: ')")
    run.add_argument("--verbose", "-v", action="store_true",
                     help="show what the targets log (connections, reconnects, lock waits) on standard error")
    run.add_argument("--timeout", metavar="S", type=_seconds, help="seconds the script may run")
    run.add_argument("--lock-timeout", metavar="S", type=_lock_seconds, default=DEFAULT_LOCK_TIMEOUT,
                     help="seconds to wait while another run holds a target (default: %g; 0: do not wait)"
                          % DEFAULT_LOCK_TIMEOUT)
    run.add_argument("--accept-new-host-key", action="store_true",
                     help="SSH: accept and record the key of a host not yet in known_hosts "
                          "(a changed key is always refused)")
    run.add_argument("--identity", "-i", metavar="FILE", help="SSH: private key file")
    password = run.add_mutually_exclusive_group()
    password.add_argument("--password-file", metavar="FILE",
                          help="SSH: take the password from the first line of FILE, which must be yours and "
                               "of mode 0600 or stricter (the safe way)")
    password.add_argument("--ask-password", action="store_true",
                          help="SSH: ask for the password on the terminal, once, before any target runs")
    password.add_argument("--password-env", metavar="VAR",
                          help="SSH: take the password from the environment variable VAR; pelm clears and "
                               "removes it before any target runs, but other processes of yours may have "
                               "read it before (prefer --password-file)")
    run.add_argument("--connect-timeout", metavar="S", type=_seconds, help="SSH: seconds to connect")
    return parser, run


def read_script(path: str) -> ScriptWrapper:
    """The wrapper of the script at ``path`` ("-": standard input)."""
    if path == "-":
        if sys.stdin is None:
            raise CliError("cannot read the script from standard input: it is closed", ExitStatus.EX_NOINPUT)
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


def _check_uploads(uploads: Sequence[Tuple[str, Optional[str]]]) -> None:
    for local, _ in uploads:
        try:
            local_files.check_upload(local)
        except TargetError as exc:
            raise CliError(exc.message, exc.exit_status) from None


def _target_options(args: argparse.Namespace) -> Dict[str, Any]:
    """The target options that the command line sets (only those given)."""
    options: Dict[str, Any] = {}
    given = {"root": args.root, "timeout": args.timeout, "identity": args.identity,
             "connect_timeout": args.connect_timeout}
    for key, value in given.items():
        if value is not None:
            options[key] = value
    if args.accept_new_host_key:
        options["accept_new_host_key"] = True
    return options


# -- our own outputs -------------------------------------------------------------

class _OutputFailed(Exception):
    """Our standard output cannot be written: the reader went away, the disk is full, it is closed."""

    def __init__(self, error: OSError) -> None:
        super().__init__(error_text(error))
        self.error = error

    @property
    def status(self) -> int:
        return ExitStatus.BROKEN_PIPE if self.error.errno == errno.EPIPE else ExitStatus.EX_IOERR


class _Terminal:
    """Our standard output and standard error, written by any thread.

    Text is encoded in each stream's encoding, with replacement.  Lines of
    the scripts (:meth:`line`) wait a little, to be written together:
    until :data:`LINE_DELAY` seconds have passed since the last write, a
    line of the other stream comes, or 64 KiB are waiting; the main thread
    calls :meth:`flush` in between, so no line waits longer.  A failure to
    write standard output raises :class:`_OutputFailed` (now and at every
    later write); one of standard error is ignored, as there is nowhere
    left to say it.
    """

    #: Seconds a script's line may wait before it is written.
    LINE_DELAY = 0.05

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.failure: Optional[_OutputFailed] = None
        self._stream = "stdout"
        self._waiting: List[str] = []
        self._size = 0
        self._written_at = time.monotonic()

    def line(self, stream: str, text: str) -> None:
        """Write ``text`` (a line with its line feed) soon."""
        with self._lock:
            if self._stream != stream:
                self._send()
                self._stream = stream
            self._waiting.append(text)
            self._size += len(text)
            if self._size >= 1 << 16 or time.monotonic() - self._written_at >= self.LINE_DELAY:
                self._send()

    def flush(self) -> None:
        """Write the lines that wait."""
        with self._lock:
            self._send()

    def write(self, stream: str, text: str) -> None:
        """Write ``text`` now, after the lines that wait."""
        with self._lock:
            self._send()
            self._put(stream, text)

    def error(self, message: str) -> None:
        # Much of a message may come from a target: its control characters are escaped.
        self.write("stderr", "pelm: error: %s\n" % printable(message))

    def _send(self) -> None:
        self._written_at = time.monotonic()
        if self._waiting:
            text, self._waiting, self._size = "".join(self._waiting), [], 0
            self._put(self._stream, text)

    def _put(self, stream: str, text: str) -> None:
        if not text:
            return
        if stream == "stdout" and self.failure is not None:
            raise self.failure
        out = sys.stdout if stream == "stdout" else sys.stderr
        try:
            if out is None:
                raise OSError(errno.EBADF, "it is closed")
            buffer = getattr(out, "buffer", None)
            if buffer is None:
                out.write(text)
                out.flush()
            else:
                out.flush()
                buffer.write(text.encode(getattr(out, "encoding", None) or "utf-8", "replace"))
                buffer.flush()
        except (OSError, ValueError) as exc:
            if stream != "stdout":
                return
            error = exc if isinstance(exc, OSError) else OSError(errno.EBADF, "it is closed")
            self.failure = _OutputFailed(error)
            raise self.failure from None


class _Chunks:
    """Text on its way to one of our streams, sent in pieces of about 64 KiB."""

    def __init__(self, terminal: _Terminal, stream: str) -> None:
        self.terminal = terminal
        self.stream = stream
        self._parts: List[str] = []
        self._size = 0

    def write(self, text: str) -> None:
        self._parts.append(text)
        self._size += len(text)
        if self._size >= 1 << 16:
            self.flush()

    def flush(self) -> None:
        text, self._parts, self._size = "".join(self._parts), [], 0
        self.terminal.write(self.stream, text)


class _Spool:
    """The lines of one output stream of one target, kept until they are shown.

    The first :data:`IN_MEMORY` bytes stay in memory, the rest go to a
    temporary file: a long list of targets that wait behind a slow one to
    be shown then holds no open file each, and a big output no memory.
    """

    IN_MEMORY = 16 * 1024

    def __init__(self) -> None:
        self._file: Optional[IO[bytes]] = None

    def add(self, line: str) -> None:
        if self._file is None:
            import tempfile  # only for --group and --json: a one-shot run imports no more than it needs

            self._file = tempfile.SpooledTemporaryFile(max_size=self.IN_MEMORY, prefix="pelm-")
        self._file.write(line.encode("utf-8", "surrogateescape") + b"\n")

    def __bool__(self) -> bool:
        return self._file is not None

    def __iter__(self) -> Iterator[str]:
        if self._file is None:
            return
        self._file.flush()
        self._file.seek(0)
        for raw in self._file:
            yield raw[:-1].decode("utf-8", "surrogateescape")

    def close(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None


def _is_terminal(stream: Any) -> bool:
    try:
        return stream is not None and bool(stream.isatty())
    except (AttributeError, OSError, ValueError):
        return False


def _same_file(a: Any, b: Any) -> bool:
    """Whether the streams ``a`` and ``b`` write to one file (as with ``2>&1``)."""
    try:
        first, second = os.fstat(a.fileno()), os.fstat(b.fileno())
    except (AttributeError, OSError, ValueError):
        return False
    return (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino)


# -- showing the outcomes ---------------------------------------------------------------

class _Display:
    """How the lines and outcomes of the targets are shown; one kind per option."""

    def __init__(self, terminal: _Terminal, names: Sequence[str]) -> None:
        self.terminal = terminal
        self.names = list(names)
        self.single = len(names) == 1

    def on_line(self, index: int) -> LineCallback:
        """The callback for the lines of target ``index``, called in its worker's thread."""
        raise NotImplementedError

    def finished(self, index: int, outcome: Outcome) -> None:
        """Target ``index`` has ended (called in the main thread, as targets end)."""

    def close(self, outcomes: Sequence[Optional[Outcome]]) -> None:
        """Every target has ended, or was given up (None)."""

    def _error_line(self, outcome: Outcome) -> None:
        if outcome.stopped or outcome.error is None:
            if outcome.status and not self.single and not outcome.stopped:
                self.terminal.write("stderr", "pelm: %s: exit status %d\n" % (outcome.name, outcome.status))
            return
        self.terminal.error(outcome.error if self.single else "%s: %s" % (outcome.name, outcome.error))


class _Live(_Display):
    """Each line as it comes; with several targets behind ``NAME: ``.

    With several targets, a line bound for a terminal has its control
    characters (tab aside) escaped: a carriage return or an erase-line
    sequence would otherwise make the rest of it read as another target's
    line.  Lines bound for a pipe or a file, and the lines of a single
    target, stay as the script wrote them.
    """

    def __init__(self, terminal: _Terminal, names: Sequence[str]) -> None:
        super().__init__(terminal, names)
        self._escaped = set() if self.single else {name for name, stream in (("stdout", sys.stdout),
                                                                           ("stderr", sys.stderr))
                                                     if _is_terminal(stream)}

    def on_line(self, index: int) -> LineCallback:
        prefix = "" if self.single else self.names[index] + ": "
        write = self.terminal.line
        escaped = self._escaped

        def show(stream: str, line: str) -> None:
            write(stream, prefix + (printable(line) if stream in escaped else line) + "\n")
        return show

    def finished(self, index: int, outcome: Outcome) -> None:
        self._error_line(outcome)


class _Spooled(_Display):
    """Lines kept in temporary files until their target has ended."""

    def __init__(self, terminal: _Terminal, names: Sequence[str]) -> None:
        super().__init__(terminal, names)
        self.spools = [{"stdout": _Spool(), "stderr": _Spool()} for _ in names]

    def on_line(self, index: int) -> LineCallback:
        spools = self.spools[index]

        def keep(stream: str, line: str) -> None:
            spools[stream].add(line)
        return keep

    def _copy(self, stream: str, lines: Iterable[str], before: Sequence[str] = ()) -> None:
        out = _Chunks(self.terminal, stream)
        for line in before:
            out.write(line + "\n")
        for line in lines:
            out.write(line + "\n")
        out.flush()

    def close(self, outcomes: Sequence[Optional[Outcome]]) -> None:
        for spools in self.spools:
            for spool in spools.values():
                spool.close()


class _Grouped(_Spooled):
    """One block per target under ``==> NAME <==``, in the order given, as soon as it and those before it end."""

    def __init__(self, terminal: _Terminal, names: Sequence[str]) -> None:
        super().__init__(terminal, names)
        self._ended: Dict[int, Outcome] = {}
        self._next = 0
        self._one_file = _same_file(sys.stdout, sys.stderr)

    def finished(self, index: int, outcome: Outcome) -> None:
        self._ended[index] = outcome
        while self._next in self._ended:
            self._show(self._next, self._ended.pop(self._next))
            self._next += 1

    def close(self, outcomes: Sequence[Optional[Outcome]]) -> None:
        # After a signal, the blocks of the targets that ended, even behind one that did not.
        for index in sorted(self._ended):
            self._show(index, self._ended[index])
        self._ended.clear()
        super().close(outcomes)

    def _show(self, index: int, outcome: Outcome) -> None:
        spools = self.spools[index]
        if self.single:
            self._copy("stdout", spools["stdout"])
            self._copy("stderr", spools["stderr"])
            self._error_line(outcome)
            return
        header = ([""] if index else []) + ["==> %s <==" % outcome.name]
        self._copy("stdout", spools["stdout"], header)
        needs_header = bool(spools["stderr"]) or outcome.error is not None or bool(outcome.status)
        self._copy("stderr", spools["stderr"], header if needs_header and not self._one_file else ())
        self._error_line(outcome)
        for spool in spools.values():
            spool.close()


class _Json(_Spooled):
    """One JSON document at the end, the result of the one target (several targets have :class:`_JsonLines`)."""

    def close(self, outcomes: Sequence[Optional[Outcome]]) -> None:
        try:
            out = _Chunks(self.terminal, "stdout")
            for index, outcome in enumerate(outcomes):
                if outcome is not None:
                    _dump_json(out.write, self._document(index, outcome), 0)
                    out.write("\n")
            out.flush()
        finally:
            for outcome in outcomes:
                if outcome is not None and not outcome.stopped and outcome.error is not None:
                    self._error_line(outcome)
            super().close(outcomes)

    def _document(self, index: int, outcome: Outcome) -> "_Items":
        info = dict(outcome.info or {})
        rc = info.pop("rc", None) if outcome.error is None else None
        info.pop("stdout", None)
        info.pop("stderr", None)
        items: List[Tuple[str, Any]] = [("rc", rc), ("stdout", _Lines(self.spools[index]["stdout"])),
                                        ("stderr", _Lines(self.spools[index]["stderr"]))]
        items += sorted(info.items())
        if outcome.error is not None:
            items += [("error", outcome.error), ("exit_status", outcome.status)]
        return _Items(items)


class _JsonLines(_Spooled):
    """One line of JSON per target, as each target ends (JSON Lines), for a consumer that follows a long run.

    Each object has "name", "rc" (the script's exit status; null when an
    error ended the run), "exit_status" (what counts for pelm's own exit
    status), "duration" (seconds), "error" (null or its message), and
    "stdout" and "stderr" as lists of lines.  A target's lines are let go
    as soon as its line is written.
    """

    #: The members that every line has, in this order; the run result's own come after them.
    MEMBERS = ("name", "rc", "exit_status", "duration", "error", "stdout", "stderr")

    def finished(self, index: int, outcome: Outcome) -> None:
        spools = self.spools[index]
        try:
            info = dict(outcome.info or {})
            rc = info.get("rc") if outcome.error is None else None
            items: List[Tuple[str, Any]] = [
                ("name", outcome.name), ("rc", rc), ("exit_status", outcome.status),
                ("duration", round(outcome.duration, 3)), ("error", outcome.error),
                ("stdout", _Lines(spools["stdout"])), ("stderr", _Lines(spools["stderr"]))]
            items += sorted((k, v) for k, v in info.items() if k not in self.MEMBERS)
            out = _Chunks(self.terminal, "stdout")
            _dump_json(out.write, _Items(items), None)
            out.write("\n")
            out.flush()
        finally:
            for spool in spools.values():
                spool.close()
        if not outcome.stopped and outcome.error is not None:
            self._error_line(outcome)


class _Items:
    """The members of a JSON object, in order."""

    def __init__(self, items: Sequence[Tuple[str, Any]]) -> None:
        self.items = list(items)


class _Lines:
    """A JSON array of the lines of a spool, read as it is written out."""

    def __init__(self, spool: _Spool) -> None:
        self.spool = spool


def _dump_json(write: Callable[[str], None], value: Any, level: Optional[int]) -> None:
    """Write ``value`` as ``json.dumps(value, indent=2, ensure_ascii=False)`` would, a piece at a time.

    ``level`` is the depth of ``value`` in the document; None writes it on
    one line, as ``json.dumps(value, ensure_ascii=False)`` would.
    """
    import json.encoder  # here, not at the top: the command without --json does without it

    # A str as JSON, as json.dumps(text, ensure_ascii=False) gives it.
    _json_string: Callable[[str], str] = json.encoder.encode_basestring
    if level is None:
        pad = close = ""
        comma = ", "
        inner: Optional[int] = None
    else:
        pad = "\n" + "  " * (level + 1)
        close = "\n" + "  " * level
        comma = ","
        inner = level + 1
    if isinstance(value, collections.abc.Mapping):
        value = _Items([(str(k), v) for k, v in value.items()])
    if isinstance(value, _Items):
        if not value.items:
            write("{}")
            return
        for i, (key, member) in enumerate(value.items):
            write((comma if i else "{") + pad + _json_string(key) + ": ")
            _dump_json(write, member, inner)
        write(close + "}")
        return
    if isinstance(value, _Lines):  # many lines: the short way
        first = True
        for line in value.spool:
            write(("[" if first else comma) + pad + _json_string(line))
            first = False
        write("[]" if first else close + "]")
        return
    if isinstance(value, (list, tuple)):
        first = True
        for item in value:
            write(("[" if first else comma) + pad)
            _dump_json(write, item, inner)
            first = False
        write("[]" if first else close + "]")
        return
    if isinstance(value, str):
        write(_json_string(value))
        return
    write(json.dumps(value, ensure_ascii=False, default=str))


# -- running ---------------------------------------------------------------------------

def _attempt(text: str, make: Callable[[], _T]) -> Tuple[Optional[_T], Optional[Outcome]]:
    """What ``make()`` makes for target ``text``, or the outcome of a target that cannot be made."""
    try:
        return make(), None
    except (ValueError, TypeError) as exc:  # a target text that names nothing, an option it cannot take
        return None, Outcome(text, ExitStatus.EX_USAGE, error=str(exc))
    except TargetError as exc:
        return None, Outcome(text, exc.exit_status, error=str(exc))
    except OSError as exc:
        return None, Outcome(text, ExitStatus.EX_IOERR, error=error_text(exc))


def _identity_of(text: str, options: Mapping[str, Any]) -> Tuple[str, ...]:
    """What target ``text`` comes to (see :attr:`varnik.targets.base.Target.identity`); connects nowhere."""
    from varnik.targets import open_target

    with open_target(text, **options) as target:
        return tuple(target.identity)


def _run_on(host: Any, name: str, wrapper: ScriptWrapper) -> Outcome:
    """Run the script of ``wrapper`` with ``host`` (named ``name``), and close the host."""
    try:
        with host:
            result = host.run_wrapper_method({"wrapper": wrapper, "method": "script", "params": {}})
    except _OutputFailed as exc:  # said once, at the end; the run stopped for it, as the others are stopped
        return Outcome(name, exc.status, stopped=True)
    except RunStoppedError as exc:
        return Outcome(name, exc.exit_status, error=str(exc), stopped=True)
    except TargetError as exc:
        return Outcome(name, exc.exit_status, error=str(exc))
    except (WrapperException, CommandFailedException) as exc:
        return Outcome(name, ExitStatus.EX_SOFTWARE, error=str(exc))
    except OSError as exc:
        return Outcome(name, ExitStatus.EX_IOERR, error=error_text(exc))
    except Exception as exc:  # a fault of ours: one line, not a traceback from a worker thread
        return Outcome(name, ExitStatus.EX_SOFTWARE, error="internal error: %s: %s" % (type(exc).__name__, exc))
    if not (isinstance(result, list) and len(result) == 1 and isinstance(result[0], collections.abc.Mapping)):
        return Outcome(name, ExitStatus.EX_SOFTWARE,
                       error="the host returned %r, not a one-element list of a run result" % (result,))
    info = result[0]
    rc = info.get("rc")
    if not isinstance(rc, int):
        return Outcome(name, ExitStatus.EX_SOFTWARE, info=info,
                       error="the run result has no exit status (rc %r)" % (rc,))
    return Outcome(name, rc, info=info)


class _Signalled(Exception):
    """A stopping signal came before any run had started."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class _Stopper:
    """Turns SIGINT, SIGTERM and SIGHUP into stopping every host's runs.

    A signal that this process inherited as ignored (``nohup``, a job in
    the background of a shell without job control) stays ignored.
    """

    def __init__(self) -> None:
        self.signum: Optional[int] = None
        #: The hosts whose runs are in progress (added and discarded by the workers).
        self.hosts: Set[Any] = set()
        self.running = False
        #: Whether runs that did not stop in time were given up.
        self.gave_up = False
        self._previous: Dict[int, Any] = {}

    def install(self) -> None:
        if threading.current_thread() is not threading.main_thread():
            return  # only the main thread may handle signals
        for name, _ in _STOP_SIGNALS:
            signum = getattr(signal, name, None)
            if signum is None or signal.getsignal(signum) is signal.SIG_IGN:
                continue
            self._previous[signum] = signal.signal(signum, self._handle)

    def uninstall(self) -> None:
        for signum, previous in self._previous.items():
            signal.signal(signum, previous)
        self._previous.clear()

    def _handle(self, signum: int, frame: Any) -> None:
        if self.signum is None:
            self.signum = signum
        if not self.running:
            raise _Signalled(signum)
        self.stop_all()

    def add(self, host: Any) -> None:
        """Count ``host`` among those to stop; stop it at once if a signal came already."""
        self.hosts.add(host)
        if self.signum is not None:
            self.stop_all()

    def discard(self, host: Any) -> None:
        self.hosts.discard(host)

    def stop_all(self) -> None:
        # A copy: the workers add and discard hosts meanwhile (and list() of a set is one step for them).
        for host in list(self.hosts):
            try:
                host.stop()
            except Exception as exc:  # stop what can be stopped
                logging.getLogger(__name__).debug("could not stop %s: %s", host, exc)

    @staticmethod
    def describe(signum: int) -> str:
        for name, words in _STOP_SIGNALS:
            if getattr(signal, name, None) == signum:
                return "%s (%s)" % (words, name)
        return "signal %d" % signum


def _load_host_class() -> type:
    try:
        module = importlib.import_module("varnik.host.service.pelm")
    except ImportError as exc:
        raise CliError("the Pelm host is not available (%s); install the package with its compiled module"
                       % exc, ExitStatus.EX_SOFTWARE) from None
    host_class: type = module.Pelm
    return host_class


def _refuse_duplicates(parser: argparse.ArgumentParser, named: Sequence[Tuple[str, Tuple[str, ...]]]) -> None:
    why = one_target_twice(named)
    if why is not None:
        parser.error(why)


def _collect_targets(args: argparse.Namespace, parser: argparse.ArgumentParser) -> List[str]:
    """The texts of the targets that --target and --targets-file name, in order; ["local"] when none is named."""
    named: List[Tuple[str, str]] = [(text, "--target") for text in args.target or []]
    if args.targets_file.count("-") > 1:
        parser.error("--targets-file - is given twice: standard input can be read once")
    if "-" in args.targets_file and args.script == "-":
        parser.error("the script and --targets-file cannot both be read from standard input")
    for path in args.targets_file:
        try:
            found = read_targets(path)
        except TargetsFileError as exc:
            if exc.exit_status is None:  # a target named twice in the file
                parser.error(str(exc))
            raise CliError(str(exc), exc.exit_status) from None
        named += [(text, "%s:%d" % (source_name(path), number)) for number, text in found]
    first: Dict[str, str] = {}
    for text, where in named:
        if text in first:
            if first[text] == where == "--target":
                parser.error("target %s given twice (both runs would write the same script file)" % text)
            parser.error("target %s given twice, by %s and by %s (both runs would write the same script file)"
                         % (text, first[text], where))
        first[text] = where
    if not named:
        if args.targets_file:
            files = [source_name(path) for path in args.targets_file]
            parser.error("no target to run on: %s name%s none" % (", ".join(files), "" if len(files) > 1 else "s"))
        return ["local"]
    return [text for text, _ in named]


def _read_inputs(args: argparse.Namespace) -> ScriptWrapper:
    """The script, once it and the files to upload are known to be readable."""
    wrapper = read_script(args.script)
    _check_uploads(args.put)
    return wrapper


def _password(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Any:
    """The password that the command line gives (a Secret), or None; read once, before anything starts.

    A variable of --password-env is cleared in place and removed here, before
    any target (or ``ssh -G``) runs: a local script could read it from our
    initial environment otherwise.
    """
    if args.password_file is None and not args.ask_password and args.password_env is None:
        return None
    from varnik.targets import passwords

    try:
        if args.password_file is not None:
            return passwords.read_password_file(args.password_file)
        if args.ask_password:
            return passwords.ask_password("Password for the SSH targets: ")
        if args.password_env is not None:
            if args.password_env not in os.environ:
                parser.error("--password-env: the environment variable %s is not set" % args.password_env)
            return passwords.take_from_environment(args.password_env)
    except TargetError as exc:
        raise CliError(exc.message, exc.exit_status) from None
    return None


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser, stopper: _Stopper, terminal: _Terminal) -> int:
    targets = _collect_targets(args, parser)
    password = _password(args, parser)
    if sys.stdout is None:
        raise CliError("standard output is closed: the script's output would be lost", ExitStatus.EX_IOERR)
    host_class = _load_host_class()
    options = _target_options(args)
    if password is not None:
        # Kept in the options alone: nothing that pelm starts gets it.
        options["password"] = password
    wrapper: Optional[ScriptWrapper] = None
    if len(targets) == 1:
        # A one-shot run: its settings and its connection get going while the
        # SSH library is imported, once the run is known to be able to start
        # (a missing script connects nowhere).
        wrapper = _read_inputs(args)
        from varnik.targets import begin_ssh_target

        begin_ssh_target(targets[0], **options)

    display: _Display
    if args.json:
        display = _JsonLines(terminal, targets) if len(targets) > 1 else _Json(terminal, targets)
    elif args.group:
        display = _Grouped(terminal, targets)
    else:
        display = _Live(terminal, targets)
    outcomes: List[Optional[Outcome]] = [None] * len(targets)
    identities: List[Tuple[str, Tuple[str, ...]]] = []
    work: List[int] = []
    for index, text in enumerate(targets):
        identity, failed = _attempt(text, functools.partial(_identity_of, text, options))
        if failed is not None or identity is None:
            outcomes[index] = failed
        else:
            identities.append((text, identity))
            work.append(index)
    _refuse_duplicates(parser, identities)
    if wrapper is None:
        wrapper = _read_inputs(args)

    fleet = _Fleet(host_class, targets, wrapper, args, options, display, stopper, terminal)
    _startup.resume()  # the imports are done
    stopper.running = True
    abandoned = fleet.run(work, outcomes)
    try:
        display.close(outcomes)
        terminal.flush()
    except _OutputFailed:
        pass  # said by the final status
    return _final_status(outcomes, abandoned, targets, stopper, terminal)


class _Fleet:
    """Runs the script on the targets, at most ``args.parallel`` at a time (0: all at once).

    The host of a target is made in its worker when its turn comes, and
    closed when its run ends; so are its connections.  The outcomes, which
    the main thread shows as they come, hold no output.
    """

    def __init__(self, host_class: type, targets: Sequence[str], wrapper: ScriptWrapper,
                 args: argparse.Namespace, options: Mapping[str, Any], display: _Display,
                 stopper: _Stopper, terminal: _Terminal) -> None:
        self.host_class = host_class
        self.targets = targets
        self.wrapper = wrapper
        self.args = args
        self.options = options
        self.display = display
        self.stopper = stopper
        self.terminal = terminal

    def turn(self, index: int) -> Optional[Outcome]:
        """Run on target ``index``, in a worker thread; None when the runs were being stopped before it began."""
        if self.stopper.signum is not None or self.terminal.failure is not None:
            return None
        text = self.targets[index]
        started = time.monotonic()
        settings = {"env": dict(self.args.env), "cwd": self.args.cwd, "script_args": list(self.args.script_args),
                    "uploads": list(self.args.put), "on_line": self.display.on_line(index),
                    "keep_output": False, "lock_timeout": self.args.lock_timeout}
        host, failed = _attempt(text, lambda: self.host_class(text, **settings, **self.options))
        if failed is not None or host is None:
            outcome = failed or Outcome(text, ExitStatus.EX_SOFTWARE, error="no host was made")
        else:
            self.stopper.add(host)
            try:
                outcome = _run_on(host, text, self.wrapper)
            finally:
                self.stopper.discard(host)
        outcome.duration = time.monotonic() - started
        return outcome

    def run(self, work: Sequence[int], outcomes: List[Optional[Outcome]]) -> List[int]:
        """Run on the targets of ``work``, showing the outcomes as they come; the indexes of runs given up."""
        for index, outcome in enumerate(outcomes):
            if outcome is not None:
                self._show(index, outcome)
        if not work:
            return []
        import concurrent.futures  # here, not at the top: importing the command does without it

        workers = len(work) if self.args.parallel == 0 else min(self.args.parallel, len(work))
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers, thread_name_prefix="pelm-run")
        pending = {pool.submit(self.turn, index): index for index in work}
        give_up_at: Optional[float] = None
        try:
            while pending:
                if give_up_at is None and (self.stopper.signum is not None or self.terminal.failure is not None):
                    for future in list(pending):
                        if future.cancel():  # its turn had not come: it never starts
                            del pending[future]
                    self.stopper.stop_all()
                    give_up_at = time.monotonic() + STOP_GRACE
                if not pending:
                    break
                wait = _Terminal.LINE_DELAY if give_up_at is None else min(give_up_at - time.monotonic(), 0.05)
                if wait <= 0:
                    break
                done, _ = concurrent.futures.wait(pending, timeout=wait,
                                                  return_when=concurrent.futures.FIRST_COMPLETED)
                try:
                    self.terminal.flush()
                except _OutputFailed:
                    pass  # the next round stops the runs
                for future in done:
                    index = pending.pop(future)
                    outcome = future.result()
                    if outcome is not None:
                        outcomes[index] = outcome
                        self._show(index, outcome)
        finally:
            pool.shutdown(wait=False)
        return sorted(pending.values())

    def _show(self, index: int, outcome: Outcome) -> None:
        try:
            self.display.finished(index, outcome)
        except _OutputFailed:
            self.stopper.stop_all()


def _summary(outcomes: Sequence[Optional[Outcome]], abandoned: Sequence[int], targets: Sequence[str]) -> str:
    """The line that sums up a run on several targets: how many succeeded, and how each of the others ended."""
    succeeded = sum(1 for o in outcomes if o is not None and o.status == 0)
    failed = ["%s: %d %s" % (o.name, o.status, summary_words(o.status, o.error is not None))
              for o in outcomes if o is not None and o.status != 0 and not o.stopped]
    stopped = [o.name for o in outcomes if o is not None and o.stopped]
    not_started = sum(1 for i, o in enumerate(outcomes) if o is None and i not in abandoned)
    parts = ["pelm: %d of %d targets succeeded" % (succeeded, len(targets))]
    if failed:
        parts.append("failed: " + ", ".join(failed))
    if stopped:
        parts.append("stopped: " + ", ".join(stopped))
    if abandoned:
        parts.append("did not stop in time: " + ", ".join(targets[i] for i in abandoned))
    if not_started:
        parts.append("not started: %d" % not_started)
    return "; ".join(parts) + "\n"


def _final_status(outcomes: Sequence[Optional[Outcome]], abandoned: Sequence[int], targets: Sequence[str],
                  stopper: _Stopper, terminal: _Terminal) -> int:
    if terminal.failure is not None:
        status = terminal.failure.status
        if status != ExitStatus.BROKEN_PIPE:
            terminal.error("cannot write to standard output: %s" % terminal.failure)
        return status
    if stopper.signum is not None:
        stopped = [o.name for o in outcomes if o is not None and o.stopped]
        message = _Stopper.describe(stopper.signum)
        if stopped:
            message += "; stopped the run on %s" % ", ".join(stopped)
        if abandoned:
            stopper.gave_up = True
            message += "; the run on %s did not stop in time" % ", ".join(targets[i] for i in abandoned)
        terminal.error(message)
        status = for_signal(stopper.signum)
    else:
        status = max(_exit_status(o.status) for o in outcomes if o is not None)
    if len(targets) > 1:
        terminal.write("stderr", _summary(outcomes, abandoned, targets))
    return status


def _exit_status(status: int) -> int:
    """``status`` as a process exit status: 0 to 255, and never 0 for a failure."""
    return status if 0 <= status <= 255 else (status % 256 or 1)


# -- logging and the entry point ----------------------------------------------------------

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


def _quiet_standard_output() -> None:
    """Point our standard output at /dev/null, so that the interpreter's last flush cannot fail again."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, 1)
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
    if terminal.failure is not None:
        _quiet_standard_output()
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
