"""pelm run on a target that another run holds: runs one at a time, each with its own script, or 75."""

import json
import re
import subprocess
import time
from pathlib import Path

import pytest

from varnik.targets.local import LOCK_NAME, LocalTarget
from varnik_standin.clitools import PELM, pelm

pytestmark = pytest.mark.usefixtures("pelm_module")


def test_ten_pairs_of_runs_at_once_on_one_root_each_get_their_own_output(root: Path, tmp_path: Path) -> None:
    procs = []
    for i in range(20):
        job = tmp_path / ("job%d.py" % i)
        job.write_text("import time\nprint('job %d')\ntime.sleep(0.05)\nprint('job %d done')\n" % (i, i))
        procs.append(subprocess.Popen(PELM + ["run", "--root", str(root), str(job)],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True))
    results = [(proc.wait(timeout=120), proc.stdout.read(), proc.stderr.read())  # type: ignore[union-attr]
               for proc in procs]
    for proc in procs:
        proc.stdout.close()  # type: ignore[union-attr]
        proc.stderr.close()  # type: ignore[union-attr]
    assert [result[:2] for result in results] == [(0, "job %d\njob %d done\n" % (i, i)) for i in range(20)]
    # A run that waited a second or more for the lock says so, once, and names the holder.
    waited = re.compile(r"pelm: waiting for local's lock, held by process \d+ of .* since .*\n\Z")
    assert [err for _, _, err in results if err and not waited.match(err)] == []
    assert (root / LOCK_NAME).read_bytes() == b""  # no holder recorded, and the lock is free:
    with LocalTarget(root=str(root)).lock(timeout=0):
        pass


def test_a_busy_target_without_waiting_is_75_naming_the_holder(root: Path, tmp_path: Path) -> None:
    job = tmp_path / "job.py"
    job.write_text("print('ran')\n")
    with LocalTarget(root=str(root)).lock():
        holder = json.loads((root / LOCK_NAME).read_text())
        started = time.monotonic()
        done = pelm("run", "--root", str(root), "--lock-timeout", "0", str(job))
        took = time.monotonic() - started
        waited = pelm("run", "--root", str(root), "--lock-timeout", "0.5", str(job))
    assert (done.returncode, done.stdout) == (75, "")
    [line] = done.stderr.splitlines()
    assert line.startswith("pelm: error: local is busy: its lock (%s) is held by process %d of %s on %s since "
                           % (root / LOCK_NAME, holder["pid"], holder["user"], holder["machine"]))
    assert took < 10
    assert waited.returncode == 75 and "waited 0.5 s" in waited.stderr
    assert (root / "opt" / "custom_raspi_cmd.py").exists() is False
