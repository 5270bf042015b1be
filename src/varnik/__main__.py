"""``python -m varnik``: the ``pelm`` command."""

import atexit
import os
import sys

from varnik import _startup

_startup.pause()  # until the runs begin (see varnik._startup)

from varnik.cli import main  # noqa: E402  (after the pause, which is the point)


def run() -> None:
    """Run the command and end the process with its status, without the interpreter's teardown.

    Once the command has returned, its runs are over and its hosts closed;
    what the interpreter would still do is tear down every module and
    object one by one (about 25 ms with the SSH target's libraries loaded,
    as long as a short run itself).  The exit handlers still run and both
    outputs are flushed; if flushing fails, the ordinary exit reports it.
    """
    status = main()
    getattr(atexit, "_run_exitfuncs", lambda: None)()
    try:
        for stream in (sys.stdout, sys.stderr):
            if stream is not None:
                stream.flush()
    except (OSError, ValueError):
        sys.exit(status)
    os._exit(status)


if __name__ == "__main__":
    run()
