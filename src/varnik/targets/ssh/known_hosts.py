"""The host keys of an SSH target: known_hosts files read, a shown key checked before any credential goes out."""

import logging
import os
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

from varnik.targets._paramiko import paramiko  # isort: split

from varnik.exit_status import ExitStatus
from varnik.targets.errors import (
    ChangedHostKeyError,
    HostKeyError,
    RevokedHostKeyError,
    TargetError,
    UnknownHostKeyError,
    error_text,
)
from varnik.targets.ssh_config import SSHSettings

log = logging.getLogger(__name__)


class _KnownHosts:
    """The keys that the known_hosts files of one host's settings record, and those they revoke.

    Lines are read as OpenSSH writes them, hashed names included.  A line
    ``@revoked HOSTS KEY`` revokes its key for every host.  Lines that
    paramiko cannot use are passed over, as OpenSSH passes over lines it
    cannot parse: "@cert-authority" lines, keys of unknown types, damaged
    lines.  A host known only through a certificate authority is therefore
    not known here, and its key is refused as unknown.
    """

    def __init__(self, paths: Sequence[Optional[str]], revoked_file: Optional[str] = None) -> None:
        self.keys = paramiko.HostKeys()
        #: (key, where it is revoked: "FILE line N").
        self.revoked: List[Tuple[paramiko.PKey, str]] = []
        #: The ``RevokedHostKeys`` file, read when a key is checked.
        self.revoked_file = revoked_file
        for path in paths:
            if path is not None:
                self._load(path)

    def _load(self, path: str) -> None:
        if not os.path.isfile(path):
            return
        try:
            with open(path, encoding="utf-8", errors="replace") as known_hosts:
                lines = known_hosts.read().splitlines()
        except OSError as exc:
            raise TargetError("cannot read known_hosts file %s: %s" % (path, exc.strerror or exc)) from None
        for number, line in enumerate(lines, 1):
            line = line.strip()
            marker = None
            if line.startswith("@"):
                marker, _, line = line.partition(" ")
                if marker != "@revoked":
                    continue
            if not line or line.startswith("#"):
                continue
            try:
                entry = paramiko.hostkeys.HostKeyEntry.from_line(line.strip(), number)
            except Exception:  # paramiko raises several kinds for a damaged line
                log.debug("%s:%d: passed over a line that cannot be read", path, number)
                continue
            if entry is None or entry.key is None:
                continue
            if marker == "@revoked":
                self.revoked.append((entry.key, "the @revoked line of %s line %d" % (path, number)))
                continue
            for name in entry.hostnames:
                self.keys.add(name, entry.key.get_name(), entry.key)

    def revoked_in(self, key: paramiko.PKey) -> Optional[str]:
        """Where ``key`` is revoked, or None."""
        for revoked, where in self.revoked:
            if revoked == key:
                return where
        if self.revoked_file is not None and _listed_as_revoked(self.revoked_file, key):
            return "the RevokedHostKeys file %s" % self.revoked_file
        return None

    def recorded(self, name: str) -> Dict[str, paramiko.PKey]:
        """The keys recorded for ``name``, by key type."""
        found = self.keys.lookup(name)
        return dict(found) if found else {}

    def transport_factory(self, name: str) -> Callable[..., paramiko.Transport]:
        """Make transports that ask first for the kinds of key recorded for ``name``, as OpenSSH does.

        Otherwise a server with several host keys could show one of another
        kind than the recorded one, which would look unknown.
        """
        kinds = set(self.recorded(name))

        def recorded_kind(algorithm: str) -> bool:
            return algorithm in kinds or ("ssh-rsa" in kinds and algorithm.startswith("rsa-sha2-"))

        def factory(sock: Any, **kwargs: Any) -> paramiko.Transport:
            transport = paramiko.Transport(sock, **kwargs)
            if kinds:
                options = transport.get_security_options()
                algorithms = list(options.key_types)
                options.key_types = ([a for a in algorithms if recorded_kind(a)]
                                     + [a for a in algorithms if not recorded_kind(a)])
            return transport
        return factory


#: How an OpenSSH key revocation list (KRL) begins.
_KRL_MAGIC = b"SSHKRL\n\0"


def _listed_as_revoked(path: str, key: paramiko.PKey) -> bool:
    """Whether the ``RevokedHostKeys`` file at ``path`` revokes ``key``, as OpenSSH reads it.

    The file lists public keys one a line (as in a .pub file), or is a KRL,
    which ssh-keygen reads for us (``ssh-keygen -Q``).  A file that cannot
    be read, or a KRL that cannot be checked, refuses every key, as OpenSSH
    does.
    """
    def cannot(why: str) -> HostKeyError:
        return HostKeyError("cannot check the host key against the RevokedHostKeys file %s: %s; OpenSSH refuses "
                            "every host key then; make the file readable, or change the RevokedHostKeys line "
                            "of your ssh config" % (path, why), fingerprint=key.fingerprint,
                            exit_status=ExitStatus.EX_PROTOCOL)
    try:
        with open(path, "rb") as listed:
            data = listed.read()
    except OSError as exc:
        raise cannot(exc.strerror or str(exc)) from None
    if not data.startswith(_KRL_MAGIC):
        blob = key.get_base64()
        for line in data.decode("utf-8", "replace").splitlines():
            words = line.split()
            # A line is "TYPE BLOB [COMMENT]"; the blob names the type as well.
            if len(words) >= 2 and not words[0].startswith("#") and words[1] == blob:
                return True
        return False
    import subprocess
    import tempfile

    with tempfile.NamedTemporaryFile("w", prefix="pelm-host-key-", suffix=".pub") as public:
        public.write("%s %s\n" % (key.get_name(), key.get_base64()))
        public.flush()
        try:
            checked = subprocess.run(["ssh-keygen", "-Q", "-f", path, public.name], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as exc:
            raise cannot("it is a KRL, and ssh-keygen cannot check it (%s)" % error_text(exc)) from None
    if checked.returncode not in (0, 1):
        said = checked.stderr.decode("utf-8", "replace").strip().splitlines()
        raise cannot("ssh-keygen -Q failed: %s" % (said[-1] if said else "status %d" % checked.returncode))
    return checked.returncode == 1


def _short_kind(key: paramiko.PKey) -> str:
    kind = key.get_name()
    return "ed25519" if "ed25519" in kind else "ecdsa" if "ecdsa" in kind else "rsa"


class _HostKeyPolicy(paramiko.MissingHostKeyPolicy):
    """Check the key that the host showed against known_hosts; record a new one when allowed.

    paramiko is given no keys of its own, so it calls this for every host,
    right after the key exchange and before any credential is offered.
    """

    def __init__(self, settings: SSHSettings, known: _KnownHosts) -> None:
        self.settings = settings
        self.known = known

    def missing_host_key(self, client: paramiko.SSHClient, hostname: str, key: paramiko.PKey) -> None:
        settings = self.settings
        name = settings.host_key_name
        revoked = self.known.revoked_in(key)
        if revoked is not None:
            raise RevokedHostKeyError(
                "HOST KEY OF %s IS REVOKED: it showed %s key %s, which %s revokes; the board's key "
                "must be replaced, and no option accepts a revoked key"
                % (name, key.get_name(), key.fingerprint, revoked), fingerprint=key.fingerprint)
        recorded = self.known.recorded(name)
        if recorded:
            expected = recorded.get(key.get_name())
            if expected == key:
                return
            expected = expected or next(iter(recorded.values()))
            raise ChangedHostKeyError(
                "HOST KEY OF %s HAS CHANGED: it showed %s key %s, but known_hosts records %s; this can be "
                "an attack or a reinstalled board; if you know it is the latter, remove the old key with "
                "ssh-keygen -R '%s' -f %s and connect again"
                % (name, key.get_name(), key.fingerprint, expected.fingerprint, name,
                   settings.known_hosts or "FILE (the known_hosts file that holds it)"),
                fingerprint=key.fingerprint)
        files = ", ".join(path for path in [settings.known_hosts] + settings.global_known_hosts if path) or "none"
        if not settings.accept_new_host_key:
            raise UnknownHostKeyError(
                "host key of %s is not known: %s key %s is in no known_hosts file (%s); if that is the "
                "host's key (on the board: ssh-keygen -lf /etc/ssh/ssh_host_%s_key.pub), accept it once "
                "with --accept-new-host-key (option accept_new_host_key)"
                % (name, key.get_name(), key.fingerprint, files, _short_kind(key)),
                fingerprint=key.fingerprint)
        if settings.known_hosts is None:
            # As OpenSSH: with UserKnownHostsFile none there is nowhere to record a key.
            raise UnknownHostKeyError(
                "host key of %s is not known: %s key %s is in no known_hosts file (%s), and with "
                "UserKnownHostsFile none there is no file to record it in; name one in your ssh config "
                "(UserKnownHostsFile ~/.ssh/known_hosts) to accept the key"
                % (name, key.get_name(), key.fingerprint, files), fingerprint=key.fingerprint)
        _record_host_key(settings.known_hosts, name, key, settings.hash_known_hosts)
        self.known.keys.add(name, key.get_name(), key)
        log.warning("accepted new host key of %s (%s %s), recorded in %s",
                    name, key.get_name(), key.fingerprint, settings.known_hosts)


def _record_host_key(path: str, name: str, key: paramiko.PKey, hashed: bool) -> None:
    """Append ``name``'s key to the known_hosts file at ``path`` (the name hashed if ``hashed``)."""
    directory = os.path.dirname(path)
    written = paramiko.HostKeys.hash_host(name) if hashed else name
    try:
        if directory and not os.path.isdir(directory):
            os.makedirs(directory, mode=0o700)
        needs_newline = False
        if os.path.exists(path) and os.path.getsize(path) > 0:
            with open(path, "rb") as existing:
                existing.seek(-1, os.SEEK_END)
                needs_newline = existing.read(1) != b"\n"
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
        with os.fdopen(fd, "a") as known_hosts:
            known_hosts.write("%s%s %s %s\n" % ("\n" if needs_newline else "", written,
                                                 key.get_name(), key.get_base64()))
    except OSError as exc:
        raise TargetError("cannot record the host key of %s in %s: %s" % (name, path, exc.strerror or exc)) from None
