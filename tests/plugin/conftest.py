"""Fixtures of the pytest plugin's tests: inner pytest runs (pytester) against local roots.

The inner runs load the plugin as any run does, through the entry point of
the installed package.  Most run in this process; those with pytest-xdist
run in a child.  The SSH library and the compiled module are imported here,
before pytester's snapshot of the loaded modules, so that the in-process
runs share them instead of loading them anew each time (the crypto
library's compiled part loads once per process only).
"""

import importlib
import os
from pathlib import Path
from typing import Callable, List

import pytest

import varnik.targets.ssh  # noqa: F401  (loaded once; see above)

try:
    importlib.import_module("varnik.host.service.pelm")
    NO_MODULE = None
except ImportError as exc:
    NO_MODULE = str(exc)

@pytest.fixture
def inner(pytester: pytest.Pytester, monkeypatch: pytest.MonkeyPatch) -> pytest.Pytester:
    """A pytester whose runs see no real state directory, no ssh-agent and no outer xdist worker.

    Its runs leave out the property-testing plugin, which would load its
    library anew in every run of this process.
    """
    monkeypatch.setenv("PYTEST_ADDOPTS", "-p no:hypothesispytest")
    monkeypatch.setenv("PELM_ROOT", str(pytester.path / "default-root"))
    monkeypatch.delenv("PELM_PYTHON", raising=False)
    monkeypatch.delenv("SSH_AUTH_SOCK", raising=False)
    for name in ("PYTEST_XDIST_AUTO_NUM_WORKERS", "PYTEST_XDIST_WORKER", "PYTEST_XDIST_WORKER_COUNT"):
        monkeypatch.delenv(name, raising=False)
    return pytester


@pytest.fixture
def lab(inner: pytest.Pytester) -> pytest.Pytester:
    """An inner pytester for runs that drive targets: they need the compiled module."""
    if NO_MODULE is not None:
        if os.environ.get("CI"):
            pytest.fail("the compiled pelm module is not importable: %s" % NO_MODULE)
        pytest.skip("the compiled pelm module is not built: %s" % NO_MODULE)
    return inner


@pytest.fixture
def boards(pytester: pytest.Pytester) -> Callable[[int], List[Path]]:
    """Make local roots board1..boardN below the pytester directory."""

    def make(count: int) -> List[Path]:
        roots = []
        for n in range(1, count + 1):
            root = pytester.path / "boards" / ("board%d" % n)
            root.mkdir(parents=True, exist_ok=True)
            roots.append(root)
        return roots

    return make
