"""The shared buffers: lines waiting for their file, and output cut into lines as it arrives."""

import time
from typing import List, Tuple

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from varnik.targets.buffers import OutputLines, PendingWrites, line_splitters

# -- OutputLines -----------------------------------------------------------------

def reference_lines(data: bytes, max_line: int) -> List[str]:
    """What the whole output comes to: the host's split, then long lines cut in pieces."""
    text = data.decode("utf-8", "replace")
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    out: List[str] = []
    for line in lines:
        if line.endswith("\r"):
            line = line[:-1]
        out.extend([line[i:i + max_line] for i in range(0, len(line), max_line)] or [""])
    return out


def cut(data: bytes, cuts: List[int], max_line: int) -> List[str]:
    lines: List[Tuple[str, str]] = []
    splitter = OutputLines("stdout", lambda stream, line: lines.append((stream, line)), max_line=max_line)
    start = 0
    for at in sorted(cuts) + [len(data)]:
        splitter.feed(data[start:at])
        start = at
    splitter.finish()
    assert {stream for stream, _ in lines} <= {"stdout"}
    return [line for _, line in lines]


@pytest.mark.parametrize("data, lines", [
    (b"", []),
    (b"a\nb\n", ["a", "b"]),
    (b"a\n\nb", ["a", "", "b"]),
    (b"a\r\nb\r\n", ["a", "b"]),
    (b"progress\r50%\n", ["progress\r50%"]),
    ("café ✓\n".encode(), ["café ✓"]),
    (b"\xff\xfe\n", ["\ufffd\ufffd"]),
    (b"last\r", ["last"]),
])
def test_output_is_cut_as_the_host_splits_it_whatever_the_pieces(data: bytes, lines: List[str]) -> None:
    assert cut(data, [], 1 << 20) == lines
    assert cut(data, list(range(len(data))), 1 << 20) == lines  # one byte at a time


@pytest.mark.parametrize("data, max_line, lines", [
    (b"abcdefghij\n", 4, ["abcd", "efgh", "ij"]),
    (b"abcdefgh\nx\n", 4, ["abcd", "efgh", "x"]),  # no empty line where a piece ended at the line feed
    (b"abcd\r\n", 4, ["abcd"]),
    (b"abcdefgh", 4, ["abcd", "efgh"]),
])
def test_a_long_line_comes_in_pieces(data: bytes, max_line: int, lines: List[str]) -> None:
    assert cut(data, [], max_line) == lines
    assert cut(data, list(range(len(data))), max_line) == lines


@settings(max_examples=300, deadline=None)
@given(st.lists(st.sampled_from([b"a", b"bc", b"\n", b"\r", b"\r\n", "é".encode(), "✓".encode(), b"\xff"]),
                max_size=40).map(b"".join),
       st.lists(st.integers(min_value=0, max_value=200), max_size=8),
       st.integers(min_value=1, max_value=6))
def test_any_output_in_any_pieces(data: bytes, cuts: List[int], max_line: int) -> None:
    assert cut(data, [c for c in cuts if c <= len(data)], max_line) == reference_lines(data, max_line)


def _best_time_to_cut(lines: int) -> float:
    # The thread's own processor time: another process that takes the processor in between does not count.
    best = float("inf")
    piece = b"y" * 7 + b"\n"
    for _ in range(5):
        splitter = OutputLines("stdout", lambda stream, line: None)
        started = time.thread_time()
        splitter.feed(piece * lines)
        splitter.finish()
        best = min(best, time.thread_time() - started)
    return best


# Times itself: alone, so that no other test takes the processor between its two measurements.
@pytest.mark.serial
def test_a_piece_with_many_lines_costs_time_in_proportion_to_its_size() -> None:
    # Four times the lines: about four times the time (sixteen if each line copied the rest of the piece).
    small, large = _best_time_to_cut(1 << 15), _best_time_to_cut(1 << 17)
    assert large / small < 8, (small, large)


def test_line_splitters() -> None:
    assert line_splitters(None) is None
    seen: List[Tuple[str, str]] = []
    splitters = line_splitters(lambda stream, line: seen.append((stream, line)))
    assert splitters is not None
    splitters["stderr"].feed(b"e\n")
    splitters["stdout"].feed(b"o\n")
    assert seen == [("stderr", "e"), ("stdout", "o")]


# -- PendingWrites -------------------------------------------------------------------

def test_pending_lines_are_kept_per_file_in_the_order_files_were_begun() -> None:
    pending = PendingWrites()
    pending.created("/b")
    pending.add("/a", "a1")
    pending.add("/b", "b1")
    pending.add("/a", "é")
    assert pending and "/a" in pending and pending.paths() == ["/b", "/a"]
    assert pending.size == len(b"a1\nb1\n\xc3\xa9\n")
    assert list(pending.drain()) == [("/b", True, b"b1\n"), ("/a", False, "a1\né\n".encode())]
    assert not pending and pending.size == 0


def test_created_and_discard_drop_what_waits_for_the_file() -> None:
    pending = PendingWrites()
    pending.add("/a", "old")
    pending.created("/a")
    pending.add("/a", "new")
    pending.add("/b", "gone")
    pending.discard("/b")
    pending.discard("/never")
    assert pending.size == 4
    assert list(pending.drain()) == [("/a", True, b"new\n")]


def test_a_file_whose_sending_failed_is_still_waiting() -> None:
    pending = PendingWrites()
    pending.add("/a", "1")
    pending.add("/b", "2")
    with pytest.raises(RuntimeError):
        for path, _, _ in pending.drain():
            if path == "/b":
                raise RuntimeError("the write failed")
    assert pending.paths() == ["/b"] and pending.size == 2


@pytest.mark.parametrize("errors, line, data", [
    ("strict", "\udcff", None),
    ("surrogateescape", "\udcff", b"\xff\n"),
])
def test_a_line_that_cannot_be_encoded_fails_at_once_and_leaves_nothing(errors: str, line: str, data: bytes) -> None:
    pending = PendingWrites(errors=errors)
    if data is None:
        with pytest.raises(UnicodeEncodeError):
            pending.add("/a", line)
        assert not pending and pending.size == 0
    else:
        pending.add("/a", line)
        assert list(pending.drain()) == [("/a", False, data)]
