"""The command's start-up without the cyclic garbage collector, and its runs with it."""

import subprocess
import sys

import pytest

pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")

WATCH = """\
import gc, sys
frozen = gc.get_freeze_count()  # not 0 on every version: 3.12 starts with some
{before}
import varnik.cli, varnik.cli.fleet
seen = []
fleet_run = varnik.cli.fleet._Fleet.run
def run(self, *args):
    seen.append(gc.isenabled())
    return fleet_run(self, *args)
varnik.cli.fleet._Fleet.run = run
{entry}
status = varnik.cli.main(["run", "--target", "local:" + sys.argv[2], sys.argv[1]])
print(status, start, seen, gc.isenabled(), gc.get_freeze_count() > frozen)
"""


def watch(tmp_path, before: str, entry: str = "") -> str:
    script = tmp_path / "job.py"
    script.write_text("print('hi')\n")
    code = WATCH.format(before=before, entry=entry)
    done = subprocess.run([sys.executable, "-c", code, str(script), str(tmp_path / "root")],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.splitlines()[-1]


def test_the_entry_point_imports_without_the_collector_and_runs_with_it(tmp_path):
    # What `python -m varnik` and the pelm script import first; what start-up made is frozen.
    assert watch(tmp_path, "import varnik.__main__\nstart = gc.isenabled()") == "0 False [True] True True"


def test_a_caller_that_turned_the_collector_off_keeps_it_off(tmp_path):
    before = "gc.disable()\nimport varnik.__main__\nstart = gc.isenabled()"
    assert watch(tmp_path, before) == "0 False [False] False False"


def test_main_called_by_a_program_leaves_the_collector_as_it_is(tmp_path):
    assert watch(tmp_path, "start = gc.isenabled()") == "0 True [True] True False"
