"""Buffers that both targets share: lines on their way to a file, and a run's output on its way to lines.

:class:`PendingWrites` keeps the lines given to ``write_to_file`` until the
target sends them in a few large writes.  :class:`OutputLines` cuts a run's
output, as it arrives in pieces of any size, into decoded lines for a
caller that follows the run as it goes; a :class:`LineReceiver` may ask
for the bytes as they come instead, or for a carriage return to end a
line too.
"""

import codecs
import re
from typing import Callable, Dict, Iterator, List, Optional, Tuple, Union

#: A line end of a line callback that takes carriage returns as line ends.
_LINE_ENDS = re.compile(r"[\r\n]")


class PendingWrites:
    """Lines written to files but not yet sent, per target path, in the order the files were begun."""

    def __init__(self, errors: str = "strict") -> None:
        #: How characters that UTF-8 cannot encode are handled (see :meth:`str.encode`).
        self.errors = errors
        self._files: Dict[str, Tuple[bool, List[bytes]]] = {}
        self._size = 0

    def __bool__(self) -> bool:
        return bool(self._files)

    def __contains__(self, path: object) -> bool:
        return path in self._files

    @property
    def size(self) -> int:
        """Bytes waiting, over all files."""
        return self._size

    def created(self, path: str) -> None:
        """``path`` was just created empty: the lines that follow rewrite it from its start."""
        self.discard(path)
        self._files[path] = (True, [])

    def add(self, path: str, line: str) -> None:
        """Keep ``line`` and a line feed, encoded as UTF-8, for ``path``; a line that cannot be encoded fails here."""
        data = line.encode("utf-8", self.errors) + b"\n"
        entry = self._files.get(path)
        if entry is None:
            entry = self._files[path] = (False, [])
        entry[1].append(data)
        self._size += len(data)

    def discard(self, path: str) -> None:
        """Forget the lines waiting for ``path`` (the file is about to be replaced or removed)."""
        entry = self._files.pop(path, None)
        if entry is not None:
            self._size -= sum(len(data) for data in entry[1])

    def paths(self) -> List[str]:
        return list(self._files)

    def drain(self) -> Iterator[Tuple[str, bool, bytes]]:
        """Hand out each file's waiting lines as (path, rewrite from the start, data), oldest file first.

        A file is forgotten only once the caller asks for the next one, so
        lines whose sending failed are still there for the error's handler.
        """
        while self._files:
            path, (rewrite, lines) = next(iter(self._files.items()))
            yield path, rewrite, b"".join(lines)
            self.discard(path)


class OutputLines:
    """Cuts one output stream into lines as its bytes arrive, for a line callback.

    Bytes are decoded as UTF-8 with replacement (a character split between
    two pieces is kept whole); a line is handed on without its line feed,
    and without a carriage return before it, as
    :meth:`varnik.host.linux.linux.Linux.split` cuts a whole output.  A line
    longer than ``max_line`` characters is handed on in pieces of that size,
    so that output without line feeds cannot fill memory.  Each piece of
    data costs time in proportion to its size, however many lines it holds.

    With ``segments``, a carriage return ends a line as a line feed does (a
    progress bar's each update then makes a line, handed on when its
    carriage return comes); a carriage return and a line feed together end
    one line, and a carriage return after nothing makes none.
    """

    def __init__(self, stream: str, emit: Callable[[str, str], None], max_line: int = 1 << 20,
                 segments: bool = False) -> None:
        if max_line < 1:
            raise ValueError("max_line must be at least 1, not %r" % (max_line,))
        self.stream = stream
        self.emit = emit
        self.max_line = max_line
        self.segments = segments
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")
        # The start of the line being received, not yet handed on.
        self._partial: List[str] = []
        self._partial_size = 0
        # Whether pieces of the line being received were handed on already,
        # so that its line feed ends it without an empty line of its own.
        self._cut = False

    def feed(self, data: bytes) -> None:
        """Take the next piece of the stream."""
        self._take(self._decoder.decode(data))

    def finish(self) -> None:
        """The stream has ended: hand on what is left of its last line."""
        self._take(self._decoder.decode(b"", final=True))
        if self._partial:
            self._end_line("".join(self._partial))
            self._partial, self._partial_size = [], 0
        self._cut = False

    def _take(self, text: str) -> None:
        if not text:
            return
        if self.segments:
            self._take_segments(text)
            return
        pieces = text.split("\n")
        if len(pieces) > 1:
            first = pieces[0]
            if self._partial:
                first = "".join(self._partial) + first
                self._partial, self._partial_size = [], 0
            self._end_line(first)
            for line in pieces[1:-1]:
                self._line(line)
        if pieces[-1]:
            self._keep(pieces[-1])

    def _take_segments(self, text: str) -> None:
        start = 0
        for end in _LINE_ENDS.finditer(text):
            whole = text[start:end.start()]
            if self._partial:
                whole = "".join(self._partial) + whole
                self._partial, self._partial_size = [], 0
            if end.group() == "\n":
                self._end_line(whole)
            elif whole:  # a segment that a carriage return ends: a line now; a line feed next adds none
                self._line(whole)
                self._cut = True
            start = end.end()
        if start < len(text):
            self._keep(text[start:])

    def _end_line(self, rest: str) -> None:
        """The line being received ends with ``rest``."""
        if not (self._cut and rest in ("", "\r")):  # else its pieces were all handed on
            self._line(rest)
        self._cut = False

    def _line(self, line: str) -> None:
        """Hand on one whole line (its line feed removed), in pieces if it is too long."""
        if line.endswith("\r"):
            line = line[:-1]
        size = self.max_line
        if len(line) <= size:
            self.emit(self.stream, line)
            return
        for start in range(0, len(line), size):
            self.emit(self.stream, line[start:start + size])

    def _keep(self, text: str) -> None:
        """Keep the start of a line; hand on whole pieces of ``max_line`` once it is that long."""
        self._partial.append(text)
        self._partial_size += len(text)
        size = self.max_line
        if self._partial_size < size:
            return
        whole = "".join(self._partial)
        # A carriage return at the end may be the one before the line feed: keep it back.
        cut = len(whole) - len(whole) % size
        if cut == len(whole) and whole.endswith("\r"):
            cut -= size
        for start in range(0, cut, size):
            self.emit(self.stream, whole[start:start + size])
        if cut:
            self._cut = True
        rest = whole[cut:]
        self._partial, self._partial_size = ([rest], len(rest)) if rest else ([], 0)


class LineReceiver:
    """A line callback that says how it takes a run's output (a plain callable takes lines cut at line feeds).

    ``raw``, when given, takes the bytes of each stream as they arrive, in
    place of lines: a terminal then shows them as a program on it would
    (a progress bar redrawn in place, a prompt without a line end).  With
    ``segments``, a carriage return ends a line too (see :class:`OutputLines`).
    """

    def __init__(self, on_line: Callable[[str, str], None], raw: Optional[Callable[[str, bytes], None]] = None,
                 segments: bool = False) -> None:
        self.on_line = on_line
        self.raw = raw
        self.segments = segments

    def __call__(self, stream: str, line: str) -> None:
        self.on_line(stream, line)

    def lines_only(self, on_line: Callable[[str, str], None]) -> "LineReceiver":
        """A receiver of lines alone, which hands them to ``on_line``, cut as this one cuts them."""
        return LineReceiver(on_line, segments=self.segments)


class PassThrough:
    """Hands a stream's bytes on as they arrive (the splitter of a :class:`LineReceiver` with ``raw``)."""

    def __init__(self, stream: str, raw: Callable[[str, bytes], None]) -> None:
        self.stream = stream
        self.raw = raw

    def feed(self, data: bytes) -> None:
        if data:
            self.raw(self.stream, data)

    def finish(self) -> None:
        """Nothing is held back."""


def raw_receiver(on_line: Optional[Callable[[str, str], None]]) -> Optional[Callable[[str, bytes], None]]:
    """What takes the bytes of the output for ``on_line`` (see :class:`LineReceiver`), or None: it takes lines."""
    return on_line.raw if isinstance(on_line, LineReceiver) else None


def line_splitters(on_line: Optional[Callable[[str, str], None]]) -> Optional[Dict[str, Union[OutputLines,
                                                                                            PassThrough]]]:
    """What cuts each stream ("stdout", "stderr") for ``on_line``, or None without one.

    A plain callable gets lines; a :class:`LineReceiver` the bytes or the
    lines that it asks for.
    """
    if on_line is None:
        return None
    raw = raw_receiver(on_line)
    if raw is not None:
        return {stream: PassThrough(stream, raw) for stream in ("stdout", "stderr")}
    segments = isinstance(on_line, LineReceiver) and on_line.segments
    return {stream: OutputLines(stream, on_line, segments=segments) for stream in ("stdout", "stderr")}
