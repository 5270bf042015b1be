"""Import scenarios: small scripts run in fresh interpreters against a stand-in framework tree.

The module initialises at most once per process, so every import scenario
runs in a child interpreter of its own, with the root of a tree
(``varnik_standin.tree``) on its path and ``probe`` copied there as
``_probe.py``; the script reports back through ``emit``.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any, Dict, List, Optional

from varnik_standin import tree

HERE = Path(__file__).resolve().parent
MARK = "@@probe@@"


class FrameworkTree:
    """A temporary stand-in framework with a copy of the built extension."""

    def __init__(self, root: Path, ext_path: str) -> None:
        self.root = root
        tree.make_tree(str(root), ext_path)
        self.ext = Path(tree.module_path(str(root)))
        shutil.copyfile(str(HERE / "probe.py"), str(root / "_probe.py"))

    def write(self, rel: str, text: str) -> None:
        """Write (or replace) the file ``rel`` of the tree, dedenting ``text``."""
        path = self.root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))

    def run_all(self, code: str, timeout: float = 120,
                extra_env: Optional[Dict[str, str]] = None) -> List[Dict[str, Any]]:
        """Run ``code`` in a fresh interpreter (``extra_env`` added to its environment);
        every report it emitted."""
        env = dict(os.environ, **(extra_env or {}))
        env["PYTHONPATH"] = os.pathsep.join(
            [str(self.root)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        env["PELM_TEST_EXT"] = str(self.ext)
        script = "from _probe import *\n" + textwrap.dedent(code)
        proc = subprocess.run([sys.executable, "-c", script], cwd=str(self.root), env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              universal_newlines=True, timeout=timeout)
        reports = [json.loads(line[len(MARK):]) for line in proc.stdout.splitlines()
                   if line.startswith(MARK)]
        if proc.returncode != 0 or not reports:
            raise AssertionError("child failed (rc %d)\nstdout:\n%s\nstderr:\n%s"
                        % (proc.returncode, proc.stdout, proc.stderr))
        return reports

    def run(self, code: str, timeout: float = 120,
            extra_env: Optional[Dict[str, str]] = None) -> Dict[str, Any]:
        """Run ``code`` in a fresh interpreter; its one report."""
        reports = self.run_all(code, timeout, extra_env)
        assert len(reports) == 1, reports
        return reports[0]
