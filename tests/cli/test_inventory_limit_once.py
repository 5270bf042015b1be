"""--limit given twice: refused before anything runs, since either one alone would run on what the other leaves out."""

import subprocess
import sys
from pathlib import Path
from typing import List

import pytest

pytestmark = pytest.mark.usefixtures("pelm_module")


@pytest.mark.parametrize("limits", [
    ["--limit", "!b", "--limit", "g"],  # the last alone would run b too
    ["--limit", "g", "--limit", "!b"],
    ["--limit=g", "--limit="],
])
def test_a_second_limit_is_refused(tmp_path: Path, limits: List[str]) -> None:
    (tmp_path / "lab.ini").write_text("[g]\na ansible_connection=local\nb ansible_host=10.0.0.1\n")
    job = tmp_path / "job.py"
    job.write_text("open('ran', 'w').close()\n")
    done = subprocess.run([sys.executable, "-m", "varnik", "run", "--inventory", str(tmp_path / "lab.ini")] + limits
                          + ["--root", str(tmp_path / "root"), str(job)], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines()[-1] == ("pelm run: error: argument --limit: given twice: join the patterns "
                                            "into one with ':' (A:!B, A:&B)")
    assert sorted(tmp_path.rglob("ran")) == []
