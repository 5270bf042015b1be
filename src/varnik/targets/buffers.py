"""Buffers that both targets share: lines on their way to a file, and a run's output on its way to lines.

:class:`PendingWrites` keeps the lines given to ``write_to_file`` until the
target sends them in a few large writes.  :class:`OutputLines` cuts a run's
output, as it arrives in pieces of any size, into decoded lines for a
caller that follows the run as it goes.
"""

import codecs
from typing import Callable, Dict, Iterator, List, Optional, Tuple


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
        self._files.setdefault(path, (False, []))[1].append(data)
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
    and without a carriage return before it.  A line longer than
    ``max_line`` characters is handed on in pieces of that size, so that
    output without line feeds cannot fill memory.
    """

    def __init__(self, stream: str, emit: Callable[[str, str], None], max_line: int = 1 << 20) -> None:
        self.stream = stream
        self.emit = emit
        self.max_line = max_line
        self._decoder = codecs.getincrementaldecoder("utf-8")("replace")
        self._partial: List[str] = []
        self._partial_size = 0

    def feed(self, data: bytes) -> None:
        self._take(self._decoder.decode(data))

    def finish(self) -> None:
        """The stream has ended: hand on what is left of its last line."""
        self._take(self._decoder.decode(b"", final=True))
        if self._partial:
            self.emit(self.stream, "".join(self._partial))
            self._partial, self._partial_size = [], 0

    def _take(self, text: str) -> None:
        while text:
            cut = text.find("\n")
            if cut < 0:
                self._keep(text)
                return
            head, text = text[:cut], text[cut + 1:]
            if self._partial:
                head = "".join(self._partial) + head
                self._partial, self._partial_size = [], 0
            self.emit(self.stream, head[:-1] if head.endswith("\r") else head)

    def _keep(self, text: str) -> None:
        self._partial.append(text)
        self._partial_size += len(text)
        if self._partial_size >= self.max_line:
            whole = "".join(self._partial)
            cut = len(whole) - len(whole) % self.max_line
            for start in range(0, cut, self.max_line):
                self.emit(self.stream, whole[start:start + self.max_line])
            rest = whole[cut:]
            self._partial, self._partial_size = ([rest], len(rest)) if rest else ([], 0)


def line_splitters(on_line: Optional[Callable[[str, str], None]]) -> Optional[Dict[str, OutputLines]]:
    """One :class:`OutputLines` per stream ("stdout", "stderr") for ``on_line``, or None without one."""
    if on_line is None:
        return None
    return {stream: OutputLines(stream, on_line) for stream in ("stdout", "stderr")}
