"""pelm run with an inventory beside other targets: a name or a target given twice, said as the user wrote them."""

import os
import subprocess
import sys
from pathlib import Path
from typing import Dict, List, Optional

import pytest

pytestmark = pytest.mark.usefixtures("pelm_module")

#: Leaves a mark in its working directory: a run that should not have happened shows.
MARKS = "open('ran', 'w').close()\n"


def pelm(*args: str, env: Optional[Dict[str, str]] = None) -> "subprocess.CompletedProcess[str]":
    return subprocess.run([sys.executable, "-m", "varnik", "run"] + list(args), timeout=120, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, env=dict(os.environ, **(env or {})))


@pytest.mark.parametrize("inventory, args, message", [
    # One target, named by the inventory and by the command line or a targets file.
    ("h ansible_host=10.0.0.1\n", ["-t", "ssh://10.0.0.1"],
     "target ssh://10.0.0.1 given twice, by --target and by inventory {t}/lab.ini, host h "
     "(both runs would write the same script file)"),
    ("h ansible_connection=local\n", ["-t", "local"],
     "target local given twice, by --target and by inventory {t}/lab.ini, host h "
     "(both runs would write the same script file)"),
    ("h ansible_host=10.0.0.1\n", ["--targets-file", "{t}/lab.txt"],
     "target ssh://10.0.0.1 given twice, by {t}/lab.txt:2 and by inventory {t}/lab.ini, host h "
     "(both runs would write the same script file)"),
    # Two targets under one name: their output could not be told apart.
    ("local ansible_host=10.0.0.1\n", ["-t", "local"],
     "two targets are named local: by --target (local) and by inventory {t}/lab.ini, host local "
     "(ssh://10.0.0.1); rename the inventory's host"),
    ("ssh-board ansible_connection=local\n", ["--targets-file", "{t}/lab.txt", "-t", "local:{t}/x"],
     None),
])
def test_a_target_or_a_name_given_twice(tmp_path: Path, inventory: str, args: List[str],
                                        message: Optional[str]) -> None:
    (tmp_path / "lab.ini").write_text("[g]\n" + inventory)
    (tmp_path / "lab.txt").write_text("# the bench\nssh://10.0.0.1\n")
    script = tmp_path / "job.py"
    script.write_text(MARKS)
    done = pelm("--inventory", str(tmp_path / "lab.ini"), "--connect-timeout", "1", "--parallel", "1",
                "--root", str(tmp_path / "root"), *[a.format(t=tmp_path) for a in args], str(script))
    if message is None:  # names and texts apart: the run goes on (its SSH target fails on its own)
        assert "given twice" not in done.stderr and "named" not in done.stderr, done.stderr
        assert (tmp_path / "root" / "ran").exists() and (tmp_path / "x" / "ran").exists(), done.stderr
        return
    assert done.returncode == 2, done.stderr
    assert done.stderr.splitlines()[-1] == "pelm run: error: " + message.format(t=tmp_path), done.stderr
    assert sorted(tmp_path.rglob("ran")) == []
