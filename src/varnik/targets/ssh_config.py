"""Settings of an SSH target: the target text, OpenSSH's configuration and the options.

A target is named the way a user names it to OpenSSH's client: either as
``ssh://[user@]host[:port]`` or as ``[user@]alias``, where the alias may be a
``Host`` of the user's ``~/.ssh/config``.  :func:`resolve` turns that text,
the config file and the options of the caller into one :class:`SSHSettings`.

The config is read the way OpenSSH's client reads it, by asking the client
itself: ``ssh -G`` prints the configuration that ``ssh`` would use for a
host and connects nowhere, so ``Include``, ``Match`` and every other rule of
the file mean what they mean to ``ssh``.  Without a client on the PATH, our
own reader of the file stands in; it knows ``Host``, ``Match`` (``all``,
``host``, ``originalhost``, ``user``, ``localuser``) and ``Include``.  Only
the user's config file is read (``~/.ssh/config`` or the ``ssh_config``
option), not the system-wide one.  What the text and the options say wins
over the config file, and the config file over our defaults, as with
OpenSSH's client.

``~`` in the config means ``$HOME``, as everywhere else in pelm (OpenSSH
itself takes the home directory of the password database).  A known_hosts
or ``RevokedHostKeys`` path that is relative is taken from the home
directory, never from the working directory, and ``none`` names no file.

Host and user names are checked before anything is looked up or connected
to: a name that holds whitespace, a control character, one of known_hosts'
list and pattern characters (``, * ? ! [ ]``) or a shell metacharacter, or
that begins with ``-``, is refused.  Such a name would become a pattern in
known_hosts (one accepted key trusted for many hosts), an option of a
command, or shell syntax in a ProxyCommand.

The password, when there is one, lives only in a :class:`Secret` inside the
settings object: it is left out of ``repr``, ``str`` and every message.
"""

import dataclasses
import os
import re
import shlex
import socket
from typing import Any, Dict, List, Mapping, Optional, Tuple

from varnik.exit_status import ExitStatus
from varnik.targets.errors import TargetError
from varnik.targets.ssh_config_file import _config_path, _lookup, local_user

#: Seconds allowed for the TCP connection, the SSH handshake and the login.
DEFAULT_CONNECT_TIMEOUT = 10.0
#: Seconds without an answer from the server before a keep-alive asks for one.
DEFAULT_KEEPALIVE_INTERVAL = 5.0
#: Keep-alive intervals without an answer before the server counts as gone.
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
    "password_file": "file whose first line is the password (mode 0600 or stricter, ours)",
    "allow_agent": "offer the keys of a running ssh-agent (default: yes)",
    "look_for_keys": "offer ~/.ssh/id_* keys (default: yes)",
    "connect_timeout": "seconds for connecting and logging in (default: %g)" % DEFAULT_CONNECT_TIMEOUT,
    "timeout": "seconds a command may run (default: no limit)",
    "keepalive_interval": "seconds of silence before a keep-alive asks the server to answer (default: %g)"
    % DEFAULT_KEEPALIVE_INTERVAL,
    "keepalive_count_max": "keep-alive intervals without an answer before the server counts as gone "
    "(default: %d)" % DEFAULT_KEEPALIVE_COUNT_MAX,
    "accept_new_host_key": "accept and record the key of a host that no known_hosts file lists",
    "known_hosts": "the known_hosts file to read and to record accepted keys in (none: no such file)",
    "ssh_config": "the OpenSSH client config file (default: ~/.ssh/config)",
    "ssh_transport": "openssh (OpenSSH's client, the default where it is 8.4 or newer) or paramiko",
    "persist": "openssh transport: seconds its connection stays open after the last session, for the next "
    "run (default: 60; 0: closed with the target)",
}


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


def _default_known_hosts() -> str:
    return os.path.expanduser("~/.ssh/known_hosts")


@dataclasses.dataclass
class SSHSettings:
    """Everything needed to open one SSH connection to a target."""

    #: The name the user gave (an alias or a host name), for messages and ``%n``.
    host: str
    #: The name or address that is connected to.
    hostname: str
    port: int = _SSH_PORT
    #: The login name; None: the local login name.
    user: Optional[str] = None
    identity_files: List[str] = dataclasses.field(default_factory=list)
    password: Optional[Secret] = dataclasses.field(default=None, repr=False)
    allow_agent: bool = True
    look_for_keys: bool = True
    connect_timeout: float = DEFAULT_CONNECT_TIMEOUT
    command_timeout: Optional[float] = None
    keepalive_interval: float = DEFAULT_KEEPALIVE_INTERVAL
    keepalive_count_max: int = DEFAULT_KEEPALIVE_COUNT_MAX
    #: The user's known_hosts file: read, and written when a key is accepted
    #: (None: there is none, as with ``UserKnownHostsFile none``).
    known_hosts: Optional[str] = dataclasses.field(default_factory=_default_known_hosts)
    #: Further known_hosts files that are only read.
    global_known_hosts: List[str] = dataclasses.field(default_factory=lambda: [_GLOBAL_KNOWN_HOSTS])
    accept_new_host_key: bool = False
    #: A file of revoked host keys, public keys or a KRL (``RevokedHostKeys``).
    revoked_host_keys: Optional[str] = None
    #: Record accepted keys under a hashed name (``HashKnownHosts yes``).
    hash_known_hosts: bool = False
    #: The name to look the host key up under instead of the host's (``HostKeyAlias``).
    host_key_alias: Optional[str] = None
    #: The command whose standard input and output stand for the connection,
    #: its ``%`` tokens filled in as quoted words (``ProxyCommand``).
    proxy_command: Optional[str] = None
    #: The hosts to jump through, first hop first.
    proxy_jump: List["SSHSettings"] = dataclasses.field(default_factory=list)

    @property
    def host_key_name(self) -> str:
        """The name under which known_hosts lists this host, as OpenSSH writes it."""
        if self.host_key_alias is not None:
            return self.host_key_alias
        if self.port == _SSH_PORT:
            return self.hostname
        return "[%s]:%d" % (self.hostname, self.port)

    @property
    def address(self) -> str:
        """``user@hostname:port`` for messages (never with a password)."""
        user = (self.user + "@") if self.user else ""
        host = "[%s]" % self.hostname if ":" in self.hostname else self.hostname
        return "%s%s:%d" % (user, host, self.port)


def _fill_proxy_command(command: str, host: str, hostname: str, port: int, user: Optional[str]) -> str:
    """``command`` with ``%h``, ``%p``, ``%r`` and ``%n`` filled in, each as a quoted word."""
    words = {"h": hostname, "p": str(port), "r": user or local_user(), "n": host}

    def fill(match: "re.Match[str]") -> str:
        token = match.group(1)
        if token == "%":
            return "%"
        if token not in words:
            raise TargetError("ProxyCommand of %s: unknown token %%%s (known: %%h %%p %%r %%n %%%%)"
                              % (host, token), ExitStatus.EX_USAGE)
        return shlex.quote(words[token])
    return re.sub(r"%(.?)", fill, command)


# -- names ------------------------------------------------------------------------

_PATTERN_CHARACTERS = ",*?![]"
_SHELL_CHARACTERS = "'\"`$\\;&|<>(){}"


def _describe(character: str) -> str:
    if character == " ":
        return "a space"
    if character.isspace() or not character.isprintable():
        return "the control character %r" % character
    return "%r" % character


def check_name(kind: str, name: str, where: str) -> None:
    """Refuse a host or user name that known_hosts, a command line or a shell would read as more than a name.

    ``kind`` is "host name" or "user name"; ``where`` says what it belongs to.
    """
    problem = None
    if not name:
        problem = "is empty"
    elif name.startswith("-"):
        problem = "begins with '-' (it would be read as an option)"
    else:
        for character in name:
            if character.isspace() or not character.isprintable():
                problem = "holds %s" % _describe(character)
            elif character in _PATTERN_CHARACTERS:
                problem = "holds %s, a list or pattern character of known_hosts" % _describe(character)
            elif character in _SHELL_CHARACTERS:
                problem = "holds %s, a shell metacharacter" % _describe(character)
            if problem:
                break
    if problem:
        raise TargetError("%s: the %s %r %s; it cannot be used" % (where, kind, name, problem),
                          ExitStatus.EX_USAGE)


# -- the target text ------------------------------------------------------------------

#: The host part of an ssh:// text that has brackets: "[address]" and what follows.
_BRACKETED = re.compile(r"\[([^\[\]]*)\](.*)\Z", re.DOTALL)


def _check_brackets(text: str) -> None:
    """Refuse brackets in the host part of the ssh:// ``text`` unless they hold an IPv6 address.

    urlsplit judges them differently from one Python version to the next (from
    3.11 on it refuses a host name in brackets with a bare ValueError, before
    that it takes the name), and unbalanced ones with a ValueError.
    """
    netloc = re.split(r"[/?#]", text.partition("://")[2], maxsplit=1)[0]
    host = netloc.rpartition("@")[2]
    if "[" not in host and "]" not in host:
        return
    shown = "ssh://" + host  # without the user part, which may hold a password
    bracketed = _BRACKETED.match(host)
    if bracketed is None or (bracketed.group(2) and not bracketed.group(2).startswith(":")):
        raise TargetError("target %r: brackets go around the whole host, as in ssh://user@[fe80::1]:22" % shown,
                          ExitStatus.EX_USAGE)
    import ipaddress

    try:
        # The zone (fe80::1%eth0) is left out: 3.7 and 3.8 do not know it.
        ipaddress.IPv6Address(bracketed.group(1).partition("%")[0])
    except ValueError:
        raise TargetError("target %r: brackets hold an IPv6 address, not %r; write a host name without them"
                          % (shown, bracketed.group(1)), ExitStatus.EX_USAGE) from None


def parse_target(text: str) -> Tuple[Optional[str], str, Optional[int]]:
    """Split a target text into (user, host, port); user and port may be None.

    Accepts ``ssh://[user@]host[:port]`` (an IPv6 address in brackets) and
    ``[user@]host`` (a host name or a ~/.ssh/config alias).
    """
    if "://" in text:
        if text.partition("://")[0].lower() != "ssh":
            raise TargetError("target %r: only ssh:// targets reach a remote machine" % text, ExitStatus.EX_USAGE)
        _check_brackets(text)
        # Imported here: a target named by its alias does without it (and
        # the IP address module below it), before the first packet.
        import urllib.parse

        parts = urllib.parse.urlsplit(text)
        if parts.path not in ("", "/") or parts.query or parts.fragment:
            raise TargetError("target %r: an ssh:// target has no path; use ssh://[user@]host[:port]" % text,
                              ExitStatus.EX_USAGE)
        if parts.password is not None:
            raise TargetError("target %r: a password does not belong in the target; use --password-env"
                              % (parts.scheme + "://" + (parts.hostname or "")), ExitStatus.EX_USAGE)
        try:
            port = parts.port
        except ValueError:
            port = -1
        if port is not None and not 0 < port < 65536:
            # OpenSSH's client refuses port 0 as well, which urlsplit takes.
            raise TargetError("target %r: the port is not a number from 1 to 65535" % text,
                              ExitStatus.EX_USAGE)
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
        if "%25" in netloc_host:
            # OpenSSH's client refuses a URL-encoded zone (RFC 6874) too; taken
            # as it stands, it would name the interface "25..." to the resolver.
            raise TargetError("target %r: the zone of an IPv6 address is written with a plain %%, as in "
                              "ssh://[fe80::1%%eth0]:22, not with %%25" % ("ssh://" + netloc_host),
                              ExitStatus.EX_USAGE)
        return user, netloc_host or host, port
    user, sep, host = text.rpartition("@")
    if not host or re.search(r"[\s/]", host) or (sep and not user):
        raise TargetError("target %r is neither ssh://[user@]host[:port] nor [user@]alias" % text, ExitStatus.EX_USAGE)
    return (user if sep else None), host, None


def parse_hop(text: str, where: str) -> Tuple[Optional[str], str, Optional[int]]:
    """Split one hop of a ProxyJump into (user, host, port), as OpenSSH's client reads it.

    A hop is an ``ssh://`` text (read as a target text is) or
    ``[user@]host[:port]``, where the host may stand in brackets whatever
    it is: ``ssh -G`` prints a numeric host so, ``pi@[127.0.0.1]:2222``.
    The user is what stands before the last ``@``; a port is 1 to 65535.
    """
    if "://" in text:
        # OpenSSH takes brackets around any host of a hop, ssh://[10.0.0.1]:22 too;
        # a target text keeps them for IPv6 addresses.
        return parse_target(re.sub(r"\A(ssh://(?:[^@/]*@)?)\[([^\]:]*)\]", r"\1\2", text, flags=re.IGNORECASE))
    user, sep, rest = text.rpartition("@")
    if rest.startswith("["):
        host, bracket, after = rest[1:].partition("]")
        if not bracket or (after and not after.startswith(":")):
            raise TargetError("%s: ProxyJump %r: brackets go around the whole host, as in pi@[fe80::1]:22"
                              % (where, text), ExitStatus.EX_USAGE)
        port_text = after[1:]
    else:
        host, _, port_text = rest.partition(":")
    if not host or (sep and not user):
        raise TargetError("%s: ProxyJump %r is not [user@]host[:port]" % (where, text), ExitStatus.EX_USAGE)
    port = _port(port_text, "%s: ProxyJump %r" % (where, text)) if port_text else None
    return (user if sep else None), host, port



# -- turning it into settings --------------------------------------------------------------

def _yes(value: Any) -> bool:
    return str(value).strip().lower() in ("yes", "true", "on", "1")


def _number(name: str, value: Any, positive: bool = True) -> float:
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise TargetError("%s must be a number of seconds, not %r" % (name, value), ExitStatus.EX_USAGE) from None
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


def _password(options: Mapping[str, Any]) -> Optional[Secret]:
    given = options.get("password")
    if given is not None:
        return given if isinstance(given, Secret) else Secret(str(given))
    if options.get("password_file") is not None:
        from varnik.targets.passwords import read_password_file

        return read_password_file(str(options["password_file"]))
    variable = options.get("password_env")
    if variable is None:
        return None
    if variable not in os.environ:
        raise TargetError("environment variable %s (named for the password) is not set" % variable, ExitStatus.EX_USAGE)
    return Secret(os.environ[variable])


def _identity_path(value: str, settings_words: Mapping[str, str]) -> str:
    def fill(match: "re.Match[str]") -> str:
        token = match.group(1)
        if token not in settings_words:
            raise TargetError("IdentityFile %s: unknown token %%%s" % (value, token), ExitStatus.EX_USAGE)
        return settings_words[token]
    return os.path.expanduser(re.sub(r"%(.?)", fill, value))


def _home_file(path: str) -> str:
    """``path`` of a known_hosts or revoked-keys file: ``~`` expanded, and a relative path taken from the home.

    Never from the working directory, where a file of the same name could be
    anyone's.
    """
    return os.path.join(os.path.expanduser("~"), os.path.expanduser(path))


def _known_hosts_files(words: List[str]) -> List[str]:
    """The files that a ``UserKnownHostsFile`` or ``GlobalKnownHostsFile`` line names; ``none``: no file."""
    return [_home_file(word) for word in words if word != "none"]


def hide_password(options: Dict[str, Any]) -> None:
    """Put a "password" option given as text into a :class:`Secret`, in place.

    Each function that takes the options as keyword arguments calls this
    first, so that its frame shows no password to a traceback with locals.
    """
    if options.get("password") is not None and not isinstance(options["password"], Secret):
        options["password"] = Secret(str(options["password"]))


def resolve(text: str, **options: Any) -> SSHSettings:
    """Make the settings for the target named ``text``.

    ``options`` are those of :data:`OPTIONS`; an option given as None counts
    as not given, so that a caller can pass its defaults through.  A
    password may be given as text or as a :class:`Secret`.
    """
    hide_password(options)
    unknown = sorted(name for name, value in options.items() if name not in OPTIONS and value is not None)
    if unknown:
        raise TypeError("unknown SSH target option(s): %s" % ", ".join(unknown))
    given = {name: value for name, value in options.items() if value is not None}
    user, host, port = parse_target(text)
    return _resolve_host(host, user, port, given, hop_of=None)


def _resolve_host(host: str, user: Optional[str], port: Optional[int], given: Mapping[str, Any],
                  hop_of: Optional[str]) -> SSHSettings:
    where = "target %r" % host if hop_of is None else "jump host %r of %r" % (host, hop_of)
    if hop_of is None and given.get("user") is not None:
        user = str(given["user"])
    if hop_of is None and given.get("port") is not None:
        port = _port(given["port"], where)
    check_name("host name", host, where)
    if user is not None:
        check_name("user name", user, where)
    config = _lookup(host, user, port, _config_path(given.get("ssh_config")))

    def first(keyword: str) -> Optional[str]:
        values = config.get(keyword)
        return values[0] if values else None

    hostname = first("hostname") or host
    check_name("host name", hostname, where + " (HostName)")
    user = user or first("user")
    if user is not None:
        check_name("user name", user, where + " (User)")
    alias = first("hostkeyalias")
    if alias is not None:
        check_name("host name", alias, where + " (HostKeyAlias)")
    if port is None:
        port = _port(first("port"), where + " (ssh config)") if first("port") else _SSH_PORT

    identities: List[str] = []
    if hop_of is None and given.get("identity") is not None:
        identity = os.path.expanduser(str(given["identity"]))
        if not os.path.isfile(identity):
            raise TargetError("identity file %s does not exist" % identity, ExitStatus.EX_NOINPUT)
        identities.append(identity)
    local_host = socket.gethostname()
    words = {"%": "%", "d": os.path.expanduser("~"), "h": hostname, "i": str(getattr(os, "getuid", lambda: 0)()),
             "k": alias or host, "L": local_host, "l": local_host.split(".")[0], "n": host, "p": str(port),
             "r": user or local_user(), "u": local_user()}
    # OpenSSH passes over IdentityFile lines whose file is missing; so do we.
    for value in config.get("identityfile", []):
        path = _identity_path(value, words)
        if os.path.isfile(path) and path not in identities:
            identities.append(path)
    identities_only = _yes(first("identitiesonly") or "no")

    connect_timeout = _number("connect timeout", given.get("connect_timeout",
                                                           first("connecttimeout") or DEFAULT_CONNECT_TIMEOUT))
    command_timeout: Optional[float] = None
    if given.get("timeout") is not None:
        command_timeout = _number("timeout", given["timeout"])
    keepalive = _number("keepalive interval", given.get("keepalive_interval",
                                                         first("serveraliveinterval") or DEFAULT_KEEPALIVE_INTERVAL))
    keepalive_count = int(_number("keepalive count", given.get("keepalive_count_max",
                                                                first("serveralivecountmax")
                                                                or DEFAULT_KEEPALIVE_COUNT_MAX)))

    # StrictHostKeyChecking "accept-new", and even "no", only ever let us
    # record a key for a host that has none; a changed key is always refused.
    strict = (first("stricthostkeychecking") or "yes").lower()
    accept_new = bool(given.get("accept_new_host_key")) or strict in ("accept-new", "no", "off")

    # "none" means no file, as in OpenSSH (not a file of that name).
    user_files = _known_hosts_files(config["userknownhostsfile"]) if "userknownhostsfile" in config \
        else [_default_known_hosts()]
    known_hosts: Optional[str] = user_files[0] if user_files else None
    if given.get("known_hosts"):
        known_hosts = None if str(given["known_hosts"]) == "none" else _home_file(str(given["known_hosts"]))
    # The user's further files are read, never written, as OpenSSH does.
    global_known_hosts = [path for path in user_files[1:] if path != known_hosts] + \
        _known_hosts_files(config.get("globalknownhostsfile", [_GLOBAL_KNOWN_HOSTS]))
    revoked = first("revokedhostkeys")
    revoked_host_keys = _home_file(revoked) if revoked and revoked != "none" else None

    proxy_command = first("proxycommand")
    if proxy_command is not None:
        proxy_command = _fill_proxy_command(proxy_command, host, hostname, port, user)
    jumps: List[SSHSettings] = []
    jump_text = first("proxyjump")
    if jump_text and hop_of is None:
        for hop in jump_text.split(","):
            hop = hop.strip()
            hop_user, hop_host, hop_port = parse_hop(hop, where)
            jumps.append(_resolve_host(hop_host, hop_user, hop_port, given, hop_of=host))
        proxy_command = None  # OpenSSH uses the first of the two that it finds; ProxyJump wins here
    elif jump_text and hop_of is not None:
        raise TargetError("%s: a jump host that itself needs ProxyJump is not supported" % where, ExitStatus.EX_USAGE)

    return SSHSettings(
        host=host,
        hostname=hostname,
        port=port,
        user=user,
        identity_files=identities,
        # A password is for the target alone: a jump host gets what its own settings give it.
        password=_password(given) if hop_of is None else None,
        allow_agent=_yes(given["allow_agent"]) if "allow_agent" in given else not identities_only,
        look_for_keys=_yes(given["look_for_keys"]) if "look_for_keys" in given else not identities_only,
        connect_timeout=connect_timeout,
        command_timeout=command_timeout if hop_of is None else None,
        keepalive_interval=keepalive,
        keepalive_count_max=max(1, keepalive_count),
        known_hosts=known_hosts,
        global_known_hosts=global_known_hosts,
        accept_new_host_key=accept_new,
        revoked_host_keys=revoked_host_keys,
        hash_known_hosts=_yes(first("hashknownhosts") or "no"),
        host_key_alias=alias,
        proxy_command=proxy_command,
        proxy_jump=jumps,
    )
