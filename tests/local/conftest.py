"""The local target's and the Linux host's tests: the local-root fixtures they share with tests/cli."""

from varnik_standin.local_fixtures import (  # noqa: F401  (fixtures, found by pytest by their names)
    _no_real_state_dir,
    host,
    outside,
    pelm_module,
    root,
    script,
    target,
)
