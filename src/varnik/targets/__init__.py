"""Targets: the machines that hosts drive.

:func:`open_target` makes a target from the text a user writes for it:

``local`` (or None)
    this machine, below the default root directory
    (:func:`varnik.targets.local.default_root`);
``local:DIR``
    this machine, below the directory DIR;
``ssh://[user@]host[:port]``
    a machine reached over SSH;
any other word
    a host alias of the user's ``~/.ssh/config`` (or a plain host name),
    reached over SSH.
"""

from typing import Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Set, Tuple

from varnik.targets.base import RunResult, Target
from varnik.targets.errors import TargetError
from varnik.targets.options import LOCAL_MEANINGS, SSH_MEANINGS, LocalOptions, Secret, SSHOptions, TargetOptions

__all__ = ["RunResult", "Target", "TargetError", "open_target", "check_target_text", "one_target_twice",
           "LOCAL_OPTIONS", "SSH_OPTIONS", "LocalOptions", "SSHOptions", "TargetOptions"]

#: The options of the local target, with what each one means (the fields of
#: :class:`~varnik.targets.options.LocalOptions`, the keyword arguments of
#: :class:`varnik.targets.local.LocalTarget`).
LOCAL_OPTIONS: Mapping[str, str] = LOCAL_MEANINGS

#: The options of SSH targets, with what each one means (the fields of
#: :class:`~varnik.targets.options.SSHOptions`).
SSH_OPTIONS: Mapping[str, str] = SSH_MEANINGS


def open_target(text: Optional[str], options: Optional[TargetOptions] = None, **keywords: object) -> Target:
    """Make the target that ``text`` names (see the module documentation).

    The settings of the target are ``options``, or the same given as
    keywords: those of :data:`LOCAL_OPTIONS` for the local target, those of
    :data:`SSH_OPTIONS` (``identity``, ``password_env``, ``connect_timeout``,
    ``known_hosts``, ...) for an SSH target.  An option of the other kind of
    target is left aside, so that one set of options can serve a list of
    targets of mixed kinds; an option that no kind of target knows is
    refused with TypeError.  An option given as None counts as not given.
    """
    if keywords:
        if options is not None:
            raise TypeError("target options are given as one TargetOptions or as keywords, not both")
        from varnik.targets.options import hide_password

        hide_password(keywords)
        options = TargetOptions.from_keywords(keywords)
    elif options is None:
        options = TargetOptions()
    if text is not None and not isinstance(text, str):
        raise TypeError("a target is named by a str, not %s" % type(text).__name__)
    if text is None or text == "local" or text.startswith("local:"):
        return _local_target(text, options.local)
    if not text or text.isspace():
        raise ValueError("an empty target name")
    transport = options.ssh.ssh_transport
    if transport is None:
        from varnik.targets.openssh import default_transport

        transport = default_transport()
    if transport == "openssh":
        from varnik.targets.openssh import OpenSSHTarget

        return OpenSSHTarget.from_options(text, options.ssh)
    if transport != "paramiko":
        raise ValueError("ssh_transport is 'openssh' or 'paramiko', not %r" % (transport,))
    from varnik.targets.ssh import SSHTarget

    return SSHTarget.from_options(text, options.ssh)  # persist is left aside: paramiko keeps no connection open


def _local_target(text: Optional[str], options: LocalOptions) -> Target:
    from varnik.targets.local import LocalTarget

    root = options.root
    if text is not None and text.startswith("local:"):
        root = text[len("local:"):]
        if not root:
            raise ValueError("target %r names no root directory after 'local:'" % text)
    return LocalTarget(root=root, python=options.python, timeout=options.timeout, name=text or "local")


def check_target_text(text: str) -> None:
    """Refuse ``text`` as :func:`open_target` would, before it reads any config or connects anywhere.

    A ``local:`` text needs its directory; any other text is split into
    user, host and port, and the host and user names are checked (see
    :func:`varnik.targets.ssh_config.check_name`).  Raises ValueError or
    :class:`TargetError` (exit status 64) with the reason.  What the SSH
    config then makes of a good text is looked at by :func:`open_target`.
    """
    if text == "local" or text.startswith("local:"):
        if text == "local:":
            raise ValueError("target %r names no root directory after 'local:'" % text)
        return
    if not text or text.isspace():
        raise ValueError("an empty target name")
    from varnik.targets.ssh_config import check_name, parse_target

    user, host, _ = parse_target(text)
    where = "target %r" % host
    check_name("host name", host, where)
    if user is not None:
        check_name("user name", user, where)


def begin_ssh_target(text: str, options: Optional[TargetOptions] = None, **keywords: object) -> None:
    """Start resolving and connecting to the SSH target that ``open_target(text, options, **keywords)`` would make.

    For the one target of a one-shot run, before the SSH library is
    imported: see :mod:`varnik.targets.ahead`.  What names no SSH target,
    or options that :func:`open_target` would refuse, start nothing: it
    says so itself when it is called.
    """
    if not isinstance(text, str) or not text or text.isspace() or text == "local" or text.startswith("local:"):
        return
    if keywords:
        if options is not None:
            return
        if keywords.get("password") is not None and not isinstance(keywords["password"], Secret):
            return  # a password as text becomes a new Secret at each call: nothing to match the head start with
        try:
            options = TargetOptions.from_keywords(keywords)
        except TypeError:
            return
    elif options is None:
        options = TargetOptions()
    if options.ssh.ssh_transport != "paramiko":
        from varnik.targets import openssh  # lighter than the head start's modules: it goes first

        if (options.ssh.ssh_transport or openssh.default_transport()) != "paramiko":
            openssh.begin(text, options.ssh)
            return
    from varnik.targets import ahead

    ahead.begin(text, options.ssh)


def resolve_ssh_targets(texts: Sequence[str], options: Optional[TargetOptions] = None, connect: int = 0) -> None:
    """Start resolving the SSH targets among ``texts`` that :func:`open_target` will make, several at once.

    For a fleet: each target's settings are then made once, and serve both
    the check that no board is named twice and the target's connection.
    Over paramiko a few threads resolve them (see :mod:`varnik.targets.ahead`);
    over OpenSSH's client a few ``ssh -G`` run at a time, in the order of
    ``texts``.  Over OpenSSH's client the masters of the first ``connect``
    texts start logging in too (see :func:`begin_ssh_target`); else it
    connects nowhere.
    """
    ssh = [text for text in texts if isinstance(text, str) and text and not text.isspace()
           and text != "local" and not text.startswith("local:")]
    if not ssh:
        return
    options = options or TargetOptions()
    from varnik.targets.openssh import default_transport

    if (options.ssh.ssh_transport or default_transport()) != "paramiko":
        _resolve_with_openssh(ssh, options.ssh, set(texts[:connect]))
        return
    from varnik.targets import ahead

    ahead.resolve_all(ssh, options.ssh)


def _resolve_with_openssh(texts: Sequence[str], options: SSHOptions, connecting: Set[str]) -> None:
    """Resolve ``texts`` with ``ssh -G`` a few at a time, the masters of those of ``connecting`` logging in beside."""
    import functools

    from varnik.targets import openssh
    from varnik.targets.openssh import command

    work: List[Tuple[command.SSHCommand, Optional[Callable[[], None]]]] = []
    for text in texts:
        try:
            made = command.SSHCommand(text, options)
        except (TargetError, TypeError, ValueError):
            continue  # open_target says why, for this target alone
        work.append((made, functools.partial(openssh.begin, text, options) if text in connecting else None))
    command.resolve_all(work)


def _describe_identity(identity: Sequence[str]) -> str:
    if identity[:1] == ("local",):
        return "the local root %s" % identity[1]
    if identity[:1] == ("ssh",) and len(identity) == 4:
        return "%s@%s:%s" % tuple(identity[1:])
    return " ".join(identity)


def one_target_twice(named: Iterable[Tuple[str, Sequence[str]]]) -> Optional[str]:
    """Why two texts of ``named`` come to one target, or None when each names its own.

    ``named`` holds each target text with its target's
    :attr:`~varnik.targets.base.Target.identity` (``local:D`` and
    ``local:D/`` are one root).  Two runs on one target would write the same
    script file, so ``pelm run`` and the pytest plugin refuse such a list
    with this message.
    """
    seen: Dict[Tuple[str, ...], str] = {}
    for text, identity in named:
        key = tuple(identity)
        if key in seen:
            return ("targets %s and %s are one target, %s (both runs would write the same script file)"
                    % (seen[key], text, _describe_identity(key)))
        seen[key] = text
    return None
