"""The local target's paths: walked by directory descriptors, so a directory swapped for a link cannot lead out."""

import os
import subprocess
import sys
import time
from pathlib import Path
from typing import Any

import pytest

from varnik.targets.errors import PathEscapeError, TargetError
from varnik.targets.local import LocalTarget

pytestmark = pytest.mark.skipif(os.name != "posix", reason="the local target's walk is POSIX")

# Swaps <root>/opt between a directory and a link to OUTSIDE, as fast as it can, for SECONDS.
SWAPPER = """\
import os, shutil, sys, time
root, outside, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
opt, aside = os.path.join(root, "opt"), os.path.join(root, "opt.aside")
print("swapping", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        os.rename(opt, aside)
    except OSError:
        continue
    try:
        os.symlink(outside, opt)
    except OSError:
        shutil.rmtree(aside, ignore_errors=True)
        continue
    os.unlink(opt)
    try:
        os.rename(aside, opt)
    except OSError:
        shutil.rmtree(aside, ignore_errors=True)
"""


def _write_script(target: LocalTarget) -> None:
    target.delete_file("/opt/s.py")
    target.create_file("/opt/s.py")
    target.write_to_file("/opt/s.py", "print('hello')")
    target.close()


def test_a_directory_swapped_for_a_link_never_lets_a_script_out_of_the_root(root: Path, outside: Path) -> None:
    (root / "opt").mkdir()
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(root), str(outside), "3"],
                               stdout=subprocess.PIPE, universal_newlines=True)
    try:
        assert swapper.stdout is not None and swapper.stdout.readline() == "swapping\n"
        target = LocalTarget(root=str(root))
        done = refused = 0
        end = time.monotonic() + 2.5
        while time.monotonic() < end:
            try:
                _write_script(target)
                done += 1
            except PathEscapeError:
                refused += 1
            except (OSError, TargetError):
                pass  # the directory was away for a moment
    finally:
        swapper.wait(timeout=30)
    assert sorted(p.name for p in outside.iterdir()) == ["victim"]
    assert (outside / "victim").read_text() == "keep\n"
    assert done and refused, (done, refused)  # both sides of the race were met


@pytest.mark.parametrize("link", ["real-opt", "./x/../real-opt", "{root}/real-opt"],
                         ids=["relative", "relative with ..", "absolute inside the root"])
def test_links_that_stay_inside_the_root_are_followed(root: Path, link: str) -> None:
    (root / "real-opt").mkdir()
    (root / "x").mkdir()
    (root / "opt").symlink_to(link.format(root=root))
    target = LocalTarget(root=str(root))
    target.create_file("/opt/s.py")
    target.write_to_file("/opt/s.py", "print(1)")
    target.close()
    assert (root / "real-opt" / "s.py").read_text() == "print(1)\n"
    assert target.host_path("/opt/s.py") == str(root / "real-opt" / "s.py")
    assert target.run(["python", "/opt/s.py"])["stdout"] == "1\n"


@pytest.mark.parametrize("make", [
    lambda root, outside: (root / "opt").symlink_to("../outside"),
    lambda root, outside: (root / "opt").symlink_to(outside),
    lambda root, outside: ((root / "a").symlink_to("b"), (root / "b").symlink_to(outside),
                           (root / "opt").symlink_to("a")),
], ids=["relative", "absolute", "through a chain"])
def test_links_that_lead_outside_are_refused_for_every_operation(root: Path, outside: Path, tmp_path: Path,
                                                                 make: Any) -> None:
    make(root, outside)
    source = tmp_path / "src"
    source.write_text("x\n")
    target = LocalTarget(root=str(root))
    for operation in (lambda: target.create_file("/opt/victim"),
                      lambda: target.put_file(str(source), "/opt/victim"),
                      lambda: target.delete_file("/opt/victim"),
                      lambda: (target.write_to_file("/opt/victim", "x"), target.close()),
                      lambda: target.run(["python", "-c", "pass"], cwd="/opt")):
        with pytest.raises(PathEscapeError):
            operation()
    assert (outside / "victim").read_text() == "keep\n"


def test_a_loop_of_links_is_an_error_not_a_hang(root: Path) -> None:
    (root / "a").symlink_to("b")
    (root / "b").symlink_to("a")
    target = LocalTarget(root=str(root))
    with pytest.raises(OSError, match="symbolic links"):
        target.create_file("/a/s.py")


def test_a_file_where_a_directory_is_expected(root: Path) -> None:
    (root / "opt").write_text("")
    target = LocalTarget(root=str(root))
    with pytest.raises(NotADirectoryError):
        target.create_file("/opt/s.py")
