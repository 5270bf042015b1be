"""The options of targets, typed: those of the local target, those of SSH targets, and one set of both.

Options come as text or keywords at a few edges (``pelm run``'s command
line, :func:`varnik.targets.open_target`, the host's constructor, the pytest
plugin's ``pelm_target_options``); there they become a
:class:`TargetOptions`, which travels whole to the target it makes, under
the names that the user gave.  None stands for an option not given: the
target's default, or what OpenSSH's config says.

The values are those that the user gave: the target that takes an option
checks it (``connect_timeout="abc"`` is refused by the SSH target, and left
aside by a local one).  This module imports nothing of the SSH target, so
that a run on the local target does without it.
"""

import dataclasses
from typing import Any, Dict, Mapping, Optional

#: Seconds allowed for the TCP connection, the SSH handshake and the login.
DEFAULT_CONNECT_TIMEOUT = 10.0
#: Seconds without an answer from the server before a keep-alive asks for one.
DEFAULT_KEEPALIVE_INTERVAL = 5.0
#: Keep-alive intervals without an answer before the server counts as gone.
DEFAULT_KEEPALIVE_COUNT_MAX = 3


class Secret:
    """A text that must not be shown: ``repr`` and ``str`` hide it; :meth:`reveal` gives it."""

    __slots__ = ("_value",)

    def __init__(self, value: str) -> None:
        self._value = value

    def reveal(self) -> str:
        """The text itself, for the one call that needs it."""
        return self._value

    def __repr__(self) -> str:
        return "<hidden>"

    __str__ = __repr__

    def __reduce__(self) -> Any:
        raise TypeError("a Secret is not pickled")


def hide_password(options: Dict[str, Any]) -> None:
    """Put a "password" or "sudo_password" option given as text into a :class:`Secret`, in place.

    Each function that takes the options as keyword arguments calls this
    first, so that its frame shows no password to a traceback with locals.
    """
    for name in ("password", "sudo_password"):
        if options.get(name) is not None and not isinstance(options[name], Secret):
            options[name] = Secret(str(options[name]))


def _option(meaning: str) -> Any:
    """A field of an options class: not given (None), and what it means for :func:`meanings`."""
    return dataclasses.field(default=None, metadata={"meaning": meaning})


@dataclasses.dataclass(frozen=True)
class LocalOptions:
    """The options of the local target (:class:`varnik.targets.local.LocalTarget`)."""

    root: Optional[str] = _option("the directory that stands for the target's / (used unless the text names one)")
    python: Optional[str] = _option("the interpreter that runs as \"python\"")
    timeout: Optional[float] = _option("seconds a command may run (default: no limit)")


@dataclasses.dataclass(frozen=True)
class SSHOptions:
    """The options of an SSH target (:class:`varnik.targets.ssh.SSHTarget`)."""

    user: Optional[str] = _option("login name (overrides the target text and ~/.ssh/config)")
    port: Optional[int] = _option("TCP port (overrides the target text and ~/.ssh/config)")
    identity: Optional[str] = _option("private key file to log in with")
    password: Optional[Secret] = dataclasses.field(
        default=None, repr=False, metadata={"meaning": "password to log in with (kept in memory only)"})
    password_env: Optional[str] = _option("name of an environment variable that holds the password")
    password_file: Optional[str] = _option("file whose first line is the password (mode 0600 or stricter, ours)")
    allow_agent: Optional[bool] = _option("offer the keys of a running ssh-agent (default: yes)")
    look_for_keys: Optional[bool] = _option("offer ~/.ssh/id_* keys (default: yes)")
    connect_timeout: Optional[float] = _option(
        "seconds for connecting and logging in (default: %g)" % DEFAULT_CONNECT_TIMEOUT)
    timeout: Optional[float] = _option("seconds a command may run (default: no limit)")
    keepalive_interval: Optional[float] = _option(
        "seconds of silence before a keep-alive asks the server to answer (default: %g)" % DEFAULT_KEEPALIVE_INTERVAL)
    keepalive_count_max: Optional[int] = _option(
        "keep-alive intervals without an answer before the server counts as gone (default: %d)"
        % DEFAULT_KEEPALIVE_COUNT_MAX)
    accept_new_host_key: Optional[bool] = _option("accept and record the key of a host that no known_hosts file lists")
    known_hosts: Optional[str] = _option(
        "the known_hosts file to read and to record accepted keys in (none: no such file)")
    ssh_config: Optional[str] = _option("the OpenSSH client config file (default: ~/.ssh/config)")
    ssh_transport: Optional[str] = _option(
        "openssh (OpenSSH's client, the default where it is 8.4 or newer) or paramiko")
    persist: Optional[float] = _option(
        "openssh transport: seconds its connection stays open after the last session, for the next run "
        "(default: 60; 0: closed with the target; the paramiko transport keeps none)")
    sudo_user: Optional[str] = _option("run commands as this user through sudo on the board (root: as root)")
    sudo_password: Optional[Secret] = dataclasses.field(
        default=None, repr=False, metadata={"meaning": "the password that sudo asks for, when it asks (kept in "
                                                       "memory only; sent on the run's standard input)"})

    @classmethod
    def from_keywords(cls, keywords: Mapping[str, Any]) -> "SSHOptions":
        """The options that ``keywords`` give (None: not given); TypeError for a name that is none of them."""
        unknown = sorted(name for name, value in keywords.items() if name not in SSH_MEANINGS and value is not None)
        if unknown:
            raise TypeError("unknown SSH target option(s): %s" % ", ".join(unknown))
        return cls(**_secret_password(_given(keywords, SSH_MEANINGS)))


def meanings(options_class: type) -> Dict[str, str]:
    """The names of the options of ``options_class``, in order, with what each one means."""
    return {f.name: f.metadata["meaning"] for f in dataclasses.fields(options_class)}


#: The options of the local target and of SSH targets, with what each one means.
LOCAL_MEANINGS = meanings(LocalOptions)
SSH_MEANINGS = meanings(SSHOptions)


def _given(keywords: Mapping[str, Any], names: Mapping[str, str]) -> Dict[str, Any]:
    return {name: value for name, value in keywords.items() if name in names and value is not None}


def _secret_password(given: Dict[str, Any]) -> Dict[str, Any]:
    hide_password(given)
    return given


@dataclasses.dataclass(frozen=True)
class TargetOptions:
    """The options for a target of either kind: each kind takes its own and leaves the other's aside.

    So one set of options serves a list of targets of mixed kinds;
    ``timeout`` is an option of both.
    """

    local: LocalOptions = dataclasses.field(default_factory=LocalOptions)
    ssh: SSHOptions = dataclasses.field(default_factory=SSHOptions)

    @classmethod
    def from_keywords(cls, keywords: Mapping[str, Any]) -> "TargetOptions":
        """The options that ``keywords`` give (None: not given); TypeError for a name that no kind of target knows."""
        unknown = sorted(name for name, value in keywords.items()
                         if name not in LOCAL_MEANINGS and name not in SSH_MEANINGS and value is not None)
        if unknown:
            raise TypeError("unknown target option(s): %s (local targets take %s; SSH targets take %s)"
                            % (", ".join(unknown), ", ".join(LOCAL_MEANINGS), ", ".join(SSH_MEANINGS)))
        return cls(local=LocalOptions(**_given(keywords, LOCAL_MEANINGS)),
                   ssh=SSHOptions(**_secret_password(_given(keywords, SSH_MEANINGS))))
