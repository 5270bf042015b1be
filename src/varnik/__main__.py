"""``python -m varnik``: the ``pelm`` command."""

import sys

from varnik.cli import main

if __name__ == "__main__":
    sys.exit(main())
