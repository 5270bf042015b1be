"""pelm's own outputs, and how the lines and outcomes of the targets are shown on them."""

import argparse
import collections.abc
import errno
import os
import sys
import threading
import time
from dataclasses import dataclass
from typing import IO, Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional, Sequence, Tuple, Union

from varnik.exit_status import ExitStatus
from varnik.printable import printable
from varnik.targets.base import LineCallback
from varnik.targets.buffers import LineReceiver
from varnik.targets.errors import error_text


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
    #: The SSH transport of the target ("openssh", "paramiko"); None for a local one, or one never made.
    transport: Optional[str] = None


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
    later write); one of standard error is only noted (:attr:`lost_stderr`),
    as there is nowhere left to say it.
    """

    #: Seconds a script's line may wait before it is written.
    LINE_DELAY = 0.05

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.failure: Optional[_OutputFailed] = None
        #: Whether a write to standard error failed (a closed terminal): what it holds cannot be flushed.
        self.lost_stderr = False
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

    def data(self, stream: str, data: bytes) -> None:
        """Write the bytes ``data`` now, as they are, after the lines that wait."""
        with self._lock:
            self._send()
            self._put(stream, data)

    def error(self, message: str) -> None:
        # Much of a message may come from a target: its control characters are escaped.
        self.write("stderr", "pelm: error: %s\n" % printable(message))

    def _send(self) -> None:
        self._written_at = time.monotonic()
        if self._waiting:
            text, self._waiting, self._size = "".join(self._waiting), [], 0
            self._put(self._stream, text)

    def _put(self, stream: str, text: Union[str, bytes]) -> None:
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
                out.write(text if isinstance(text, str) else text.decode("utf-8", "replace"))
                out.flush()
            else:
                out.flush()
                buffer.write(text if isinstance(text, bytes)
                             else text.encode(getattr(out, "encoding", None) or "utf-8", "replace"))
                buffer.flush()
        except (OSError, ValueError) as exc:
            if stream != "stdout":
                self.lost_stderr = True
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


#: The colours of the targets' names, one after the other: SGR codes of foreground colours that
#: read on a dark and on a light background (no black, white or grey).
_COLOURS = ("32", "33", "34", "35", "36", "31", "92", "93", "94", "95", "96", "91")


def coloured(name: str, index: int) -> str:
    """``name`` in the colour of target ``index``, for a terminal."""
    return "\x1b[%sm%s\x1b[0m" % (_COLOURS[index % len(_COLOURS)], name)


def colour_streams(choice: str, json: bool) -> Tuple[str, ...]:
    """The streams whose targets' names are in colour, for ``--color choice``.

    "auto" colours when standard output is a terminal, ``NO_COLOR`` is
    unset or empty and ``TERM`` is not "dumb" (a terminal that takes no
    escape sequences), standard error's lines too when it is a terminal as
    well; "always" colours both, whatever the environment says; JSON is
    never coloured.
    """
    if json or choice == "never":
        return ()
    if choice == "always":
        return ("stdout", "stderr")
    if os.environ.get("NO_COLOR") or os.environ.get("TERM") == "dumb" or not _is_terminal(sys.stdout):
        return ()
    return ("stdout", "stderr") if _is_terminal(sys.stderr) else ("stdout",)


# -- showing the outcomes ---------------------------------------------------------------

class _Display:
    """How the lines and outcomes of the targets are shown; one kind per option."""

    def __init__(self, terminal: _Terminal, names: Sequence[str], plain: Optional[bool] = None,
                 colour: Sequence[str] = ()) -> None:
        self.terminal = terminal
        self.names = list(names)
        #: Whether the output has the shape of a one-target run: lines as they are, no summary.
        self.single = len(names) == 1 if plain is None else plain
        #: The streams ("stdout", "stderr") whose lines have their target's name in colour.
        self.colour = frozenset(colour)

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
                self.terminal.write("stderr", "pelm: %s: exit status %d\n" % (printable(outcome.name), outcome.status))
            return
        self.terminal.error(outcome.error if self.single else "%s: %s" % (outcome.name, outcome.error))


class _Live(_Display):
    """Each line as it comes; with several targets behind ``NAME: ``.

    One target's output is passed on byte for byte as it arrives, as ssh
    would: a progress bar that redraws itself works.  With several targets
    a carriage return ends a line too, so that each update of a progress
    bar is a line behind its target's name; a line bound for a terminal has
    its control characters (tab aside) escaped, since an erase-line
    sequence would otherwise make the rest of it read as another target's
    line.  Lines bound for a pipe or a file stay as the script wrote them.
    """

    def __init__(self, terminal: _Terminal, names: Sequence[str], plain: Optional[bool] = None,
                 colour: Sequence[str] = ()) -> None:
        super().__init__(terminal, names, plain, colour)
        self._escaped = set() if self.single else {name for name, stream in (("stdout", sys.stdout),
                                                                           ("stderr", sys.stderr))
                                                     if _is_terminal(stream)}

    def on_line(self, index: int) -> LineCallback:
        write = self.terminal.line
        if self.single:
            def show_line(stream: str, line: str) -> None:
                write(stream, line + "\n")
            return LineReceiver(show_line, raw=self.terminal.data)
        name = self.names[index]
        escaped = self._escaped
        # On a terminal the name is escaped as the lines are: a -t text may hold an escape sequence too.
        shown = {stream: printable(name) if stream in escaped else name for stream in ("stdout", "stderr")}
        prefixes = {stream: (coloured(shown[stream], index) if stream in self.colour else shown[stream]) + ": "
                    for stream in ("stdout", "stderr")}

        def show(stream: str, line: str) -> None:
            write(stream, prefixes[stream] + (printable(line) if stream in escaped else line) + "\n")
        return LineReceiver(show, segments=True)

    def finished(self, index: int, outcome: Outcome) -> None:
        self._error_line(outcome)


class _Spooled(_Display):
    """Lines kept in temporary files until their target has ended."""

    def __init__(self, terminal: _Terminal, names: Sequence[str], plain: Optional[bool] = None,
                 colour: Sequence[str] = ()) -> None:
        super().__init__(terminal, names, plain, colour)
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

    def __init__(self, terminal: _Terminal, names: Sequence[str], plain: Optional[bool] = None,
                 colour: Sequence[str] = ()) -> None:
        super().__init__(terminal, names, plain, colour)
        self._ended: Dict[int, Outcome] = {}
        self._next = 0
        self._one_file = _same_file(sys.stdout, sys.stderr)
        #: The streams that are terminals: the names in their headers have their control characters escaped.
        self._escaped = {name for name, stream in (("stdout", sys.stdout), ("stderr", sys.stderr))
                         if _is_terminal(stream)}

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
        header = {stream: ([""] if index else []) + ["==> %s <==" % (printable(outcome.name) if stream in self._escaped
                                                                   else outcome.name)]
                  for stream in ("stdout", "stderr")}
        self._copy("stdout", spools["stdout"], header["stdout"])
        needs_header = bool(spools["stderr"]) or outcome.error is not None or bool(outcome.status)
        self._copy("stderr", spools["stderr"], header["stderr"] if needs_header and not self._one_file else ())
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
        if outcome.transport is not None:
            items.append(("transport", outcome.transport))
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
            if outcome.transport is not None:
                items.append(("transport", outcome.transport))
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



def make_display(args: argparse.Namespace, terminal: _Terminal, names: Sequence[str], plain: bool) -> _Display:
    """The display that the options choose, for the targets ``names``; ``plain``: the shape of one target's run."""
    colour = colour_streams(args.color, args.json)
    if args.json:
        return _Json(terminal, names, plain) if plain else _JsonLines(terminal, names, plain)
    if args.group:
        return _Grouped(terminal, names, plain, colour)
    return _Live(terminal, names, plain, colour)
