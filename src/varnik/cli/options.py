"""pelm's command line: its parser, the checks of its values, and the script it names."""

import argparse
import os
import sys
from typing import TYPE_CHECKING, Any, Dict, Optional, Sequence, Tuple

from varnik import __version__
from varnik.exit_status import ExitStatus, help_text
from varnik.targets import local_files
from varnik.targets.base import DEFAULT_LOCK_TIMEOUT, check_env_name
from varnik.targets.errors import TargetError
from varnik.targets.options import LocalOptions, Secret, SSHOptions, TargetOptions
from varnik.wrapper import ScriptWrapper

if TYPE_CHECKING:
    from varnik.host.linux.linux import RunSettings

#: Targets run at the same time at most, unless --parallel says otherwise: a lab's every board.
MAX_PARALLEL = 64
#: The most --retries takes: with the longest pause between tries, a target given up after 15 minutes.
MAX_RETRIES = 100
#: The longest wait, in seconds, that every wait of the system can make
#: (``poll`` counts milliseconds in a C int): about 24.8 days.
MAX_SECONDS = (2 ** 31 - 1) // 1000

EPILOG = help_text()

class CliError(Exception):
    """An error that ends the command with one line and an exit status."""

    def __init__(self, message: str, status: int) -> None:
        super().__init__(message)
        self.message = message
        self.status = status


def _seconds(text: str, allow_zero: bool = False) -> float:
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number of seconds: %r" % text) from None
    if not (value >= 0 if allow_zero else value > 0) or value == float("inf"):
        raise argparse.ArgumentTypeError("seconds must be %s and finite: %r"
                                         % ("0 or more" if allow_zero else "positive", text))
    if value > MAX_SECONDS:
        raise argparse.ArgumentTypeError("seconds must be at most %d (about 24 days): %r" % (MAX_SECONDS, text))
    return value


def _seconds_or_zero(text: str) -> float:
    return _seconds(text, allow_zero=True)


def _env_setting(text: str) -> Tuple[str, str]:
    name, equals, value = text.partition("=")
    if not equals:
        raise argparse.ArgumentTypeError("not NAME=VALUE: %r" % text)
    try:
        check_env_name(name)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    if "\0" in value:
        raise argparse.ArgumentTypeError("the value of %s contains a NUL character" % name)
    return name, value


def _upload(text: str) -> Tuple[str, Optional[str]]:
    local, colon, remote = text.partition(":")
    if not local:
        raise argparse.ArgumentTypeError("no local file in %r (LOCAL[:REMOTE])" % text)
    if colon and not remote:
        raise argparse.ArgumentTypeError("no target path after ':' in %r (LOCAL[:REMOTE])" % text)
    return local, remote if colon else None


def _download(text: str) -> Tuple[str, Optional[str]]:
    remote, colon, local = text.partition(":")
    if not remote:
        raise argparse.ArgumentTypeError("no target path in %r (REMOTE[:LOCAL])" % text)
    if "\0" in remote:
        raise argparse.ArgumentTypeError("the target path of %r contains a NUL character" % text)
    if colon and not local:
        raise argparse.ArgumentTypeError("no local path after ':' in %r (REMOTE[:LOCAL])" % text)
    return remote, local if colon else None


def _sudo_user(text: str) -> str:
    from varnik.targets.run_text import Sudo

    try:
        Sudo(text)
    except ValueError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None
    return text


def _retries(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number of tries: %r" % text) from None
    if not 0 <= value <= MAX_RETRIES:
        raise argparse.ArgumentTypeError("from 0 to %d: %r" % (MAX_RETRIES, text))
    return value


def _parallel(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a whole number of targets: %r" % text) from None
    if value < 0:
        raise argparse.ArgumentTypeError("cannot be negative (0: every target at once): %r" % text)
    return value


def _directory(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError("an empty directory name")
    return text


class _LimitOnce(argparse.Action):
    """--limit, given once: a second would silently replace the first, and run on what it left out."""

    def __call__(self, parser: argparse.ArgumentParser, namespace: argparse.Namespace, values: Any,
                 option_string: Optional[str] = None) -> None:
        if getattr(namespace, self.dest, None) is not None:
            raise argparse.ArgumentError(self, "given twice: join the patterns into one with ':' (A:!B, A:&B)")
        setattr(namespace, self.dest, values)


def build_parser() -> argparse.ArgumentParser:
    """The parser of pelm's command line."""
    return _build_parsers()[0]


def _build_parsers() -> Tuple[argparse.ArgumentParser, argparse.ArgumentParser]:
    """The parser of pelm's command line, and that of ``pelm run``, whose usage its errors show."""
    parser = argparse.ArgumentParser(
        prog="pelm", description="Run Python scripts on Raspberry Pi targets through the Pelm host.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version="pelm " + __version__)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    run = commands.add_parser(
        "run", help="run a script on one or more targets",
        description="Write SCRIPT to each target as /opt/custom_raspi_cmd.py, run it with python and the ARGs, "
                    "and show its output as it comes; exit with its exit status.",
        epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    run.add_argument("script", metavar="SCRIPT", help="the Python script to run, or - for standard input")
    script_args = run.add_argument("script_args", metavar="ARG", nargs=argparse.REMAINDER,
                                   help="arguments for the script (its sys.argv[1:]); everything after "
                                        "SCRIPT is one")
    # argparse counts a positional that takes the rest as required, and would name it
    # when SCRIPT is missing; there may be no ARG at all.
    script_args.required = False
    run.add_argument("--target", "-t", action="append", metavar="TARGET",
                     help="where to run: local (the default), local:DIR, ssh://[USER@]HOST[:PORT] or an "
                          "alias of ~/.ssh/config; repeat to run on several targets in parallel")
    run.add_argument("--targets-file", metavar="FILE", action="append", default=[],
                     help="add the targets of FILE, one a line ('#' starts a comment, blank lines are "
                          "skipped; - for standard input); repeatable")
    run.add_argument("--inventory", metavar="FILE", action="append", default=[],
                     help="add the hosts of an inventory in Ansible's INI or YAML format (groups, children, "
                          "ansible_host, ansible_port, ansible_user; other variables are left aside), each "
                          "named by its inventory name; one inventory, beside any --target and --targets-file")
    run.add_argument("--limit", metavar="PATTERN", action=_LimitOnce,
                     help="only the inventory's hosts that PATTERN matches: group and host names, * and ? "
                          "globs, all; A:B (or A,B) for either, A:&B for both, A:!B for A but not B")
    run.add_argument("--parallel", metavar="N", type=_parallel, default=MAX_PARALLEL,
                     help="run on at most N targets at once (default: all of them, up to %d; 0: on all at "
                          "once)" % MAX_PARALLEL)
    run.add_argument("--root", metavar="DIR", type=_directory,
                     help="root directory of the local target (default: $PELM_ROOT, else "
                          "$XDG_STATE_HOME/pelm/root or ~/.local/state/pelm/root)")
    run.add_argument("--env", metavar="NAME=VALUE", action="append", type=_env_setting, default=[],
                     help="set an environment variable for the script (repeatable)")
    run.add_argument("--cwd", metavar="DIR", type=_directory,
                     help="the script's working directory on the target (default: the local target's "
                          "root, the login directory over SSH)")
    run.add_argument("--put", metavar="LOCAL[:REMOTE]", action="append", type=_upload, default=[],
                     help="upload the file LOCAL before the run, to REMOTE on the target (default: the "
                          "working directory, under the same name); repeatable")
    run.add_argument("--get", metavar="REMOTE[:LOCAL]", action="append", type=_download, default=[],
                     help="after the run, whatever its status, copy the file or directory REMOTE of the target "
                          "into LOCAL (default: the current directory; with several targets LOCAL/NAME/, the "
                          "target's name made safe); regular files and directories only, links on the target "
                          "not followed; repeatable")
    run.add_argument("--retries", metavar="N", type=_retries, default=0,
                     help="try a target again up to N times when its connection could not be made or was lost "
                          "before anything started on it (refused, lost, timed out), after 1, 2, 4, 8 s; a "
                          "script that ran is never run again (default: 0)")
    run.add_argument("--check", action="store_true",
                     help="run nothing: resolve, connect to and log in to each target, take and release its "
                          "lock, and check that the directories of the script and the uploads are writable "
                          "with room for them; a line per target (with --json a record each); status 0 only "
                          "when every target is fine")
    output = run.add_mutually_exclusive_group()
    output.add_argument("--json", action="store_true",
                        help="print the run result (rc, stdout and stderr lines) as JSON: one document at "
                             "the end; with several targets one line of JSON per target as it ends "
                             "(name, rc, stdout, stderr, duration, error, exit_status)")
    output.add_argument("--group", action="store_true",
                        help="with several targets, show each target's output in one block under "
                             "'==> NAME <==' when it ends, in the order given (default: each line as it "
                             "comes, behind 'NAME: ')")
    run.add_argument("--color", "--colour", choices=("auto", "always", "never"), default="auto",
                     help="show each target's name in a colour of its own: always, never, or auto (the "
                          "default: when standard output is a terminal, NO_COLOR is unset or empty and "
                          "TERM is not dumb; always and never win over those); JSON is never coloured")
    run.add_argument("--verbose", "-v", action="store_true",
                     help="show what the targets log (connections, reconnects, lock waits) on standard error")
    run.add_argument("--timeout", metavar="S", type=_seconds, help="seconds the script may run")
    run.add_argument("--lock-timeout", metavar="S", type=_seconds_or_zero, default=DEFAULT_LOCK_TIMEOUT,
                     help="seconds to wait while another run holds a target (default: %g; 0: do not wait)"
                          % DEFAULT_LOCK_TIMEOUT)
    run.add_argument("--accept-new-host-key", action="store_true",
                     help="SSH: accept and record the key of a host not yet in known_hosts "
                          "(a changed key is always refused)")
    run.add_argument("--identity", "-i", metavar="FILE", help="SSH: private key file")
    password = run.add_mutually_exclusive_group()
    password.add_argument("--password-file", metavar="FILE",
                          help="SSH: take the password from the first line of FILE, which must be yours and "
                               "of mode 0600 or stricter (the safe way)")
    password.add_argument("--ask-password", action="store_true",
                          help="SSH: ask for the password on the terminal, once, before any target runs")
    password.add_argument("--password-env", metavar="VAR",
                          help="SSH: take the password from the environment variable VAR; pelm clears and "
                               "removes it before any target runs, but other processes of yours may have "
                               "read it before (prefer --password-file)")
    run.add_argument("--connect-timeout", metavar="S", type=_seconds, help="SSH: seconds to connect")
    run.add_argument("--sudo", action="store_true",
                     help="SSH: run the script as root through sudo on the board (sudo -n: a sudo that would "
                          "ask for a password refuses, unless --sudo-password-file gives one)")
    run.add_argument("--sudo-user", metavar="USER", type=_sudo_user,
                     help="SSH: run the script as USER through sudo (implies --sudo)")
    run.add_argument("--sudo-password-file", metavar="FILE",
                     help="SSH: the password that sudo asks for, on the first line of FILE (yours, mode 0600 "
                          "or stricter); sent on the run's standard input, never on a command line")
    _add_transport_options(run)
    close = commands.add_parser(
        "close", help="end the SSH connections that runs left open (--persist)",
        description="End the connection that OpenSSH's client keeps open for each TARGET after its runs "
                    "(see pelm run --persist); with no TARGET, every such connection of yours.")
    close.add_argument("close_targets", metavar="TARGET", nargs="*", help="a target as pelm run names it")
    _add_ssh_config(close)
    return parser, run


def _add_ssh_config(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--ssh-config", metavar="FILE",
                        help="SSH: the OpenSSH client config file to read instead of ~/.ssh/config (ssh -F)")


def _add_transport_options(run: argparse.ArgumentParser) -> None:
    _add_ssh_config(run)
    run.add_argument("--ssh-transport", choices=("openssh", "paramiko"),
                     help="SSH: speak through OpenSSH's client (the default where ssh is 8.4 or newer: it reads "
                          "your whole ~/.ssh/config and known_hosts itself and shares one connection per "
                          "target between runs) or through paramiko (the default without it; "
                          "$PELM_SSH_TRANSPORT sets the default)")
    run.add_argument("--persist", metavar="S", type=_seconds_or_zero,
                     help="SSH over OpenSSH: seconds the target's connection stays open after the run, for the "
                          "next one (default: 60; 0: closed at the end; pelm close ends it earlier)")


def read_script(path: str) -> ScriptWrapper:
    """The wrapper of the script at ``path`` ("-": standard input)."""
    if path == "-":
        if sys.stdin is None:
            raise CliError("cannot read the script from standard input: it is closed", ExitStatus.EX_NOINPUT)
        data = sys.stdin.buffer.read()
        name = "<stdin>"
    else:
        name = path
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError as exc:
            raise CliError("cannot read script %s: %s" % (path, exc.strerror or exc), ExitStatus.EX_NOINPUT) from None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError as exc:
        raise CliError("script %s is not UTF-8 text (byte 0x%02x at offset %d)"
                       % (name, data[exc.start], exc.start), ExitStatus.EX_DATAERR) from None
    return ScriptWrapper.from_text(text, name=name)


def _check_uploads(uploads: Sequence[Tuple[str, Optional[str]]], cwd: Optional[str] = None) -> None:
    """Refuse uploads that cannot be read, or that would write one target path twice or over the script."""
    for local, _ in uploads:
        try:
            local_files.check_upload(local)
        except TargetError as exc:
            raise CliError(exc.message, exc.exit_status) from None
    _refuse_clashing_uploads(uploads, cwd)


def _upload_text(upload: Tuple[str, Optional[str]]) -> str:
    local, remote = upload
    return local if remote is None else "%s:%s" % (local, remote)


def _refuse_clashing_uploads(uploads: Sequence[Tuple[str, Optional[str]]], cwd: Optional[str]) -> None:
    """Refuse two uploads to one target path (the last would win, unsaid) and one onto the script.

    Paths are compared as written, ``.``, ``..`` and doubled slashes
    resolved; a relative one with no --cwd is below the target's working
    directory (an SSH login's home), which is not known here, so it is
    never taken to equal an absolute one.
    """
    import posixpath

    from varnik.cli.check import SCRIPT_PATH

    first: Dict[str, Tuple[str, Optional[str]]] = {}
    for upload in uploads:
        local, remote = upload
        path = remote if remote is not None else os.path.basename(local.rstrip("/" + os.sep))
        if cwd is not None:
            path = posixpath.join(cwd, path)
        path = posixpath.normpath(path)
        if path.startswith("//"):
            path = path[1:]  # normpath keeps a leading "//"; the target reads it as "/"
        if path == SCRIPT_PATH:
            raise CliError("--put %s would write over the script (%s): give it another target path"
                           % (_upload_text(upload), SCRIPT_PATH), ExitStatus.EX_USAGE)
        earlier = first.setdefault(path, upload)
        if earlier is not upload:
            raise CliError("--put %s and --put %s both write %s on the target: give one another target path "
                           "(LOCAL:REMOTE)" % (_upload_text(earlier), _upload_text(upload), path),
                           ExitStatus.EX_USAGE)


def _target_options(args: argparse.Namespace, password: Optional[Secret],
                    sudo_password: Optional[Secret] = None) -> TargetOptions:
    """The target options that the command line sets, with the passwords that it gave."""
    return TargetOptions(
        local=LocalOptions(root=args.root, timeout=args.timeout),
        # The passwords are kept in the options alone: nothing that pelm starts gets them.
        ssh=SSHOptions(identity=args.identity, connect_timeout=args.connect_timeout, timeout=args.timeout,
                       accept_new_host_key=True if args.accept_new_host_key else None, password=password,
                       sudo_user=sudo_user(args), sudo_password=sudo_password,
                       ssh_transport=args.ssh_transport, persist=args.persist, ssh_config=args.ssh_config))


def sudo_user(args: argparse.Namespace) -> Optional[str]:
    """Whom --sudo and --sudo-user run the script as, or None."""
    return args.sudo_user or ("root" if args.sudo else None)


def _run_settings(args: argparse.Namespace) -> "RunSettings":
    """The settings of the runs that the command line sets; each target's run adds its own ``on_line``."""
    from varnik.host.linux.linux import RunSettings

    try:
        return RunSettings(env=dict(args.env), cwd=args.cwd, script_args=tuple(args.script_args),
                           uploads=tuple(args.put), keep_output=False, lock_timeout=args.lock_timeout)
    except (TypeError, ValueError) as exc:
        raise CliError(str(exc), ExitStatus.EX_USAGE) from None
