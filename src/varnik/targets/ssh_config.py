"""Settings of an SSH target: the target text, ~/.ssh/config and the options.

A target is named the way a user names it to OpenSSH's client: either as
``ssh://[user@]host[:port]`` or as ``[user@]alias``, where the alias may be a
``Host`` of the user's ``~/.ssh/config``.  :func:`resolve` turns that text,
the config file and the options of the caller into one :class:`SSHSettings`.
What the text says wins over the config file, and the config file over our
defaults, as with OpenSSH's client.

The password, when there is one, lives only in the settings object: it is
left out of ``repr`` and of every message.
"""

import os
import re
import urllib.parse
from typing import Any, Dict, List, Mapping, Optional, Tuple

import paramiko

from varnik.exit_status import ExitStatus
from varnik.targets.errors import TargetError

#: Seconds allowed for the TCP connection, the SSH handshake and the login.
DEFAULT_CONNECT_TIMEOUT = 10.0
#: Seconds between two keep-alive messages on an idle connection.
DEFAULT_KEEPALIVE_INTERVAL = 5.0
#: Keep-alives that may go unanswered before the connection counts as dead.
DEFAULT_KEEPALIVE_COUNT_MAX = 3


_SSH_PORT = 22
_GLOBAL_KNOWN_HOSTS = "/etc/ssh/ssh_known_hosts"

#: The options that :func:`resolve` accepts, with what each one means.
OPTIONS = {
    "user": "login name (overrides the target text and ~/.ssh/config)",
    "port": "TCP port (overrides the target text and ~/.ssh/config)",
    "identity": "private key file to log in with",
    "password": "password to log in with (kept in memory only)",
    "password_env": "name of an environment variable that holds the password",
    "allow_agent": "offer the keys of a running ssh-agent (default: yes)",
    "look_for_keys": "offer ~/.ssh/id_* keys (default: yes)",
    "connect_timeout": "seconds for connecting and logging in (default: %g)" % DEFAULT_CONNECT_TIMEOUT,
    "timeout": "seconds a command may run (default: no limit)",
    "keepalive_interval": "seconds between keep-alives (default: %g)" % DEFAULT_KEEPALIVE_INTERVAL,
    "keepalive_count_max": "missed keep-alives before the connection is dead (default: %d)"
    % DEFAULT_KEEPALIVE_COUNT_MAX,
    "accept_new_host_key": "accept and record the key of a host that no known_hosts file lists",
    "known_hosts": "the known_hosts file to read and to record accepted keys in",
    "ssh_config": "the OpenSSH client config file (default: ~/.ssh/config)",
}


class SSHSettings:
    """Everything needed to open one SSH connection to a target."""

    def __init__(
        self,
        host: str,
        hostname: str,
        port: int = _SSH_PORT,
        user: Optional[str] = None,
        identity_files: Optional[List[str]] = None,
        password: Optional[str] = None,
        allow_agent: bool = True,
        look_for_keys: bool = True,
        connect_timeout: float = DEFAULT_CONNECT_TIMEOUT,
        command_timeout: Optional[float] = None,
        keepalive_interval: float = DEFAULT_KEEPALIVE_INTERVAL,
        keepalive_count_max: int = DEFAULT_KEEPALIVE_COUNT_MAX,
        known_hosts: Optional[str] = None,
        global_known_hosts: Optional[List[str]] = None,
        accept_new_host_key: bool = False,
        proxy_command: Optional[str] = None,
        proxy_jump: Optional[List["SSHSettings"]] = None,
    ) -> None:
        #: The name the user gave (an alias or a host name), for messages.
        self.host = host
        #: The name or address that is connected to.
        self.hostname = hostname
        self.port = port
        self.user = user
        self.identity_files = list(identity_files or [])
        self._password = password
        self.allow_agent = allow_agent
        self.look_for_keys = look_for_keys
        self.connect_timeout = connect_timeout
        self.command_timeout = command_timeout
        self.keepalive_interval = keepalive_interval
        self.keepalive_count_max = keepalive_count_max
        #: The user's known_hosts file: read, and written when a key is accepted.
        self.known_hosts = known_hosts or os.path.expanduser("~/.ssh/known_hosts")
        #: Further known_hosts files that are only read.
        self.global_known_hosts = list(
            [_GLOBAL_KNOWN_HOSTS] if global_known_hosts is None else global_known_hosts)
        self.accept_new_host_key = accept_new_host_key
        self.proxy_command = proxy_command
        #: The hosts to jump through, first hop first.
        self.proxy_jump = list(proxy_jump or [])

    @property
    def password(self) -> Optional[str]:
        """The password to log in with, if one was given."""
        return self._password

    @property
    def host_key_name(self) -> str:
        """The name under which known_hosts lists this host, as OpenSSH writes it."""
        if self.port == _SSH_PORT:
            return self.hostname
        return "[%s]:%d" % (self.hostname, self.port)

    @property
    def address(self) -> str:
        """``user@hostname:port`` for messages (never with a password)."""
        user = (self.user + "@") if self.user else ""
        host = "[%s]" % self.hostname if ":" in self.hostname else self.hostname
        return "%s%s:%d" % (user, host, self.port)

    def __repr__(self) -> str:
        return "SSHSettings(%r, %s%s)" % (
            self.host, self.address, ", password=<hidden>" if self._password is not None else "")


def parse_target(text: str) -> Tuple[Optional[str], str, Optional[int]]:
    """Split a target text into (user, host, port); user and port may be None.

    Accepts ``ssh://[user@]host[:port]`` (an IPv6 address in brackets) and
    ``[user@]host`` (a host name or a ~/.ssh/config alias).
    """
    if "://" in text:
        parts = urllib.parse.urlsplit(text)
        if parts.scheme != "ssh":
            raise TargetError("target %r: only ssh:// targets reach a remote machine" % text, ExitStatus.EX_USAGE)
        if parts.path not in ("", "/") or parts.query or parts.fragment:
            raise TargetError("target %r: an ssh:// target has no path; use ssh://[user@]host[:port]" % text,
                              ExitStatus.EX_USAGE)
        if parts.password is not None:
            raise TargetError("target %r: a password does not belong in the target; use --password-env"
                              % (parts.scheme + "://" + (parts.hostname or "")), ExitStatus.EX_USAGE)
        try:
            port = parts.port
        except ValueError:
            raise TargetError("target %r: the port is not a number from 1 to 65535" % text, ExitStatus.EX_USAGE)
        host = parts.hostname
        if not host:
            raise TargetError("target %r names no host" % text, ExitStatus.EX_USAGE)
        user = urllib.parse.unquote(parts.username) if parts.username else None
        # urlsplit lower-cases the host name; a config alias keeps its case.
        netloc_host = parts.netloc.rpartition("@")[2]
        if netloc_host.startswith("["):
            netloc_host = netloc_host[1:].partition("]")[0]
        else:
            netloc_host = netloc_host.partition(":")[0]
        return user, netloc_host or host, port
    user, sep, host = text.rpartition("@")
    if not host or re.search(r"[\s/]", host) or (sep and not user):
        raise TargetError("target %r is neither ssh://[user@]host[:port] nor [user@]alias" % text, ExitStatus.EX_USAGE)
    return (user if sep else None), host, None


def _config_for(host: str, config_path: Optional[str]) -> Dict[str, Any]:
    """What the OpenSSH client config says about ``host`` (empty without a file)."""
    path = config_path or os.path.expanduser("~/.ssh/config")
    if not os.path.exists(path):
        if config_path:
            raise TargetError("ssh config file %s does not exist" % config_path, ExitStatus.EX_NOINPUT)
        return {}
    try:
        config = paramiko.SSHConfig.from_path(path)
        return dict(config.lookup(host))
    except Exception as exc:  # paramiko raises several kinds for a bad file
        raise TargetError("cannot read ssh config file %s: %s" % (path, exc), ExitStatus.EX_USAGE)


def _yes(value: Any) -> bool:
    return str(value).strip().lower() in ("yes", "true", "on", "1")


def _number(name: str, value: Any, positive: bool = True) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TargetError("%s must be a number of seconds, not %r" % (name, value), ExitStatus.EX_USAGE)
    if positive and not number > 0:
        raise TargetError("%s must be more than 0 seconds, not %r" % (name, value), ExitStatus.EX_USAGE)
    return number


def _port(value: Any, where: str) -> int:
    try:
        port = int(value)
    except (TypeError, ValueError):
        port = 0
    if not 0 < port < 65536:
        raise TargetError("%s: port %r is not a number from 1 to 65535" % (where, value), ExitStatus.EX_USAGE)
    return port


def _password(options: Mapping[str, Any]) -> Optional[str]:
    if options.get("password") is not None:
        return str(options["password"])
    variable = options.get("password_env")
    if variable is None:
        return None
    if variable not in os.environ:
        raise TargetError("environment variable %s (named for the password) is not set" % variable, ExitStatus.EX_USAGE)
    return os.environ[variable]


def resolve(text: str, **options: Any) -> SSHSettings:
    """Make the settings for the target named ``text``.

    ``options`` are those of :data:`OPTIONS`; an option given as None counts
    as not given, so that a caller can pass its defaults through.
    """
    unknown = sorted(name for name, value in options.items() if name not in OPTIONS and value is not None)
    if unknown:
        raise TypeError("unknown SSH target option(s): %s" % ", ".join(unknown))
    given = {name: value for name, value in options.items() if value is not None}
    user, host, port = parse_target(text)
    return _resolve_host(host, user, port, given, hop_of=None)


def _resolve_host(host: str, user: Optional[str], port: Optional[int], given: Mapping[str, Any],
                  hop_of: Optional[str]) -> SSHSettings:
    config = _config_for(host, given.get("ssh_config"))
    where = "target %r" % host if hop_of is None else "jump host %r of %r" % (host, hop_of)

    if hop_of is None and given.get("user") is not None:
        user = str(given["user"])
    if hop_of is None and given.get("port") is not None:
        port = _port(given["port"], where)
    if port is None:
        port = _port(config["port"], where + " (ssh config)") if "port" in config else _SSH_PORT

    identities: List[str] = []
    if hop_of is None and given.get("identity") is not None:
        identity = os.path.expanduser(str(given["identity"]))
        if not os.path.isfile(identity):
            raise TargetError("identity file %s does not exist" % identity, ExitStatus.EX_NOINPUT)
        identities.append(identity)
    # OpenSSH passes over IdentityFile lines whose file is missing; so do we.
    identities.extend(path for path in (os.path.expanduser(p) for p in config.get("identityfile", []))
                      if os.path.isfile(path) and path not in identities)
    identities_only = _yes(config.get("identitiesonly", "no"))

    connect_timeout = _number("connect timeout", given.get("connect_timeout",
                                                           config.get("connecttimeout", DEFAULT_CONNECT_TIMEOUT)))
    command_timeout: Optional[float] = None
    if given.get("timeout") is not None:
        command_timeout = _number("timeout", given["timeout"])
    keepalive = _number("keepalive interval", given.get("keepalive_interval",
                                                         config.get("serveraliveinterval",
                                                                    DEFAULT_KEEPALIVE_INTERVAL)))
    keepalive_count = int(_number("keepalive count", given.get("keepalive_count_max",
                                                                config.get("serveralivecountmax",
                                                                           DEFAULT_KEEPALIVE_COUNT_MAX))))

    # StrictHostKeyChecking "accept-new", and even "no", only ever let us
    # record a key for a host that has none; a changed key is always refused.
    strict = str(config.get("stricthostkeychecking", "yes")).lower()
    accept_new = bool(given.get("accept_new_host_key")) or strict in ("accept-new", "no", "off")

    known_hosts = given.get("known_hosts")
    if known_hosts is None and config.get("userknownhostsfile"):
        known_hosts = config["userknownhostsfile"].split()[0]
    global_known_hosts: Optional[List[str]] = None
    if config.get("globalknownhostsfile"):
        global_known_hosts = [os.path.expanduser(p) for p in config["globalknownhostsfile"].split()]

    proxy_command = config.get("proxycommand")
    if proxy_command is not None and proxy_command.strip().lower() == "none":
        proxy_command = None
    jumps: List[SSHSettings] = []
    jump_text = config.get("proxyjump")
    if jump_text and jump_text.strip().lower() != "none" and hop_of is None:
        for hop in jump_text.split(","):
            hop = hop.strip()
            hop_user, hop_host, hop_port = parse_target(hop if "://" in hop else "ssh://" + hop)
            jumps.append(_resolve_host(hop_host, hop_user, hop_port, given, hop_of=host))
        proxy_command = None  # OpenSSH uses the first of the two that it finds; ProxyJump wins here
    elif jump_text and hop_of is not None and jump_text.strip().lower() != "none":
        raise TargetError("%s: a jump host that itself needs ProxyJump is not supported" % where, ExitStatus.EX_USAGE)

    return SSHSettings(
        host=host,
        hostname=config.get("hostname", host),
        port=port,
        user=user or config.get("user"),
        identity_files=identities,
        password=_password(given),
        allow_agent=_yes(given["allow_agent"]) if "allow_agent" in given else not identities_only,
        look_for_keys=_yes(given["look_for_keys"]) if "look_for_keys" in given else not identities_only,
        connect_timeout=connect_timeout,
        command_timeout=command_timeout if hop_of is None else None,
        keepalive_interval=keepalive,
        keepalive_count_max=max(1, keepalive_count),
        known_hosts=os.path.expanduser(str(known_hosts)) if known_hosts else None,
        global_known_hosts=global_known_hosts,
        accept_new_host_key=accept_new,
        proxy_command=proxy_command,
        proxy_jump=jumps,
    )
