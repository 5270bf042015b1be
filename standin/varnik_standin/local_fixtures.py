"""Fixtures of the tests of the pelm command and of the local target: a local target below a temporary root.

The conftest files of tests/cli and tests/local import them, so both folders
have the same ones; ``_no_real_state_dir`` applies to every test there.
"""

import importlib
import os
import threading
from pathlib import Path
from typing import Any, Iterator, List

import pytest

from varnik.host.linux.linux import Linux
from varnik.targets.errors import TargetBusyError
from varnik.targets.local import LocalTarget


@pytest.fixture(autouse=True)
def _no_real_state_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """Keep every test, and every pelm it starts, off the user's state directory."""
    monkeypatch.setenv("PELM_ROOT", str(tmp_path / "default-root"))
    monkeypatch.delenv("PELM_PYTHON", raising=False)


@pytest.fixture
def root(tmp_path: Path) -> Path:
    path = tmp_path / "root"
    path.mkdir()
    return path


@pytest.fixture
def outside(tmp_path: Path) -> Path:
    """A directory beside the root with a file that no target operation may touch."""
    d = tmp_path / "outside"
    d.mkdir()
    (d / "victim").write_text("keep\n")
    return d


@pytest.fixture
def script(tmp_path: Path) -> Any:
    """Writes a script file below the test's directory: ``script(text, name="job.py")`` gives its path."""
    def make(text: str, name: str = "job.py") -> str:
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return str(path)
    return make


@pytest.fixture
def target(root: Path) -> Iterator[LocalTarget]:
    with LocalTarget(root=str(root)) as t:
        yield t


@pytest.fixture
def host(target: LocalTarget) -> Iterator[Linux]:
    with Linux(target) as h:
        yield h


@pytest.fixture
def pelm_module() -> object:
    """The compiled module; the tests that need it skip without it, except under CI."""
    try:
        module = importlib.import_module("varnik.host.service.pelm")
    except ImportError as exc:
        if os.environ.get("CI"):
            pytest.fail("the compiled pelm module is not importable: %s" % exc)
        pytest.skip("the compiled pelm module is not built: %s" % exc)
    return module


def busy(root: Path) -> bool:
    """Whether another target of the same root, in another thread, finds the lock held."""
    found: List[bool] = []

    def try_it() -> None:
        try:
            with LocalTarget(root=str(root)).lock(timeout=0):
                found.append(False)
        except TargetBusyError:
            found.append(True)
    thread = threading.Thread(target=try_it)
    thread.start()
    thread.join()
    return found[0]
