"""The ``pelm`` command: run a Python script on targets through the Pelm host.

::

    pelm run [--target TARGET]... [--targets-file FILE]... [options] SCRIPT [ARG]...
    pelm --help | --version

The script (a file, or ``-`` for standard input) is handed to a Pelm host
as the lines of a "raspi_cmd" wrapper; the host writes it to the target as
``/opt/custom_raspi_cmd.py`` and runs it with "python", the ARGs after it.
The script's standard output and standard error lines are shown on ours as
they come (with several targets, each behind its target's name; with
``--group``, in one block per target; with ``--json``, as one document at
the end, or with several targets one line of JSON per target as each ends),
and ``pelm`` exits with the script's exit status.  See
:mod:`varnik.exit_status` for the statuses of ``pelm``'s own errors.

With several targets, at most ``--parallel`` of them run at once; the host
of each is made when its turn comes and closed when its run ends, so what a
run on a hundred targets holds at a time is that of the runs in progress.
At the end one line on standard error sums up how many succeeded and how
each of the others failed.

Output is never kept in memory: the blocks of ``--group`` and the lines of
``--json`` wait in temporary files.  SIGINT, SIGTERM and SIGHUP stop every
run in progress (their targets' :meth:`~varnik.targets.base.Target.stop`)
and end the command with 128 + the signal's number, after what the scripts
printed so far.

The command's parts: :mod:`~varnik.cli.options` (the command line),
:mod:`~varnik.cli.output` (our outputs and how the runs are shown on them),
:mod:`~varnik.cli.fleet` (the runs) and :mod:`~varnik.cli.entry` (logging
and :func:`main`).
"""

from varnik.cli.entry import main
from varnik.cli.fleet import STOP_GRACE
from varnik.cli.fleet import _Fleet as _Fleet  # noqa: F401  (reached here by tests)
from varnik.cli.fleet import _load_host_class as _load_host_class  # noqa: F401
from varnik.cli.options import EPILOG, MAX_PARALLEL, MAX_SECONDS, CliError, build_parser, read_script
from varnik.cli.output import Outcome

__all__ = ["CliError", "EPILOG", "MAX_PARALLEL", "MAX_SECONDS", "Outcome", "STOP_GRACE", "build_parser",
           "main", "read_script"]
