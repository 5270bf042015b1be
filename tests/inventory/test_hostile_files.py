"""Inventories and targets files as a careless or hostile hand gives them: huge, endless, binary, self-aliased."""

import os
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Callable

import pytest

from varnik import targets_file
from varnik.inventory import InventoryError, read_inventory
from varnik.targets_file import TargetsFileError, read_targets

READERS = [
    pytest.param(read_inventory, InventoryError, "inventory", id="inventory"),
    pytest.param(read_targets, TargetsFileError, "targets file", id="targets-file"),
]


def run_bounded(code: str, seconds: float = 60) -> "subprocess.CompletedProcess[str]":
    """Run ``code`` in a child held to 1 GiB of memory: a reader that swallows a file whole fails there, not here."""
    prefix = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
    return subprocess.run([sys.executable, "-c", prefix + textwrap.dedent(code)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=seconds)


@pytest.mark.parametrize("reader, error, what", READERS)
def test_a_file_larger_than_any_lab_is_refused_unread(tmp_path: Path, reader: Callable[[str], object],
                                                      error: type, what: str) -> None:
    # Comments only: read whole, it would be a valid, empty file.
    path = tmp_path / "big"
    line = b"# " + b"x" * 1021 + b"\n"
    with open(str(path), "wb") as f:
        for _ in range(targets_file.MAX_FILE_BYTES // len(line) + 1):
            f.write(line)
    with pytest.raises(error, match=r"%s %s is larger than 16 MiB" % (what, path)) as caught:
        reader(str(path))
    assert caught.value.exit_status == 65


@pytest.mark.parametrize("reader, error, what", READERS)
def test_a_file_of_the_largest_size_is_read(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                           reader: Callable[[str], object], error: type, what: str) -> None:
    text = b"# the bench\nlocal\n"
    monkeypatch.setattr(targets_file, "MAX_FILE_BYTES", len(text))
    path = tmp_path / "lab"
    path.write_bytes(text)
    reader(str(path))  # not refused
    path.write_bytes(text + b"\n")
    with pytest.raises(error, match="larger than"):
        reader(str(path))


@pytest.mark.skipif(not os.path.exists("/dev/zero") or sys.platform == "win32", reason="needs /dev/zero")
@pytest.mark.parametrize("reader", ["varnik.inventory.read_inventory", "varnik.targets_file.read_targets"])
def test_an_endless_file_is_refused(reader: str) -> None:
    module, _, name = reader.rpartition(".")
    done = run_bounded("""
        import %s as m
        try:
            m.%s("/dev/zero")
        except ValueError as exc:
            print(exc.exit_status, exc)
        """ % (module, name))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("65 ") and "/dev/zero is larger than 16 MiB" in done.stdout, done.stdout


@pytest.mark.parametrize("data, message", [
    (b"\x7fELF\x02\x01\x01\x00\x00\x00\x00", r"lab:1: the line holds the control character U\+007F"),
    (b"[g]\nh1\x00\x00\x00\nh2\n", r"lab:2: the line holds the control character U\+0000"),
    # Old Mac line ends: one line, which would otherwise read as one odd host name.
    (b"[g]\rh1\rh2\r", r"lab:1: the line holds the control character U\+000D"),
    (b"[g]\nh1 ansible_user=pi\x1b[2K\n", r"lab:2: the line holds the control character U\+001B"),
])
def test_a_binary_ini_file_says_which_line(tmp_path: Path, data: bytes, message: str) -> None:
    path = tmp_path / "lab"
    path.write_bytes(data)
    with pytest.raises(InventoryError, match=message) as caught:
        read_inventory(str(path))
    assert caught.value.exit_status == 65


def test_tabs_and_crlf_line_ends_are_plain_ini(tmp_path: Path) -> None:
    path = tmp_path / "lab.ini"
    path.write_bytes(b"[g]\r\nh\tansible_host=10.0.0.1\tansible_port=2222\r\n[g:vars]\r\nansible_user=pi\r\n")
    assert [(h.name, h.target) for h in read_inventory(str(path)).hosts] == [("h", "ssh://pi@10.0.0.1:2222")]
