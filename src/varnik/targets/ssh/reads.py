"""A board's file read over SFTP in bounded windows: a few MiB of reads in flight, none left over between windows.

One window's reads go out together (paramiko's ``readv``), so the round
trips do not grow with the file's size, and all of them are answered before
any of its bytes are given out.  What is held here is at most a window
whatever the consumer's pace (a disk slower than the link), and when the
consumer stops between two chunks (a stopped target) no read is in flight:
closing the file leaves nothing that still sends requests on it.
"""

from typing import Iterator, List, Tuple

from varnik.targets._paramiko import paramiko

#: The bytes asked for at once: enough to keep a fast link busy.
WINDOW = 4 << 20
#: The chunks that the consumer is given, and the size of each read of a window.
PIECE = 1 << 20


def windows(source: "paramiko.SFTPFile", size: int, window: int = WINDOW) -> Iterator[bytes]:
    """The bytes of the open file ``source`` from its start to ``size``, its size when opened, a window at a time.

    A file that grew while it was copied gives its first ``size`` bytes (what
    was there when it was opened, as the copy's size says); one that shrank
    gives what it holds up to its new end.
    """
    offset = 0
    while offset < size:
        end = min(offset + window, size)
        got, offset, ended = _window(source, offset, end)
        _drop_unread(source, offset)
        yield from got
        if ended:
            return


def _window(source: "paramiko.SFTPFile", offset: int, end: int) -> Tuple[List[bytes], int, bool]:
    """The bytes from ``offset`` to ``end``, all read: them, where they end, and whether the file ended there."""
    got: List[bytes] = []
    while offset < end:
        begun = offset
        pieces = [(start, min(PIECE, end - start)) for start in range(offset, end, PIECE)]
        for (start, length), data in zip(pieces, source.readv(pieces)):
            if data:
                got.append(data)
            offset = start + len(data)
            if len(data) < length:
                break
        else:
            continue
        # A short piece: the file ended there, or paramiko took its reads for
        # done while some were still going out and read the rest one by one.
        # Its size now tells which; the window's reads go on where they stopped
        # (a pass that read nothing at all ends the copy: it would again).
        if offset == begun or (source.stat().st_size or 0) <= offset:
            return got, offset, True
    return got, offset, False


def _drop_unread(source: "paramiko.SFTPFile", end: int) -> None:
    """Let go of the answers before ``end`` that paramiko holds and will never give out.

    paramiko takes a window's reads for done when it has had the answers of
    those it has sent so far; when the reader is ahead of the thread that
    sends them, it reads the rest one by one, and the answers of the reads
    sent in between stay in its buffer for as long as the file is open: a
    window's worth, again and again, over a large file.
    """
    held = getattr(source, "_prefetch_data", None)
    lock = getattr(source, "_prefetch_lock", None)
    if not isinstance(held, dict) or lock is None:
        return
    with lock:
        for start in [start for start in held if start < end]:
            del held[start]
