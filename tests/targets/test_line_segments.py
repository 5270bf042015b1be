"""A run's output for a line receiver: cut at carriage returns when asked, its bytes as they come when taken."""

from typing import List, Tuple

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from varnik.targets.buffers import LineReceiver, OutputLines, PassThrough, line_splitters


def segment_lines(data: bytes, max_line: int) -> List[str]:
    """What a whole output comes to when a carriage return ends a line too, in the terms a terminal shows it.

    Each line of the host's split (its line feed, and a carriage return
    before it, taken off) is cut at its carriage returns; the empty pieces
    are left out, but a line that a line feed ends is one line at least.
    """
    text = data.decode("utf-8", "replace")
    lines = text.split("\n")
    out: List[str] = []
    for number, line in enumerate(lines):
        ended = number < len(lines) - 1
        if ended and line.endswith("\r"):
            line = line[:-1]
        pieces = [piece for piece in line.split("\r") if piece] or ([""] if ended else [])
        for piece in pieces:
            out.extend([piece[i:i + max_line] for i in range(0, len(piece), max_line)] or [""])
    return out


def cut(data: bytes, cuts: List[int], max_line: int = 1 << 20) -> List[str]:
    lines: List[str] = []
    splitter = OutputLines("stdout", lambda stream, line: lines.append(line), max_line=max_line, segments=True)
    start = 0
    for at in sorted(cuts) + [len(data)]:
        splitter.feed(data[start:at])
        start = at
    splitter.finish()
    return lines


@pytest.mark.parametrize("data, lines", [
    (b"10%\r50%\r100%\rdone\n", ["10%", "50%", "100%", "done"]),
    (b"a\r\nb\r\n", ["a", "b"]),  # a carriage return before a line feed ends one line
    (b"x\r\n\r\n", ["x", ""]),
    (b"\rfirst\n\n", ["first", ""]),  # a carriage return after nothing makes no line
    (b"bar\r\r\n", ["bar"]),
    (b"end\r", ["end"]),
    (b"tail", ["tail"]),
])
def test_a_carriage_return_ends_a_line_whatever_the_pieces(data: bytes, lines: List[str]) -> None:
    assert cut(data, []) == lines
    assert cut(data, list(range(len(data)))) == lines  # one byte at a time


def test_a_segment_is_handed_on_when_its_carriage_return_comes() -> None:
    """A progress bar's update is a line at once, not when the line feed comes at the end of the bar."""
    lines: List[str] = []
    splitter = OutputLines("stdout", lambda stream, line: lines.append(line), segments=True)
    splitter.feed(b"10%\r")
    assert lines == ["10%"]
    splitter.feed(b"20%")
    assert lines == ["10%"]
    splitter.feed(b"\r\n")
    assert lines == ["10%", "20%"]


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from([b"a", b"bc", b"\n", b"\r", b"\r\n", "é".encode(), b"\xff"]),
                max_size=40).map(b"".join),
       st.lists(st.integers(min_value=0, max_value=200), max_size=8),
       st.integers(min_value=1, max_value=6))
def test_any_output_in_any_pieces(data: bytes, cuts: List[int], max_line: int) -> None:
    assert cut(data, [c for c in cuts if c <= len(data)], max_line) == segment_lines(data, max_line)


def test_only_a_receiver_that_asks_gets_its_lines_cut_at_carriage_returns() -> None:
    """A plain callback (the Python API's) keeps its lines as the host splits them."""
    seen: List[Tuple[str, str]] = []
    for on_line in (lambda stream, line: seen.append(("plain", line)),
                    LineReceiver(lambda stream, line: seen.append(("segments", line)), segments=True)):
        splitters = line_splitters(on_line)
        assert splitters is not None
        splitters["stdout"].feed(b"1\r2\n")
        splitters["stdout"].finish()
    assert seen == [("plain", "1\r2"), ("segments", "1"), ("segments", "2")]


def test_a_receiver_of_bytes_gets_each_piece_as_it_is() -> None:
    pieces: List[Tuple[str, bytes]] = []
    lines: List[str] = []
    splitters = line_splitters(LineReceiver(lambda stream, line: lines.append(line),
                                            raw=lambda stream, data: pieces.append((stream, data))))
    assert splitters is not None and all(isinstance(s, PassThrough) for s in splitters.values())
    for stream, data in (("stdout", b"5%\r"), ("stderr", b"\xff\x1b[2K"), ("stdout", b""), ("stdout", b"ok\n")):
        splitters[stream].feed(data)
    for splitter in splitters.values():
        splitter.finish()
    assert pieces == [("stdout", b"5%\r"), ("stderr", b"\xff\x1b[2K"), ("stdout", b"ok\n")]
    assert lines == []
