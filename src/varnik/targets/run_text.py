"""The POSIX sh text that starts a run on a board, and what it says when a step before the program fails.

A board's login shell may be any shell (bash, dash, zsh, fish, tcsh), and
each quotes its own way: a value quoted for one is code for another.  So
the login shell is handed only :func:`login_line`, a line that every shell
reads the same (``exec /bin/sh -c '...'`` around a fixed POSIX text, the
run's random token its only variable part, of letters, digits and dashes),
and the run's own text (the working directory, the variables, the program
and its arguments, each quoted for POSIX sh alone) comes on the command's
standard input, behind a line that is the token.

The login shell reads its startup files before it runs that line (bash
its ``~/.bashrc`` for a command of sshd's, zsh ``~/.zshenv``, fish its
``config.fish``, tcsh ``~/.tcshrc``), and one of them may read standard
input, all of it or part.  So the ``sh -c`` text reads line after line,
as data, up to the token's line, and only then starts ``/bin/sh -s`` on
what follows; a startup file that read that line or anything before it
leaves the token unseen, and no part of the run's text is ever run from
the middle.  ``/bin/sh -s`` reads the text up to its last line, the
``exec`` of the program; the program then reads the rest of standard
input: nothing, as the input ends after that line.

The last line before the ``exec`` writes :func:`started_line` on standard
error: a run whose output lacks it never started its program.

A run as another user (:class:`Sudo`) ``exec``'s ``sudo`` in place of the
program (sudo keeps the script lock's descriptor while the program runs),
with a fixed ``/bin/sh -c`` text of ours that writes the start line and
``exec``'s the program through ``env`` with the run's variables (sudo's
own rules would drop them): the start line then says that sudo
let the run through.  The user's name is checked against a strict rule
and every word is quoted, so nothing from outside reaches a shell as
code.  A password for sudo goes in a here-document of the run's text,
which sudo reads with ``-S``: never on a command line or in a variable;
the program's standard input is /dev/null, so it never sees the password.

A step before the program that fails (the working directory is missing, is
not a directory, or cannot be entered; the run's text was read by someone
else) ends the run with :data:`SETUP_FAILED` after one line on standard
error that starts with the run's own random token: the program never ran,
and no program could have printed that line, so the two are never confused
with a status of the program.
"""

import re
import secrets
import shlex
from typing import Callable, Mapping, Optional, Sequence, Tuple

from varnik.targets.base import check_env_name
from varnik.targets.options import Secret

#: What the login shell runs, with the token in place of TOKEN: the input's lines are data up to
#: the token's line, then sh reads the run's text from there.  Inside the single quotes there is
#: no quote, backslash, "!" or line end, so every login shell hands the text to sh as it is.
_LOGIN_TEXT = ('while read -r line; do [ "$line" = TOKEN ] && exec /bin/sh -s; done; '
               'echo TOKEN text unread >&2; exit %d')

#: The exit status of a run whose steps before the program failed (told apart by the token's line).
SETUP_FAILED = 125

#: What the run's text says of a working directory it could not enter, and how that reads.
CWD_FAILURES = {
    "missing": "does not exist",
    "notdir": "is not a directory",
    "denied": "cannot be entered (no search permission)",
}

#: Variables set for every run unless the caller's environment names them: Python's output
#: is unbuffered, so that what a script prints arrives as it prints it and is not lost when
#: the run is cut short.
DEFAULT_ENV = {"PYTHONUNBUFFERED": "1"}

#: The user names that a run may ask sudo for: those that Debian's useradd makes (at most 32 bytes).
_USER_NAME = re.compile(r"[a-z_][a-z0-9_-]{0,30}\$?\Z")


class Sudo:
    """How a run goes through sudo: as ``user``, with ``password`` for sudo when it needs one.

    Without a password, sudo runs with ``-n``: one that would ask for a
    password refuses at once instead.
    """

    __slots__ = ("user", "password")

    def __init__(self, user: str = "root", password: Optional[Secret] = None) -> None:
        if not isinstance(user, str) or not _USER_NAME.match(user):
            raise ValueError("%r is not a user name that sudo may run as (lower-case letters, digits, _ and -, "
                             "not starting with a digit or -, at most 32)" % (user,))
        if password is not None:
            if not isinstance(password, Secret):
                raise TypeError("the password for sudo is a Secret, not %s" % type(password).__name__)
            if any(c in password.reveal() for c in "\n\r\0"):
                raise ValueError("a password for sudo is one line, without NUL")
        self.user = user
        self.password = password

    def __repr__(self) -> str:
        return "Sudo(user=%r%s)" % (self.user, ", with a password" if self.password is not None else "")

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Sudo) and (self.user, self.password is None) == (other.user, other.password is None)

    def __hash__(self) -> int:
        return hash(self.user)


def new_token() -> str:
    """A token of one run, which nothing else on the board knows."""
    return "pelm-run-" + secrets.token_hex(12)


def login_line(token: str) -> str:
    """The line for the login shell of a run with ``token``: it starts ``/bin/sh`` on the text behind the token."""
    if not re.match(r"[a-z0-9-]+\Z", token):
        raise ValueError("a run's token is letters, digits and dashes, not %r" % (token,))
    return "exec /bin/sh -c '%s'" % (_LOGIN_TEXT % SETUP_FAILED).replace("TOKEN", token)


def run_input(command: Sequence[str], env: Optional[Mapping[str, str]], cwd: Optional[str], token: str,
              guard: Callable[[str], str] = lambda text: text, sudo: Optional[Sudo] = None) -> str:
    """The standard input of the run of :func:`login_line`: the token's line, then :func:`run_text`.

    ``guard`` may put steps of its own before the run's text (the board's
    script lock, see :mod:`varnik.targets.ssh.lock`).
    """
    return token + "\n" + guard(run_text(command, env, cwd, token, sudo))


def run_text(command: Sequence[str], env: Optional[Mapping[str, str]], cwd: Optional[str], token: str,
             sudo: Optional[Sudo] = None, exec_program: bool = True) -> str:
    """The POSIX sh text that runs ``command`` in ``cwd`` with ``env`` (and :data:`DEFAULT_ENV`).

    The program is ``exec``'d, so that the server sees how it ended itself;
    with ``exec_program`` false the shell waits for it and ends with its
    status, 128 + N for signal N, for a client that hears only statuses.
    ``cwd`` is absolute or taken from the login directory; ``token`` marks
    the line of a failed step (see :func:`setup_failure`).  With ``sudo``,
    sudo runs the program as its user (see the module documentation).
    """
    if isinstance(command, (str, bytes)) or not command:
        raise ValueError("a command is a non-empty list of program and arguments, not %r" % (command,))
    words = [str(word) for word in command]
    if any("\0" in word for word in words):
        raise ValueError("a command cannot hold a NUL character")
    variables = dict(DEFAULT_ENV)
    for name, value in (env or {}).items():
        if not isinstance(name, str):
            raise TypeError("environment variable names are str, not %r" % (name,))
        check_env_name(name)
        if not isinstance(value, str):
            raise TypeError("the value of environment variable %s must be a str, not %s"
                            % (name, type(value).__name__))
        if "\0" in value:
            raise ValueError("the value of environment variable %s holds a NUL character" % name)
        variables[name] = value
    lines = []
    if cwd is not None:
        if not isinstance(cwd, str):
            raise TypeError("cwd must be a str, not %s" % type(cwd).__name__)
        if not cwd or "\0" in cwd:
            raise ValueError("cwd %r is not a directory name" % (cwd,))
        # "./" keeps CDPATH and the operand "-" out of a relative name.
        where = shlex.quote(cwd if cwd.startswith("/") else "./" + cwd)
        lines += [
            "if ! cd -- %s 2>/dev/null; then" % where,
            "  if [ ! -e %s ]; then why=missing" % where,
            "  elif [ ! -d %s ]; then why=notdir" % where,
            "  else why=denied; fi",
            "  printf '%%s\\n' '%s cwd '\"$why\" >&2" % token,
            "  exit %d" % SETUP_FAILED,
            "fi",
        ]
    if sudo is not None:
        return "\n".join(lines + [_sudo_line(words, variables, token, sudo, exec_program)]) + "\n"
    lines += ["export %s=%s" % (name, shlex.quote(value)) for name, value in variables.items()]
    # Every step went well: say so (see started_line), then the program.
    lines.append("printf '%%s\\n' '%s' >&2" % started_line(token).rstrip("\n"))
    # The last line: the shell reads no further, and the program's input ends there.
    program = "exec " + " ".join(shlex.quote(word) for word in words)
    lines.append(program if exec_program else _waited(program))
    return "\n".join(lines) + "\n"


def _waited(program: str, redirect: str = "") -> str:
    """``program`` (an ``exec`` line) in a subshell that the shell waits for, then ends with its status.

    The subshell is given the standard error; the waiting shell's own is
    /dev/null, where dash's "Killed" for a program that a signal ended goes.
    ``redirect`` ends the program's line (a here-document, which the
    subshell's closing parenthesis follows on a line of its own).
    """
    return "exec 3>&2 2>/dev/null; (%s 2>&3 3>&-%s); exit $?" % (program, redirect + "\n" if redirect else "")


def _sudo_line(words: Sequence[str], variables: Mapping[str, str], token: str, sudo: Sudo,
               exec_program: bool = True) -> str:
    """The last line of a run through ``sudo``: ``exec sudo ... /bin/sh -c TEXT sh VAR=VALUE... PROGRAM ARG...``.

    With ``exec_program`` false the shell waits for sudo (see :func:`run_text`).
    """
    if "=" in words[0]:
        raise ValueError("a program run through sudo is not named with '=' (env would take it for a variable): %r"
                         % (words[0],))
    # The shell of sudo's: its input is /dev/null (what is left of a password's here-document
    # stays unread), then the start line, then the program with the variables.  The script
    # lock stays with sudo, which keeps the descriptor while the program runs.
    inner = "exec </dev/null; printf '%%s\\n' '%s' >&2; exec env -- \"$@\"" % started_line(token).rstrip("\n")
    how = ["-n"] if sudo.password is None else ["-S", "-p", ""]
    words = how + ["-u", sudo.user, "--", "/bin/sh", "-c", inner, "sh"] \
        + ["%s=%s" % item for item in variables.items()] + list(words)
    line = "exec sudo " + " ".join(shlex.quote(word) for word in words)
    if sudo.password is None:
        return line if exec_program else _waited(line)
    end = token + "-password"  # a random word: no line of a password is it
    here = " <<'%s'\n%s\n%s" % (end, sudo.password.reveal(), end)
    return line + here if exec_program else _waited(line, here)


def started_line(token: str) -> str:
    """The line on standard error that says the steps before the program went well, just before its ``exec``.

    Without it the program never started, whatever the status: the login
    shell did not run the run's line (``nologin``, a server's
    ``ForceCommand``), or it ended before.
    """
    return "%s start\n" % token


def sudo_failure(rc: int, stderr: str, sudo: Sudo) -> Tuple[int, str]:
    """(exit status, why) of a run through ``sudo`` that did not start: sudo is missing or said no.

    77 (EX_NOPERM) for a refusal of sudo's (a password needed or wrong, a
    user that may not run the command), 127 for a board without sudo, 64
    for a user that the board does not have.
    """
    said = [line.strip() for line in stderr.splitlines() if line.strip()]

    def line_with(*words: str) -> Optional[str]:
        return next((line for line in said if any(word in line for word in words)), None)
    last = said[-1] if said else "it said nothing (status %d)" % rc
    if rc == 127 and _not_found("sudo", stderr):
        return 127, "there is no sudo (%s): install it (Debian: apt install sudo), or run without sudo" % last
    unknown = line_with("unknown user")
    if unknown is not None:
        return 64, "sudo knows no user %s there (%s)" % (sudo.user, unknown)
    if sudo.password is None and line_with("password is required") is not None:
        return 77, "sudo asks for a password to run as %s: give one (--sudo-password-file)" % sudo.user
    why = line_with("incorrect password", "not in the sudoers", "not allowed", "may not run") or last
    return 77, "sudo refused to run the script as %s: %s" % (sudo.user, why)


def _not_found(program: str, stderr: str) -> bool:
    """Whether ``stderr`` is the run's /bin/sh saying that it found no ``program`` (dash, busybox, bash)."""
    return re.search(r"(^|[\s:])(exec: )?%s: (command )?not found" % re.escape(program), stderr, re.MULTILINE) \
        is not None


def setup_failure(rc: int, stderr: str, token: str) -> Optional[Tuple[str, str]]:
    """(step, reason) when a run with ``token`` ended in a failed step before its program, else None."""
    if rc != SETUP_FAILED:
        return None
    found = re.search(r"^%s (\w+) (\w+)$" % re.escape(token), stderr, re.MULTILINE)
    return (found.group(1), found.group(2)) if found else None


def without_token_lines(text: str, token: str) -> str:
    """``text`` without the lines that the run's text wrote with ``token``."""
    return re.sub(r"^%s [^\n]*\n?" % re.escape(token), "", text, flags=re.MULTILINE)
