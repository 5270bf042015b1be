"""The module-only wheel (dist/module) beside a varnik framework that is not ours.

A fresh virtual environment gets the tests' stand-in framework
(standin/varnik_standin/framework, with framework.toml) as a package of its own, then the wheel built from dist/module.  The wheel must
add the one extension file and its dist-info and change nothing of the
framework; the module's tests (tests/module) then run in that environment,
importing the module from there on top of the stand-in framework, and
uninstalling the wheel takes away that one file again.

Building needs cmake and the package index (for pytest, setuptools and
scikit-build-core, from pip's cache when it has them); without them the
test is skipped.  ``-m "not wheel_build"`` leaves it out.
"""

import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
import xml.etree.ElementTree as ET
from pathlib import Path
from typing import Dict, List, Optional

import pytest

pytestmark = pytest.mark.wheel_build

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
EXT_NAME = "varnik/host/service/pelm" + sysconfig.get_config_var("EXT_SUFFIX")
#: What the environment needs besides the two packages under test.
TOOLS = ["pytest>=7", "setuptools>=61", "wheel", "scikit-build-core>=0.10,<2"]


def run(cmd: List[str], env: Dict[str, str], cwd: Optional[Path] = None) -> "subprocess.CompletedProcess[str]":
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True,
                          stdin=subprocess.DEVNULL, env=env, cwd=None if cwd is None else str(cwd))


def checked(cmd: List[str], env: Dict[str, str], cwd: Optional[Path] = None) -> str:
    done = run(cmd, env, cwd)
    assert done.returncode == 0, "%s\n%s" % (" ".join(cmd), done.stdout[-4000:])
    return done.stdout


def snapshot(top: Path) -> Dict[str, str]:
    """Every file under ``top`` (relative, with / separators) and the SHA-256 of its bytes."""
    found = {}
    for path in top.rglob("*"):
        if path.is_file() and "__pycache__" not in path.parts:
            found[path.relative_to(top).as_posix()] = hashlib.sha256(path.read_bytes()).hexdigest()
    return found


@pytest.fixture(scope="module")
def env() -> Dict[str, str]:
    """Environment variables for the child processes: no trace of this test run's environment."""
    if shutil.which("cmake") is None:
        pytest.skip("cmake is needed to build the module-only wheel")
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "VIRTUAL_ENV", "PYTHONHOME", "PYTEST_ADDOPTS", "PYTEST_CURRENT_TEST")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "4")
    return env


def test_module_wheel_beside_another_framework(tmp_path: Path, env: Dict[str, str]) -> None:
    venv = tmp_path / "venv"
    checked([sys.executable, "-m", "venv", str(venv)], env=env)
    python = str(venv / "bin" / "python")
    tools = run([python, "-m", "pip", "install", "-q", *TOOLS], env=env)
    if tools.returncode:
        pytest.skip("could not install %s from the package index: %s" % (" ".join(TOOLS), tools.stdout[-800:]))
    site = Path(checked([python, "-c", "import sysconfig; print(sysconfig.get_paths()['platlib'])"],
                        env=env).strip())

    # The framework, installed from a copy (a build writes beside its sources).
    # The tests' one stand-in framework, laid out as a distribution of its own
    # (framework.toml); then the stand-in's helpers that the module's tests use.
    framework_src = tmp_path / "framework"
    shutil.copytree(str(ROOT / "standin" / "varnik_standin" / "framework" / "varnik"), str(framework_src / "varnik"))
    shutil.copy(str(HERE / "framework.toml"), str(framework_src / "pyproject.toml"))
    checked([python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps", str(framework_src)],
            env=env)
    shutil.copytree(str(ROOT / "standin"), str(tmp_path / "standin"))
    checked([python, "-m", "pip", "install", "-q", "--no-build-isolation", "--no-deps", str(tmp_path / "standin")],
            env=env)
    framework_files = {rel for rel in snapshot(site) if rel.startswith("varnik/")}
    assert "varnik/__init__.py" in framework_files and "varnik/host/linux/linux.py" in framework_files
    before = snapshot(site)

    # The wheel: exactly the extension and its dist-info.
    wheels = tmp_path / "wheels"
    checked([python, "-m", "pip", "wheel", "-q", "--no-build-isolation", "--no-deps", "-w", str(wheels),
             str(ROOT / "dist" / "module")], env=env)
    [wheel] = list(wheels.glob("pelm_module-*.whl"))
    checked([python, "-m", "pip", "install", "-q", "--no-deps", str(wheel)], env=env)
    after = snapshot(site)
    assert [rel for rel in before if after.get(rel) != before[rel]] == [], "changed or removed"
    added = sorted(set(after) - set(before))
    outside_dist_info = [rel for rel in added if not rel.startswith("pelm_module-")]
    assert outside_dist_info == [EXT_NAME]
    [record] = [rel for rel in added if rel.endswith(".dist-info/RECORD")]
    recorded = [line.split(",")[0] for line in (site / record).read_text().splitlines() if line]
    assert [rel for rel in recorded if not rel.startswith("pelm_module-")] == [EXT_NAME]

    # The module in that environment comes from there and sits on the stand-in framework.
    probe = checked([python, "-c", (
        "import varnik, varnik.host.linux.linux as li, varnik.host.service.pelm as m\n"
        "print(varnik.__doc__.split()[:2], m.__file__, m.Pelm.__bases__ == (li.Linux,))\n"
        "print(m.Pelm().run_wrapper_method({'wrapper': None}))")], env=env, cwd=tmp_path).split("\n")
    assert probe[0] == "['A', 'stand-in'] %s True" % (site / EXT_NAME)
    assert probe[1] == "{'wrapper': None}"  # delegated: the stand-in's Linux hands the request back

    # The module's tests, run in that environment: every one passes.
    report = tmp_path / "report.xml"
    done = run([python, "-m", "pytest", "-p", "no:cacheprovider", "-q", "--junitxml", str(report),
                str(ROOT / "tests" / "module")], env=env, cwd=tmp_path)
    assert done.returncode == 0, done.stdout[-6000:]
    passed: Dict[str, int] = {}
    for case in ET.parse(str(report)).iter("testcase"):
        assert not [c.tag for c in case if c.tag in ("failure", "error")], case.attrib
        if not [c for c in case if c.tag == "skipped"]:
            module = next(part for part in case.attrib["classname"].split(".") if part.startswith("test_"))
            passed[module] = passed.get(module, 0) + 1
    # Wrapper calls, command scripts, the class and its import all ran.
    for module in ("test_dispatch", "test_runner", "test_class", "test_import"):
        assert passed.get(module, 0) >= 5, passed

    # Uninstalling takes the one file away and leaves the framework as it was.
    checked([python, "-m", "pip", "uninstall", "-q", "-y", "pelm-module"], env=env)
    assert snapshot(site) == before
