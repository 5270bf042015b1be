"""A throwaway OpenSSH server on 127.0.0.1 for the SSH target's tests, benchmarks and stress tools.

The server runs inside a private mount namespace (``unshare -m``) with a
tmpfs on /opt, so a script written to /opt on the "board" never reaches this
machine's real /opt.  It has its own host key and authorized key, made with
ssh-keygen in a work directory, and it logs in an unprivileged user of its
own, as a board's "pi" would be (sshd honours requests to signal a command
only for such users).  That user exists only inside the namespace: its
/etc/passwd and /etc/shadow are copies with the user added, mounted over the
real ones there.  Its login shell finds ``python`` (this machine's
python3) through a directory at the front of PATH; a server made with
``python=None`` has no ``python`` at all.  Its login shell is bash unless
the server is made with another (``shell="/usr/bin/fish"``).

Its /opt belongs to that user, as on a board prepared for pelm; a server
made with ``opt_owner="root"`` has a /opt of root's (mode 0755), as on a
stock board.  ``opt_size`` ("64k") limits the tmpfs on /opt to that size,
for a board whose /opt fills up.

A second login user, :data:`MATE`, shares the first one's group and logs in
with the same key: another user of the board, with her own home.

A server made with ``sudoers`` (the lines of an /etc/sudoers, such as
``"pelmtest ALL=(ALL) NOPASSWD: ALL"``) has that file in place of the
machine's inside its namespace, with no cached authorisation (each sudo
asks again); without it, /etc/sudoers is an empty file there, so sudo
allows no one.  One made with ``system_path=False`` has only its own
directory on the PATH (python and python3): no sudo, no system tools.

Nothing outside the namespace changes: every file that the server needs in
a place fixed by the system is mounted over inside it.
"""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time
from typing import List, Optional, Sequence

SSHD = shutil.which("sshd") or "/usr/sbin/sshd"
#: The login name of the test user inside the server's namespace.
USER = "pelmtest"
#: The second login user: another member of the first one's group (65534).
MATE = "pelmmate"


def system_python() -> Optional[str]:
    """A python3 of this machine that any user may run (not one below a private home)."""
    for candidate in ("/usr/bin/python3", "/usr/local/bin/python3", "/usr/bin/python"):
        if os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return candidate
    return None


def unavailable() -> Optional[str]:
    """Why no server can be run on this machine, or None when one can."""
    if not sys.platform.startswith("linux"):
        return "needs Linux mount namespaces"
    if os.geteuid() != 0:
        return "needs root to make a private mount namespace for the server (unshare -m)"
    for tool in (SSHD, shutil.which("ssh-keygen"), shutil.which("unshare")):
        if not tool or not os.path.exists(tool):
            return "needs OpenSSH's server and ssh-keygen (Debian: openssh-server) and unshare (util-linux)"
    if system_python() is None:
        return "needs a system python3 for the server's user (Debian: python-is-python3)"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs pelm-probe /opt"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if probe.returncode != 0:
        return "cannot make a mount namespace with a tmpfs on /opt: %s" % probe.stdout.strip()
    return None


#: How many free ports a server's first start tries.
_PORT_TRIES = 3


class PortTaken(RuntimeError):
    """sshd could not listen: another program took the port between free_port() and sshd's bind."""


def free_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return int(sock.getsockname()[1])


def keygen(path: str, kind: str = "ed25519") -> str:
    """Make a key pair without passphrase at ``path`` (and ``path``.pub); returns ``path``."""
    if not os.path.exists(path):
        subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", "pelm-test", "-f", path],
                       check=True, stdin=subprocess.DEVNULL)
    return path


def _descendants(pid: int) -> List[int]:
    """Process ids below ``pid``, children first found first."""
    children = {}  # type: dict
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rpartition(")")[2].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found = []  # type: List[int]
    todo = [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def _free_uid(after: int = 24241) -> int:
    uid = after + 1
    while True:
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid
        uid += 1


class SSHServer:
    """One sshd in its own mount namespace; start, stop and start it again on the same port."""

    def __init__(self, workdir: str, python: Optional[str] = "system",
                 password: Optional[str] = None, netns_pid: Optional[int] = None,
                 extra_config: Sequence[str] = (), opt_owner: str = "user",
                 opt_size: Optional[str] = None, shell: str = "/bin/bash",
                 sudoers: Sequence[str] = (), system_path: bool = True) -> None:
        if opt_owner not in ("user", "root"):
            raise ValueError("opt_owner is 'user' or 'root', not %r" % (opt_owner,))
        #: The test user's login shell.
        self.shell = shell
        self.workdir = workdir
        #: Who owns /opt in the server's namespace: the test user or root.
        self.opt_owner = opt_owner
        self.opt_size = opt_size
        #: A process whose network namespace the server runs in (None: this machine's).
        self.netns_pid = netns_pid
        self.extra_config = list(extra_config)
        self.sudoers = list(sudoers)
        os.makedirs(workdir, exist_ok=True)
        os.chmod(workdir, 0o755)  # the user reads its home and authorized_keys below it
        self.user = USER
        self.uid = _free_uid()
        self.home = os.path.join(workdir, "home")
        self.mate = MATE
        self.mate_uid = _free_uid(self.uid)
        self.mate_home = os.path.join(workdir, "home-mate")
        self.port = free_port()
        self.host_key = keygen(os.path.join(workdir, "host_ed25519"))
        self.client_key = keygen(os.path.join(workdir, "client_ed25519"))
        self.log_path = os.path.join(workdir, "sshd.log")
        self.password = password
        self.password_login = password is not None
        self.process = None  # type: Optional[subprocess.Popen]
        #: Whether sshd has listened on ``port``, which from then on stays the server's.
        self.listened = False
        bindir = os.path.join(workdir, "bin")
        os.makedirs(bindir, exist_ok=True)
        for home in (self.home, self.mate_home):
            os.makedirs(os.path.join(home, ".ssh"), exist_ok=True)
        if python == "system":
            python = system_python()
        if python is not None:
            # Without the system's directories, python3 too: the board's lock needs one of it and flock.
            for name in ("python",) if system_path else ("python", "python3"):
                link = os.path.join(bindir, name)
                if not os.path.lexists(link):
                    os.symlink(python, link)
        self.path = bindir if python is None or not system_path else bindir + ":/usr/bin:/bin"
        with open(self.client_key + ".pub") as public:
            authorized = public.read()
        for home, uid in ((self.home, self.uid), (self.mate_home, self.mate_uid)):
            with open(os.path.join(home, ".ssh", "authorized_keys"), "w") as out:
                out.write(authorized)
            with open(os.path.join(home, ".bashrc"), "w") as bashrc:
                # bash reads ~/.bashrc for commands that sshd starts; ours only sets PATH.
                bashrc.write("export PATH=%s\n" % self.path)
            for dirpath, _dirnames, filenames in os.walk(home):
                for name in [dirpath] + [os.path.join(dirpath, f) for f in filenames]:
                    os.chown(name, uid, 65534)
        self._write_config()
        self._write_accounts()
        self._write_sudoers()
    @property
    def host_key_line(self) -> str:
        """The server's line for a known_hosts file."""
        with open(self.host_key + ".pub") as public:
            kind, data = public.read().split()[:2]
        return "[127.0.0.1]:%d %s %s\n" % (self.port, kind, data)

    @property
    def url(self) -> str:
        return "ssh://%s@127.0.0.1:%d" % (self.user, self.port)

    def _write_config(self) -> None:
        lines = [
            "Port %d" % self.port,
            "ListenAddress 127.0.0.1",
            "HostKey %s" % self.host_key,
            "PidFile none",
            "AuthorizedKeysFile .ssh/authorized_keys",
            "StrictModes no",
            "PermitRootLogin no",
            "UsePAM no",
            "PubkeyAuthentication yes",
            "PasswordAuthentication %s" % ("yes" if self.password_login else "no"),
            "KbdInteractiveAuthentication no",
            "AllowTcpForwarding yes",
            "Subsystem sftp internal-sftp",
            "SetEnv PATH=%s" % self.path,
            "PrintMotd no",
            "PrintLastLog no",
            "UseDNS no",
            "MaxStartups 64",
            "MaxSessions 64",
            "LogLevel VERBOSE",
        ] + self.extra_config
        with open(os.path.join(self.workdir, "sshd_config"), "w") as config:
            config.write("\n".join(lines) + "\n")

    def _write_accounts(self) -> None:
        """Copies of /etc/passwd and /etc/shadow with the test users added."""
        with open("/etc/passwd") as passwd:
            accounts = [line for line in passwd.read().splitlines() if not line.startswith((USER + ":", MATE + ":"))]
        accounts.append("%s:x:%d:65534:pelm test user:%s:%s" % (USER, self.uid, self.home, self.shell))
        accounts.append("%s:x:%d:65534:another user of the board:%s:/bin/bash" % (MATE, self.mate_uid, self.mate_home))
        with open(os.path.join(self.workdir, "passwd"), "w") as out:
            out.write("\n".join(accounts) + "\n")
        hashed = "*"  # no password matches; "!" would lock the account for keys too
        if self.password_login:
            if not shutil.which("openssl"):
                raise RuntimeError("a server with a password needs openssl to hash it")
            hashed = subprocess.run(["openssl", "passwd", "-6", "-salt", "pelmtest", "-stdin"],
                                    input=self.password, stdout=subprocess.PIPE, universal_newlines=True,
                                    check=True).stdout.strip()
        # Only the test users: sshd looks up no one else.
        shadow = os.path.join(self.workdir, "shadow")
        with open(shadow, "w") as out:
            out.write("%s:%s:19000:0:99999:7:::\n" % (USER, hashed))
            out.write("%s:*:19000:0:99999:7:::\n" % MATE)
        os.chmod(shadow, 0o600)

    def _write_sudoers(self) -> None:
        """The server's /etc/sudoers: its rules, no cached authorisation, root's alone to read."""
        path = os.path.join(self.workdir, "sudoers")
        with open(path, "w") as out:
            out.write("Defaults timestamp_timeout=0\nDefaults !lecture\n")
            out.write("".join(line + "\n" for line in self.sudoers))
        os.chown(path, 0, 0)
        os.chmod(path, 0o440)

    def _setup_script(self) -> str:
        return "\n".join([
            "set -e",
            "mount --make-rprivate /",
            "mount -t tmpfs -o mode=0755,uid=%d%s pelm-opt /opt" % (self.uid if self.opt_owner == "user" else 0,
                                                                   ",size=" + self.opt_size if self.opt_size else ""),
            # sshd insists on its privilege-separation directory.
            "[ -d /run/sshd ] || { mount -t tmpfs -o mode=0755 pelm-run /run; mkdir -m 0755 /run/sshd; }",
            "mount --bind %s /etc/passwd" % os.path.join(self.workdir, "passwd"),
            "mount --bind %s /etc/shadow" % os.path.join(self.workdir, "shadow"),
            "[ ! -e /etc/sudoers ] || mount --bind %s /etc/sudoers" % os.path.join(self.workdir, "sudoers"),
            # Only the rules above: not what this machine's sudoers.d allows.
            "[ ! -d /etc/sudoers.d ] || mount -t tmpfs -o mode=0755 pelm-sudoers /etc/sudoers.d",
            "exec %s -D -e -f %s" % (SSHD, os.path.join(self.workdir, "sshd_config")),
        ])

    def start(self, timeout: float = 10.0) -> None:
        """Start sshd; on its first start, on another free port when something took this one meanwhile."""
        for _ in range(_PORT_TRIES - 1):
            try:
                self._start(timeout)
                return
            except PortTaken:
                if self.listened:
                    raise  # a restarted board keeps its port: its clients know it by that
                self.port = free_port()
                self._write_config()
        self._start(timeout)

    def _start(self, timeout: float) -> None:
        if self.process is not None:
            raise RuntimeError("the server is running")
        enter = [] if self.netns_pid is None else ["nsenter", "-t", str(self.netns_pid), "-n"]
        # Without a preloaded library (the sanitizer runs preload theirs into
        # everything): sshd and the board's programs are no part of the module.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        with open(self.log_path, "a") as log:
            offset = log.tell()
            self.process = subprocess.Popen(enter + ["unshare", "-m", "sh", "-c", self._setup_script()],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env)
        listening = "Server listening on 127.0.0.1 port %d." % self.port
        deadline = time.monotonic() + timeout
        while True:
            with open(self.log_path, errors="replace") as log:
                log.seek(offset)
                said = log.read()
            if listening in said:
                self.listened = True
                return
            if self.process.poll() is not None:
                self.process = None
                # free_port's port, free when it looked, was taken before sshd bound it.
                taken = "Bind to port %d on 127.0.0.1 failed: Address already in use" % self.port in said
                error = PortTaken if taken else RuntimeError
                raise error("sshd did not start; its log (%s):\n%s" % (self.log_path, self.log()))
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("sshd did not listen on port %d; log:\n%s" % (self.port, self.log()))
            time.sleep(0.01)

    def stop(self) -> None:
        """Stop the server and every session it runs, as a board losing its SSH server would."""
        if self.process is None:
            return
        for pid in [self.process.pid] + _descendants(self.process.pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
        self.process = None

    def opt_path(self, name: str) -> str:
        """Where this machine sees the file /opt/``name`` of the server's namespace."""
        if self.process is None:
            raise RuntimeError("the server is not running")
        return "/proc/%d/root/opt/%s" % (self.process.pid, name)

    def log(self) -> str:
        with open(self.log_path, errors="replace") as log:
            return log.read()[-4000:]

    def ssh_command(self, known_hosts: str, user: Optional[str] = None) -> List[str]:
        """OpenSSH's client, set up to log in to this server (as ``user``, default the test user) and nothing else."""
        return ["ssh", "-F", "/dev/null", "-p", str(self.port), "-i", self.client_key,
                "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                "-o", "UserKnownHostsFile=%s" % known_hosts, "%s@127.0.0.1" % (user or self.user)]

    def as_root(self, *command: str) -> None:
        """Run ``command`` as root in the server's mount namespace: what an administrator does on the board."""
        if self.process is None:
            raise RuntimeError("the server is not running")
        subprocess.run(["nsenter", "-t", str(self.process.pid), "-m"] + list(command), check=True)
