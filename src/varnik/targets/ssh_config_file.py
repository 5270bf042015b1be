"""What a user's OpenSSH client config file says about one host: asked of ``ssh -G``, or read by our own parser."""

import glob
import os
import re
import shlex
import shutil
import subprocess
from fnmatch import fnmatchcase
from typing import Dict, List, Optional

from varnik.exit_status import ExitStatus
from varnik.targets.errors import TargetError

#: Seconds that ``ssh -G`` may take (a ``Match exec`` of the config runs a command).
_CLIENT_TIMEOUT = 30.0


def local_user() -> str:
    """The login name of this process's user, as OpenSSH's client takes it (the password database)."""
    try:
        import pwd

        return pwd.getpwuid(os.getuid()).pw_name
    except (ImportError, KeyError):
        import getpass

        return getpass.getuser()



#: What ``ssh -G`` lists as IdentityFile when the config names none (which of
#: them, and in which order, depends on the client's version).
_CLIENT_DEFAULT_IDENTITIES = frozenset({"~/.ssh/id_rsa", "~/.ssh/id_ecdsa", "~/.ssh/id_ecdsa_sk", "~/.ssh/id_ed25519",
                                        "~/.ssh/id_ed25519_sk", "~/.ssh/id_xmss", "~/.ssh/id_dsa"})
#: Keywords whose every line counts (the others: the first value obtained).
_CUMULATIVE = frozenset({"identityfile"})

#: What the config says about one host: keyword (lower case) -> its words.
Config = Dict[str, List[str]]


def _config_path(given: Optional[str]) -> Optional[str]:
    """The user's config file to read, or None when there is none."""
    if given is not None:
        path = os.path.expanduser(str(given))
        if not os.path.exists(path):
            raise TargetError("ssh config file %s does not exist" % path, ExitStatus.EX_NOINPUT)
        return path
    path = os.path.expanduser("~/.ssh/config")
    return path if os.path.exists(path) else None


def _passwd_home() -> Optional[str]:
    try:
        import pwd

        return pwd.getpwuid(os.getuid()).pw_dir
    except (ImportError, KeyError):
        return None


def _home_path(path: str) -> str:
    """``path`` as the client expanded it, with the password database's home read as $HOME."""
    home = os.path.expanduser("~")
    passwd_home = _passwd_home()
    if passwd_home in (None, "", "/") or home == passwd_home:
        return path
    assert passwd_home is not None
    if path == passwd_home or path.startswith(passwd_home.rstrip("/") + "/"):
        return home + path[len(passwd_home):]
    return path


def _ask_client(ssh: str, host: str, user: Optional[str], port: Optional[int], path: Optional[str]) -> Config:
    """What OpenSSH's client says it would use for ``host`` (``ssh -G``: prints, connects nowhere)."""
    argv = [ssh, "-G", "-N", "-F", path or os.devnull]  # -N: a ForkAfterAuthentication of the config wants a command
    if user is not None:
        argv += ["-l", user]
    if port is not None:
        argv += ["-p", str(port)]
    argv += ["--", host]
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              timeout=_CLIENT_TIMEOUT)
    except subprocess.TimeoutExpired:
        raise TargetError("reading the ssh config for %s: %s -G took more than %g s"
                          % (host, ssh, _CLIENT_TIMEOUT), ExitStatus.EX_USAGE) from None
    if done.returncode != 0:
        said = done.stderr.decode("utf-8", "replace").strip().splitlines()
        raise TargetError("ssh config %s for %s: %s" % (path or "(none)", host, "; ".join(said[-2:]) or
                                                         "ssh -G failed with status %d" % done.returncode),
                          ExitStatus.EX_USAGE)
    config: Config = {}
    for line in done.stdout.decode("utf-8", "surrogateescape").splitlines():
        keyword, _, value = line.partition(" ")
        if keyword in ("userknownhostsfile", "globalknownhostsfile"):
            config[keyword] = [_home_path(word) for word in value.split()]
        else:
            config.setdefault(keyword, []).append(value)
    listed = config.get("identityfile", [])
    if len(listed) >= 3 and set(listed) <= _CLIENT_DEFAULT_IDENTITIES:
        del config["identityfile"]  # the client's defaults: ours are look_for_keys
    for keyword, default in (("connecttimeout", "none"), ("serveraliveinterval", "0"),
                             ("hostkeyalias", "none")):
        if config.get(keyword) == [default]:
            del config[keyword]
    if user is None and config.get("user") == [local_user()]:
        del config["user"]  # what the client would use without a User line: ours too
    return config


class _Reader:
    """Our stand-in for ``ssh -G``: reads a user's config file as OpenSSH's client does."""

    def __init__(self, host: str, user: Optional[str], port: Optional[int]) -> None:
        self.original = host
        self.user = user
        self.config: Config = {}
        if port is not None:
            self.config["port"] = [str(port)]
        if user is not None:
            self.config["user"] = [user]

    def read(self, path: str, active: bool = True, depth: int = 0) -> None:
        if depth > 16:
            raise TargetError("ssh config %s: Include nested too deeply" % path, ExitStatus.EX_USAGE)
        try:
            with open(path, encoding="utf-8", errors="surrogateescape") as config:
                lines = config.read().splitlines()
        except OSError as exc:
            raise TargetError("cannot read ssh config file %s: %s" % (path, exc.strerror or exc),
                              ExitStatus.EX_NOINPUT) from None
        for number, line in enumerate(lines, 1):
            where = "%s line %d" % (path, number)
            match = re.match(r"\s*([A-Za-z]+)(?:\s*=\s*|\s+)(.*)$", line)
            if not match:
                if line.strip() and not line.strip().startswith("#"):
                    raise TargetError("ssh config %s: cannot read %r" % (where, line.strip()), ExitStatus.EX_USAGE)
                continue
            keyword = match.group(1).lower()
            if keyword == "proxycommand":
                # The rest of the line is a command for a shell: kept as written.
                if active and keyword not in self.config:
                    self.config[keyword] = [match.group(2).strip()]
                continue
            try:
                words = shlex.split(match.group(2), comments=True)
            except ValueError as exc:
                raise TargetError("ssh config %s: %s" % (where, exc), ExitStatus.EX_USAGE) from None
            if keyword == "host":
                active = self._host_matches(words)
            elif keyword == "match":
                active = self._match(words, where)
            elif keyword == "include":
                if active:
                    for pattern in words:
                        pattern = os.path.expanduser(pattern)
                        if not os.path.isabs(pattern):
                            pattern = os.path.join(os.path.expanduser("~/.ssh"), pattern)
                        for included in sorted(glob.glob(pattern)):
                            self.read(included, active, depth + 1)
            elif active and words:
                if keyword in _CUMULATIVE:
                    self.config.setdefault(keyword, []).extend(words)
                elif keyword not in self.config:
                    self.config[keyword] = words

    def _host_matches(self, patterns: List[str]) -> bool:
        return _patterns_match(self.original, patterns)

    def _match(self, words: List[str], where: str) -> bool:
        result = True
        index = 0
        while index < len(words):
            criterion = words[index].lower()
            negated = criterion.startswith("!")
            criterion = criterion.lstrip("!")
            if criterion == "all":
                matched = True
                index += 1
            elif criterion in ("host", "originalhost", "user", "localuser") and index + 1 < len(words):
                subject = {"host": lambda: self._hostname(),
                           "originalhost": lambda: self.original,
                           "user": lambda: (self.config.get("user") or [local_user()])[0],
                           "localuser": local_user}[criterion]()
                matched = _patterns_match(subject, words[index + 1].split(","))
                index += 2
            else:
                raise TargetError("ssh config %s: Match %s needs OpenSSH's client (ssh), which is not installed"
                                  % (where, criterion), ExitStatus.EX_USAGE)
            result = result and (matched != negated)
        return result

    def _hostname(self) -> str:
        hostname = self.config.get("hostname")
        return _fill_hostname(hostname[0], self.original) if hostname else self.original.lower()


def _patterns_match(name: str, patterns: List[str]) -> bool:
    """OpenSSH's pattern lists: any plain pattern matches, and no negated one (case-insensitive)."""
    name = name.lower()
    matched = False
    for pattern in patterns:
        pattern = pattern.lower()
        if pattern.startswith("!"):
            if fnmatchcase(name, pattern[1:]):
                return False
        elif fnmatchcase(name, pattern):
            matched = True
    return matched


def _fill_hostname(value: str, host: str) -> str:
    return re.sub(r"%([%h])", lambda m: host if m.group(1) == "h" else "%", value).lower()


def _read_config(host: str, user: Optional[str], port: Optional[int], path: Optional[str]) -> Config:
    """What the config file says about ``host``, in the form ``ssh -G`` gives it."""
    reader = _Reader(host, user, port)
    if path is not None:
        reader.read(path)
    config = reader.config
    config["hostname"] = [reader._hostname()]
    for keyword in ("userknownhostsfile", "globalknownhostsfile"):
        if keyword in config:
            config[keyword] = [os.path.expanduser(word) for word in config[keyword]]
    for keyword in ("proxycommand", "proxyjump", "hostkeyalias", "revokedhostkeys"):
        if keyword in config and config[keyword][0].lower() == "none":
            del config[keyword]
    return config


def _lookup(host: str, user: Optional[str], port: Optional[int], path: Optional[str]) -> Config:
    # Without a config file the client could only tell its defaults, which
    # our reader knows as well: no need to start it.
    ssh = shutil.which("ssh") if path is not None else None
    if ssh is not None:
        try:
            return _ask_client(ssh, host, user, port, path)
        except OSError:
            pass  # not runnable after all: read the file ourselves
    return _read_config(host, user, port, path)
