"""The pelm command's tests: each below a temporary directory, off the user's state directory."""

import importlib
import os
from pathlib import Path
from typing import Callable

import pytest


@pytest.fixture(autouse=True)
def _no_real_state_dir(tmp_path: Path, monkeypatch: pytest.MonkeyPatch) -> None:
    """Keep every test, and every pelm it starts, off the user's state directory."""
    monkeypatch.setenv("PELM_ROOT", str(tmp_path / "default-root"))
    monkeypatch.delenv("PELM_PYTHON", raising=False)


@pytest.fixture
def script(tmp_path: Path) -> Callable[..., str]:
    """Writes a script file below the test's directory: ``script(text, name="job.py")`` gives its path."""
    def make(text: str, name: str = "job.py") -> str:
        path = tmp_path / name
        path.write_text(text, encoding="utf-8")
        return str(path)
    return make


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
