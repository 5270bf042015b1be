"""varnik: a small test-automation framework for hosts and their targets.

The package holds the pieces that a test host is made of: the enumerations
that describe hosts (:mod:`varnik.config.enum`), the framework's exceptions
(:mod:`varnik.exception`), the base host :class:`varnik.host.linux.linux.Linux`,
the wrappers that hosts run (:mod:`varnik.wrapper`), the targets that hosts
drive (:mod:`varnik.targets`) and the ``pelm`` command-line tool
(:mod:`varnik.cli`).
"""

__version__ = "0.1.0"
