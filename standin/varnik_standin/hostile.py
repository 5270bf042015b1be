"""Hostile doubles: the error a faulty framework operation raises, and an object whose truth test raises it.

The module's tests, the hostile-input test and the stress tools' scenarios
all hand the module such objects and check that the error comes out of the
call unchanged, so they share one ``Boom``: an error that nothing else
raises, caught by nothing but the checks.
"""

from typing import Callable, Optional


class Boom(Exception):
    """The error that a faulty framework operation raises."""


class BadBool:
    """An object whose truth test raises :class:`Boom` ("__bool__").

    ``note``, when given, is called with "__bool__ raises" first: a test that
    logs the framework's calls sees the truth test among them.
    """

    def __init__(self, note: Optional[Callable[[str], None]] = None) -> None:
        self.note = note

    def __bool__(self) -> bool:
        if self.note is not None:
            self.note("__bool__ raises")
        raise Boom("__bool__")
