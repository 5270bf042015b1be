"""A throwaway OpenSSH server on 127.0.0.1 for the SSH target's tests and benchmark.

The server runs inside a private mount namespace (``unshare -m``) with a
tmpfs on /opt, so a script written to /opt on the "board" never reaches this
machine's real /opt.  It has its own host key and authorized key, made with
ssh-keygen in a work directory, and it logs in as the user running the tests
(root: making a mount namespace needs it).  The login shell finds ``python``
through a directory of our own at the front of PATH; a server made with
``python=None`` has no ``python`` at all.

Nothing outside the namespace changes: files that the server needs in places
fixed by the system (its privilege-separation directory, the login shell's
~/.bashrc, /etc/shadow for a password) are mounted over inside it.
"""

import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time
from typing import List, Optional

SSHD = shutil.which("sshd") or "/usr/sbin/sshd"


def unavailable() -> Optional[str]:
    """Why no server can be run on this machine, or None when one can."""
    if not sys.platform.startswith("linux"):
        return "needs Linux mount namespaces"
    if os.geteuid() != 0:
        return "needs root to make a private mount namespace for the server (unshare -m)"
    for tool in (SSHD, shutil.which("ssh-keygen"), shutil.which("unshare")):
        if not tool or not os.path.exists(tool):
            return "needs OpenSSH's server and ssh-keygen (Debian: openssh-server) and unshare (util-linux)"
    probe = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                            "mount -t tmpfs pelm-probe /opt"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
    if probe.returncode != 0:
        return "cannot make a mount namespace with a tmpfs on /opt: %s" % probe.stdout.strip()
    return None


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


class SSHServer:
    """One sshd in its own mount namespace; start, stop and start it again on the same port."""

    def __init__(self, workdir: str, python: Optional[str] = sys.executable,
                 password: Optional[str] = None) -> None:
        self.workdir = workdir
        os.makedirs(workdir, exist_ok=True)
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.home = pwd.getpwuid(os.geteuid()).pw_dir
        self.port = free_port()
        self.host_key = keygen(os.path.join(workdir, "host_ed25519"))
        self.client_key = keygen(os.path.join(workdir, "client_ed25519"))
        self.log_path = os.path.join(workdir, "sshd.log")
        self.password = password
        self.process = None  # type: Optional[subprocess.Popen]
        bindir = os.path.join(workdir, "bin")
        os.makedirs(bindir, exist_ok=True)
        if python is not None:
            link = os.path.join(bindir, "python")
            if not os.path.lexists(link):
                os.symlink(os.path.realpath(python), link)
        self.path = bindir if python is None else bindir + ":/usr/bin:/bin"
        with open(self.client_key + ".pub") as public, open(os.path.join(workdir, "authorized_keys"), "w") as out:
            out.write(public.read())
        self._write_config()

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
            "AuthorizedKeysFile %s" % os.path.join(self.workdir, "authorized_keys"),
            "StrictModes no",
            "PermitRootLogin yes",
            "UsePAM no",
            "PubkeyAuthentication yes",
            "PasswordAuthentication %s" % ("yes" if self.password is not None else "no"),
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
        ]
        with open(os.path.join(self.workdir, "sshd_config"), "w") as config:
            config.write("\n".join(lines) + "\n")
        with open(os.path.join(self.workdir, "bashrc"), "w") as bashrc:
            bashrc.write("export PATH=%s\n" % self.path)

    def _setup_script(self) -> str:
        steps = [
            "set -e",
            "mount --make-rprivate /",
            "mount -t tmpfs -o mode=0755 pelm-opt /opt",
            # sshd insists on its privilege-separation directory.
            "[ -d /run/sshd ] || { mount -t tmpfs -o mode=0755 pelm-run /run; mkdir -m 0755 /run/sshd; }",
        ]
        bashrc = os.path.join(self.home, ".bashrc")
        if os.path.isfile(bashrc):
            # bash reads ~/.bashrc for commands from sshd; ours only sets PATH.
            steps.append("mount --bind %s %s" % (os.path.join(self.workdir, "bashrc"), bashrc))
        if self.password is not None:
            hashed = subprocess.run(["openssl", "passwd", "-6", "-salt", "pelmtest", "-stdin"],
                                    input=self.password, stdout=subprocess.PIPE, universal_newlines=True,
                                    check=True).stdout.strip()
            shadow = os.path.join(self.workdir, "shadow")
            with open(shadow, "w") as out:
                out.write("%s:%s:19000:0:99999:7:::\n" % (self.user, hashed))
            os.chmod(shadow, 0o600)
            steps.append("mount --bind %s /etc/shadow" % shadow)
        steps.append("exec %s -D -e -f %s" % (SSHD, os.path.join(self.workdir, "sshd_config")))
        return "\n".join(steps)

    def start(self, timeout: float = 10.0) -> None:
        if self.process is not None:
            raise RuntimeError("the server is running")
        with open(self.log_path, "a") as log:
            self.process = subprocess.Popen(["unshare", "-m", "sh", "-c", self._setup_script()],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                self.process = None
                raise RuntimeError("sshd did not start; its log (%s):\n%s" % (self.log_path, self.log()))
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as probe:
                    if probe.recv(4).startswith(b"SSH-"):
                        return
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("sshd did not listen on port %d; log:\n%s" % (self.port, self.log()))
            time.sleep(0.02)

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

    def ssh_command(self, known_hosts: str) -> List[str]:
        """OpenSSH's client, set up to log in to this server and nothing else."""
        return ["ssh", "-F", "/dev/null", "-p", str(self.port), "-i", self.client_key,
                "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes",
                "-o", "UserKnownHostsFile=%s" % known_hosts, "%s@127.0.0.1" % self.user]
