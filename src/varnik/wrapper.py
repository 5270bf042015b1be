"""Wrappers: the objects whose methods a host carries out.

A test asks a host to run a wrapper call with a wrapper request, a mapping
with the keys "wrapper" (the wrapper object), "method" (the name of one of
its methods) and "params" (the method's parameters)::

    host.run_wrapper_method({"wrapper": w, "method": "script", "params": {}})

The host asks ``w.can("script")``; a wrapper answers with the bound method
that performs the call, or None when it has no such method.  A wrapper's
``session_type`` tells a host which of its session handlers, if any, takes
the call further: a host whose member ``_<session_type>_method`` exists
hands it the wrapper and what the method returned.
"""

from typing import Any, Callable, Iterable, List, Optional, Union


class Wrapper:
    """The base of wrappers.

    Its public methods (those whose names do not begin with "_") other than
    :meth:`can` are the methods a host may perform.
    """

    #: The session type that picks a host's session handler, or None for none.
    session_type: Optional[str] = None

    def can(self, method: Any) -> Optional[Callable[..., Any]]:
        """The bound public method named ``method``, or None when there is none."""
        if not isinstance(method, str) or method.startswith("_") or method == "can":
            return None
        found = getattr(self, method, None)
        return found if callable(found) else None


class ScriptWrapper(Wrapper):
    """A Python script for a host with a "raspi_cmd" session handler to run.

    ``lines`` are the script's lines without line ends, or the script's
    text as one ``str``, which is cut into its lines as :meth:`from_text`
    does (so ``ScriptWrapper("import os\\nprint(os.getcwd())")`` is a
    script of two lines).  ``name`` names the wrapper in messages
    (``str()`` gives it).  Its one method, :meth:`script`, returns the
    lines; the Pelm host writes them to the target and runs them with
    "python".
    """

    session_type = "raspi_cmd"

    def __init__(self, lines: Union[str, Iterable[str]], name: str = "script") -> None:
        self.lines: List[str] = _split_text(lines) if isinstance(lines, str) else list(lines)
        self.name = name

    @classmethod
    def from_text(cls, text: str, name: str = "script") -> "ScriptWrapper":
        """The wrapper of a script's source text.

        The text is cut at line feeds only, so a file written from the lines
        (each ended with a line feed) holds the same text, a line feed at its
        end added if it had none.
        """
        return cls(_split_text(text), name)

    def script(self) -> List[str]:
        """The script's lines, in a new list."""
        return list(self.lines)

    def __str__(self) -> str:
        return self.name

    def __repr__(self) -> str:
        return "ScriptWrapper(<%d lines>, name=%r)" % (len(self.lines), self.name)


def _split_text(text: str) -> List[str]:
    """The lines of a script's text, cut at line feeds; a line feed at the end adds no empty line."""
    lines = text.split("\n")
    if lines[-1] == "":
        lines.pop()
    return lines
