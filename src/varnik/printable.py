"""Text from elsewhere made safe to show on a terminal: control characters written as OpenSSH writes them.

A board's text (an SSH identification line, a lock record, an error string
of its server, a script's line in prefixed output) may hold escape
sequences that retitle or clear the user's terminal, or a carriage return
that makes the rest of a line read as another one.  :func:`printable`
writes every control character of such a text, except tab, as OpenSSH's
client writes them in its messages: each byte of its UTF-8 form as a
backslash and three octal digits (ESC is ``\\033``).  Characters that an
undecodable byte became (``surrogateescape``) are written as that byte.
Everything else, backslashes included, stays as it is, so the function
may be applied to a text more than once.
"""

import re

__all__ = ["printable"]

#: What is escaped: C0 controls but tab, DEL, C1 controls, the line and
#: paragraph separators, the bidirectional overrides and isolates (which
#: reorder what follows them on the screen), and lone surrogates.
_UNSAFE = re.compile("[\x00-\x08\x0a-\x1f\x7f-\x9f\u2028\u2029\u202a-\u202e\u2066-\u2069\ud800-\udfff]")


def _octal(match: "re.Match[str]") -> str:
    character = match.group()
    if "\udc80" <= character <= "\udcff":  # a byte that was not UTF-8, as surrogateescape keeps it
        data = bytes([ord(character) - 0xDC00])
    else:
        data = character.encode("utf-8", "surrogatepass")
    return "".join("\\%03o" % byte for byte in data)


def printable(text: str) -> str:
    """``text`` with its control characters (tab aside) written as ``\\ooo`` octal escapes of their bytes."""
    if _UNSAFE.search(text) is None:
        return text
    return _UNSAFE.sub(_octal, text)
