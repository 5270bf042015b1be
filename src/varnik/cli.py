"""The ``pelm`` command: run a Python script on targets through the Pelm host.

::

    pelm run [--target TARGET]... [options] SCRIPT [ARG]...
    pelm --help | --version

The script (a file, or ``-`` for standard input) is handed to a Pelm host
as the lines of a "raspi_cmd" wrapper; the host writes it to the target as
``/opt/custom_raspi_cmd.py`` and runs it with "python", the ARGs after it.
The script's standard output and standard error lines are shown on ours as
they come (with several targets, each behind its target's name; with
``--group``, in one block per target; with ``--json``, as one document at
the end), and ``pelm`` exits with the script's exit status.  See
:mod:`varnik.exit_status` for the statuses of ``pelm``'s own errors.

Output is never kept in memory: the blocks of ``--group`` and the lines of
``--json`` wait in temporary files.  SIGINT, SIGTERM and SIGHUP stop every
run in progress (their targets' :meth:`~varnik.targets.base.Target.stop`)
and end the command with 128 + the signal's number, after what the scripts
printed so far.
"""

import argparse
import collections.abc
import errno
import importlib
import logging
import os
import re
import signal
import sys
import tempfile
import threading
import time
import warnings
from dataclasses import dataclass, field
from typing import IO, Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple

from varnik import __version__
from varnik.exception.command_exception import CommandFailedException
from varnik.exception.wrapper_exception import WrapperException
from varnik.exit_status import ExitStatus, for_signal, help_text
from varnik.targets.base import DEFAULT_LOCK_TIMEOUT, LineCallback
from varnik.targets.errors import RunStoppedError, TargetError, error_text
from varnik.wrapper import ScriptWrapper

#: Targets run at the same time at most.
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


def _directory(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("an empty directory name")
    return text


def build_parser() -> argparse.ArgumentParser:
    """The parser of pelm's command line."""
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
    run.add_argument("script_args", metavar="ARG", nargs=argparse.REMAINDER,
                     help="arguments for the script (its sys.argv[1:]); everything after SCRIPT is one")
    run.add_argument("--target", "-t", action="append", metavar="TARGET",
                     help="where to run: local (the default), local:DIR, ssh://[USER@]HOST[:PORT] or an "
                          "alias of ~/.ssh/config; repeat to run on several targets in parallel")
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
                        help="print the run result (rc, stdout and stderr lines) as JSON when the runs end")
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
    run.add_argument("--password-env", metavar="VAR",
                     help="SSH: take the password from the environment variable VAR (which no script "
                          "gets to see)")
    run.add_argument("--connect-timeout", metavar="S", type=_seconds, help="SSH: seconds to connect")
    return parser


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
            with open(local, "rb"):
                pass
        except OSError as exc:
            raise CliError("cannot read %s (--put): %s" % (local, exc.strerror or exc), ExitStatus.EX_NOINPUT) from None
        if not os.path.isfile(local):
            raise CliError("cannot read %s (--put): not a regular file" % local, ExitStatus.EX_NOINPUT)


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
        self.write("stderr", "pelm: error: %s\n" % message)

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
    """The lines of one output stream of one target, in a temporary file until they are shown."""

    def __init__(self) -> None:
        self._file: Optional[IO[bytes]] = None

    def add(self, line: str) -> None:
        if self._file is None:
            self._file = tempfile.TemporaryFile(prefix="pelm-")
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
    """Each line as it comes; with several targets behind ``NAME: ``."""

    def on_line(self, index: int) -> LineCallback:
        prefix = "" if self.single else self.names[index] + ": "
        write = self.terminal.line

        def show(stream: str, line: str) -> None:
            write(stream, prefix + line + "\n")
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
    """One JSON document at the end: the result of the one target, or of each by name."""

    def close(self, outcomes: Sequence[Optional[Outcome]]) -> None:
        try:
            documents = [(o.name, self._document(i, o)) for i, o in enumerate(outcomes) if o is not None]
            out = _Chunks(self.terminal, "stdout")
            if self.single:
                if documents:
                    _dump_json(out.write, documents[0][1], 0)
                    out.write("\n")
            else:
                _dump_json(out.write, _Items(documents), 0)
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


class _Items:
    """The members of a JSON object, in order."""

    def __init__(self, items: Sequence[Tuple[str, Any]]) -> None:
        self.items = list(items)


class _Lines:
    """A JSON array of the lines of a spool, read as it is written out."""

    def __init__(self, spool: _Spool) -> None:
        self.spool = spool


def _dump_json(write: Callable[[str], None], value: Any, level: int) -> None:
    """Write ``value`` as ``json.dumps(value, indent=2, ensure_ascii=False)`` would, a piece at a time."""
    import json  # only here: a one-shot run imports no more than it needs

    # A str as JSON, as json.dumps(text, ensure_ascii=False) gives it.
    _json_string: Callable[[str], str] = getattr(json.encoder, "encode_basestring")
    pad = "\n" + "  " * (level + 1)
    if isinstance(value, collections.abc.Mapping):
        value = _Items([(str(k), v) for k, v in value.items()])
    if isinstance(value, _Items):
        if not value.items:
            write("{}")
            return
        for i, (key, member) in enumerate(value.items):
            write(("," if i else "{") + pad + _json_string(key) + ": ")
            _dump_json(write, member, level + 1)
        write("\n" + "  " * level + "}")
        return
    if isinstance(value, _Lines):  # many lines: the short way
        first = True
        for line in value.spool:
            write(("[" if first else ",") + pad + _json_string(line))
            first = False
        write("[]" if first else "\n" + "  " * level + "]")
        return
    if isinstance(value, (list, tuple)):
        first = True
        for item in value:
            write(("[" if first else ",") + pad)
            _dump_json(write, item, level + 1)
            first = False
        write("[]" if first else "\n" + "  " * level + "]")
        return
    if isinstance(value, str):
        write(_json_string(value))
        return
    write(json.dumps(value, ensure_ascii=False, default=str))


# -- running ---------------------------------------------------------------------------

def _make_host(host_class: type, text: str, settings: Mapping[str, Any],
               options: Mapping[str, Any]) -> Tuple[Any, Optional[Outcome]]:
    """A host of ``host_class`` on target ``text``, or the outcome of a target that cannot be made."""
    try:
        return host_class(text, **settings, **options), None
    except (ValueError, TypeError) as exc:  # a target text that names nothing, an option it cannot take
        return None, Outcome(text, ExitStatus.EX_USAGE, error=str(exc))
    except TargetError as exc:
        return None, Outcome(text, exc.exit_status, error=str(exc))
    except OSError as exc:
        return None, Outcome(text, ExitStatus.EX_IOERR, error=error_text(exc))


def run_on(host: Any, name: str, wrapper: ScriptWrapper) -> Outcome:
    """Run the script of ``wrapper`` with ``host`` (named ``name``), and close the host."""
    started = time.monotonic()
    outcome = _run_on(host, name, wrapper)
    outcome.duration = time.monotonic() - started
    return outcome


def _run_on(host: Any, name: str, wrapper: ScriptWrapper) -> Outcome:
    try:
        with host:
            result = host.run_wrapper_method({"wrapper": wrapper, "method": "script", "params": {}})
    except _OutputFailed as exc:  # said once, at the end
        return Outcome(name, exc.status)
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
        return Outcome(name, ExitStatus.EX_SOFTWARE, info=info, error="the run result has no exit status (rc %r)" % (rc,))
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
        self.hosts: List[Any] = []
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

    def stop_all(self) -> None:
        for host in self.hosts:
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


def _describe_identity(identity: Tuple[str, ...]) -> str:
    if identity[:1] == ("local",):
        return "the local root %s" % identity[1]
    if identity[:1] == ("ssh",) and len(identity) == 4:
        return "%s@%s:%s" % identity[1:]
    return " ".join(identity)


def _refuse_duplicates(parser: argparse.ArgumentParser, named: Sequence[Tuple[str, Any]]) -> None:
    seen: Dict[Tuple[str, ...], str] = {}
    for text, host in named:
        identity = tuple(host.target.identity)
        if identity in seen:
            for _, other in named:
                other.close()
            if seen[identity] == text:
                parser.error("target %s given twice (both runs would write the same script file)" % text)
            parser.error("targets %s and %s are one target, %s (both runs would write the same script file)"
                         % (seen[identity], text, _describe_identity(identity)))
        seen[identity] = text


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser, stopper: _Stopper, terminal: _Terminal) -> int:
    targets: List[str] = args.target or ["local"]
    seen = set()
    for target in targets:
        if target in seen:
            parser.error("target %s given twice (both runs would write the same script file)" % target)
        seen.add(target)
    if args.password_env is not None and args.password_env not in os.environ:
        parser.error("--password-env: the environment variable %s is not set" % args.password_env)
    if sys.stdout is None:
        raise CliError("standard output is closed: the script's output would be lost", ExitStatus.EX_IOERR)
    host_class = _load_host_class()

    display: _Display
    if args.json:
        display = _Json(terminal, targets)
    elif args.group:
        display = _Grouped(terminal, targets)
    else:
        display = _Live(terminal, targets)
    outcomes: List[Optional[Outcome]] = [None] * len(targets)
    named: List[Tuple[str, Any]] = []
    work: List[Tuple[int, Any]] = []
    options = _target_options(args)
    for index, text in enumerate(targets):
        settings = {"env": dict(args.env), "cwd": args.cwd, "script_args": list(args.script_args),
                    "uploads": list(args.put), "on_line": display.on_line(index), "keep_output": False,
                    "lock_timeout": args.lock_timeout}
        host, failed = _make_host(host_class, text, settings, options)
        if failed is not None:
            outcomes[index] = failed
        else:
            named.append((text, host))
            work.append((index, host))
    _refuse_duplicates(parser, named)
    try:
        wrapper = read_script(args.script)
        _check_uploads(args.put)
    except CliError:
        for _, host in named:
            host.close()
        raise
    if args.password_env is not None:
        # The targets have read the password: nothing that pelm starts gets it.
        os.environ.pop(args.password_env, None)

    stopper.hosts = [host for _, host in work]
    stopper.running = True
    abandoned = _run_all(work, targets, wrapper, outcomes, display, stopper, terminal)
    try:
        display.close(outcomes)
        terminal.flush()
    except _OutputFailed:
        pass  # said by the final status
    return _final_status(outcomes, abandoned, targets, stopper, terminal)


def _run_all(work: Sequence[Tuple[int, Any]], targets: Sequence[str], wrapper: ScriptWrapper,
             outcomes: List[Optional[Outcome]], display: _Display, stopper: _Stopper,
             terminal: _Terminal) -> List[int]:
    """Run the script with every host, showing outcomes as they come; the indexes of runs given up."""
    for index, outcome in enumerate(outcomes):
        if outcome is not None:
            _show_finished(display, index, outcome, stopper, terminal)
    if not work:
        return []
    import concurrent.futures  # only here: a one-shot run imports no more than it needs

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=min(MAX_PARALLEL, len(work)))
    pending = {pool.submit(run_on, host, targets[index], wrapper): index for index, host in work}
    give_up_at: Optional[float] = None
    try:
        while pending:
            if give_up_at is None and (stopper.signum is not None or terminal.failure is not None):
                stopper.stop_all()
                give_up_at = time.monotonic() + STOP_GRACE
            wait = _Terminal.LINE_DELAY if give_up_at is None else min(give_up_at - time.monotonic(), 0.05)
            if wait <= 0:
                break
            done, _ = concurrent.futures.wait(pending, timeout=wait,
                                              return_when=concurrent.futures.FIRST_COMPLETED)
            try:
                terminal.flush()
            except _OutputFailed:
                pass  # the next round stops the runs
            for future in done:
                index = pending.pop(future)
                outcome = outcomes[index] = future.result()
                _show_finished(display, index, outcome, stopper, terminal)
    finally:
        pool.shutdown(wait=False)
    return sorted(pending.values())


def _show_finished(display: _Display, index: int, outcome: Outcome, stopper: _Stopper, terminal: _Terminal) -> None:
    try:
        display.finished(index, outcome)
    except _OutputFailed:
        stopper.stop_all()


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
        return for_signal(stopper.signum)
    return max(_exit_status(o.status) for o in outcomes if o is not None)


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
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.command is None:
        parser.print_help(sys.stderr)
        return ExitStatus.BAD_COMMAND_LINE
    _set_up_logging(args.verbose)
    terminal = _Terminal()
    stopper = _Stopper()
    stopper.install()
    status: int = ExitStatus.EX_SOFTWARE
    try:
        status = _run(args, parser, stopper, terminal)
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
