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

from typing import Any, Dict, Iterable, Mapping, Optional, Sequence, Tuple

from varnik.targets.base import RunResult, Target
from varnik.targets.errors import TargetError

__all__ = ["RunResult", "Target", "TargetError", "open_target", "one_target_twice", "LOCAL_OPTIONS", "SSH_OPTIONS"]

#: The options of the local target, with what each one means (the keyword
#: arguments of :class:`varnik.targets.local.LocalTarget`).
LOCAL_OPTIONS: Mapping[str, str] = {
    "root": "the directory that stands for the target's / (used unless the text names one)",
    "python": "the interpreter that runs as \"python\"",
    "timeout": "seconds a command may run (default: no limit)",
}


def _ssh_options() -> Mapping[str, str]:
    from varnik.targets.ssh_config import OPTIONS

    return OPTIONS


class _SSHOptions(Mapping[str, str]):
    """The options of SSH targets (:data:`varnik.targets.ssh_config.OPTIONS`), read when first needed."""

    def __getitem__(self, name: str) -> str:
        return _ssh_options()[name]

    def __iter__(self) -> Any:
        return iter(_ssh_options())

    def __len__(self) -> int:
        return len(_ssh_options())


#: The options of SSH targets, with what each one means.
SSH_OPTIONS: Mapping[str, str] = _SSHOptions()


def open_target(text: Optional[str], **options: Any) -> Target:
    """Make the target that ``text`` names (see the module documentation).

    ``options`` are settings of the target: those of :data:`LOCAL_OPTIONS`
    for the local target, those of :data:`SSH_OPTIONS` (``identity``,
    ``password_env``, ``connect_timeout``, ``known_hosts``, ...) for an SSH
    target.  An option of the other kind of target is left aside, so that
    one set of options can serve a list of targets of mixed kinds; an
    option that no kind of target knows is refused with TypeError.  An
    option given as None counts as not given.
    """
    if options.get("password") is not None:
        from varnik.targets.ssh_config import hide_password

        hide_password(options)
    if text is not None and not isinstance(text, str):
        raise TypeError("a target is named by a str, not %s" % type(text).__name__)
    given = {name: value for name, value in options.items() if value is not None}
    unknown = sorted(name for name in given if name not in LOCAL_OPTIONS and name not in SSH_OPTIONS)
    if unknown:
        raise TypeError("unknown target option(s): %s (local targets take %s; SSH targets take %s)"
                        % (", ".join(unknown), ", ".join(LOCAL_OPTIONS), ", ".join(SSH_OPTIONS)))
    if text is None or text == "local" or text.startswith("local:"):
        from varnik.targets.local import LocalTarget

        local = {name: value for name, value in given.items() if name in LOCAL_OPTIONS}
        if text is not None and text.startswith("local:"):
            local["root"] = text[len("local:"):]
            if not local["root"]:
                raise ValueError("target %r names no root directory after 'local:'" % text)
        return LocalTarget(name=text or "local", **local)
    if not text or text.isspace():
        raise ValueError("an empty target name")
    ssh = {name: value for name, value in given.items() if name in SSH_OPTIONS}
    transport = ssh.pop("ssh_transport", None)
    if transport is None:
        from varnik.targets.openssh import default_transport

        transport = default_transport()
    if transport == "openssh":
        from varnik.targets.openssh import OpenSSHTarget

        return OpenSSHTarget.from_text(text, **ssh)
    if transport != "paramiko":
        raise ValueError("ssh_transport is 'openssh' or 'paramiko', not %r" % (transport,))
    from varnik.targets.ssh import SSHTarget

    ssh.pop("persist", None)  # the paramiko transport keeps no connection past its target
    return SSHTarget.from_text(text, **ssh)


def begin_ssh_target(text: str, **options: Any) -> None:
    """Start resolving and connecting to the SSH target that ``open_target(text, **options)`` would make.

    For the one target of a one-shot run, before the SSH library is
    imported: see :mod:`varnik.targets.ahead`.  What names no SSH target,
    or options that :func:`open_target` would refuse, start nothing: it
    says so itself when it is called.
    """
    if not isinstance(text, str) or not text or text.isspace() or text == "local" or text.startswith("local:"):
        return
    given = {name: value for name, value in options.items() if value is not None}
    if any(name not in LOCAL_OPTIONS and name not in SSH_OPTIONS for name in given):
        return
    ssh = {name: value for name, value in given.items() if name in SSH_OPTIONS}
    if given.get("ssh_transport") != "paramiko":
        from varnik.targets import openssh  # lighter than the head start's modules: it goes first

        if given.get("ssh_transport", openssh.default_transport()) != "paramiko":
            openssh.begin(text, ssh)
            return
    from varnik.targets import ahead
    from varnik.targets.ssh_config import Secret

    if "password" in given and not isinstance(given["password"], Secret):
        return  # a password as text becomes a new Secret at each call: nothing to match the head start with
    ahead.begin(text, ssh)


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
