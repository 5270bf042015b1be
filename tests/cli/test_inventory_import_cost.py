"""What pelm run imports for inventories: nothing without one, no YAML library for an INI one."""

import subprocess
import sys
from pathlib import Path
from typing import List

import pytest

pytestmark = pytest.mark.usefixtures("pelm_module")

#: Runs pelm in this process and says, as it ends, which of the inventory's modules it loaded.
SHOWS_MODULES = """\
import atexit, sys
atexit.register(lambda: print(sorted(m for m in ("varnik.inventory", "yaml") if m in sys.modules)))
from varnik.cli import main
sys.exit(main(sys.argv[1:]))
"""


@pytest.mark.parametrize("inventory, loaded", [
    (None, []),
    ("[here]\ncontroller ansible_connection=local\n", ["varnik.inventory"]),
    ("all:\n  hosts:\n    controller: {ansible_connection: local}\n", ["varnik.inventory", "yaml"]),
])
def test_an_inventory_costs_its_imports_only_when_given(tmp_path: Path, inventory: str, loaded: List[str]) -> None:
    job = tmp_path / "job.py"
    job.write_text("print('ran')\n")
    args = ["run", "--root", str(tmp_path / "root"), str(job)]
    if inventory is not None:
        (tmp_path / "lab").write_text(inventory)
        args[1:1] = ["--inventory", str(tmp_path / "lab")]
    done = subprocess.run([sys.executable, "-c", SHOWS_MODULES] + args, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=120)
    # An inventory, even of one host, gives the shape of several targets: its lines behind the host's name.
    shown = "ran\n" if inventory is None else "controller: ran\n"
    assert (done.returncode, done.stdout) == (0, shown + "%r\n" % loaded), done.stderr
