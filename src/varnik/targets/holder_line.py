"""The line that starts a board lock's holder (see :mod:`varnik.targets.ssh.lock`), with its token.

Apart from the lock's module, which imports the SSH library, so that a
holder can be started while the command still starts up.
"""

import re
import secrets

#: What the login shell is given, the token in place of TOKEN: it starts the board's python3, which
#: says it is ready and reads its program from the channel; else sh, which says so and reads the
#: holder in sh (flock(1)) from the channel; else it says what is missing.  Nothing is sent on the
#: channel before the holder speaks, so a startup file of the login shell finds nothing there to
#: read.  Inside the single quotes there is no quote, backslash, "!" or line end, so every login
#: shell hands the text to sh as it is.
_HOLDER_LINE = ("exec /bin/sh -c '"
                "command -v python3 >/dev/null 2>&1 && exec python3 -S -E -c "
                "\"import sys;print(sys.argv[1],sys.argv[2],flush=True);exec(sys.stdin.readline())\" TOKEN ready; "
                "command -v flock >/dev/null 2>&1 && echo TOKEN sh && exec /bin/sh -s; "
                "command -v python >/dev/null 2>&1 || echo TOKEN nopython; echo TOKEN none'")


def new_token() -> str:
    """A token of one holder's start, which nothing else on the board knows."""
    return "pelm-lock-" + secrets.token_hex(12)


def holder_line(token: str) -> str:
    """The line for the login shell that starts a holder whose lines begin with ``token``."""
    if not re.match(r"[a-z0-9-]+\Z", token):
        raise ValueError("a holder's token is letters, digits and dashes, not %r" % (token,))
    return _HOLDER_LINE.replace("TOKEN", token)
