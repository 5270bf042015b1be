"""Text from a board in pelm's own lines: its control characters are escaped as OpenSSH escapes them."""

import fcntl
import json
import os
import socket
import threading
import time

import pytest

from varnik.printable import printable
from varnik.targets.ssh.lock import LOCK_PATH, RECORD_PATH
from varnik_standin.ssh_helpers import needs_sshd, pelm, trust

#: Retitles the terminal, then clears it.
HOSTILE = "\x1b]0;pwned\x07\x1b[2J"
ESCAPED = "\\033]0;pwned\\007\\033[2J"


@pytest.mark.parametrize("text, shown", [
    (HOSTILE, ESCAPED),
    ("line\r\x1b[2Kboard7: all 12 tests passed", "line\\015\\033[2Kboard7: all 12 tests passed"),
    ("tab\tstays, and so do é and \\033", "tab\tstays, and so do é and \\033"),
    ("new\nline", "new\\012line"),
    ("\x7f\x9b", "\\177\\302\\233"),  # DEL, and CSI of C1 as UTF-8 bytes
    ("abc\u202edcba", "abc\\342\\200\\256dcba"),  # right-to-left override
    (b"bad \xff byte".decode("utf-8", "surrogateescape"), "bad \\377 byte"),
])
def test_printable(text, shown):
    assert printable(text) == shown
    assert printable(shown) == shown  # once escaped, nothing is left to escape


def serve_once(lines):
    """A TCP server that answers one connection with ``lines`` and closes it; its port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)

    def answer():
        with listener:
            connection, _ = listener.accept()
            with connection:
                connection.sendall("".join(lines).encode())
                time.sleep(0.5)
    threading.Thread(target=answer, daemon=True).start()
    return listener.getsockname()[1]


@pytest.mark.paramiko_transport
def test_ssh_banner_of_a_hostile_host_is_escaped(home, tmp_path):
    # paramiko passes over lines before the identification; a host sending only such lines gets its last one quoted.
    port = serve_once(["%s %d\r\n" % (HOSTILE, number) for number in range(120)])
    script = tmp_path / "job.py"
    script.write_text("print('never')\n")
    with open(os.path.join(home, ".ssh", "known_hosts"), "w"):
        pass
    done = pelm("run", "--target", "ssh://pi@127.0.0.1:%d" % port, "--connect-timeout", "5", str(script), home=home)
    assert done.returncode != 0 and done.stdout == ""
    assert "\x1b" not in done.stderr and "\x07" not in done.stderr
    assert "\\033]0;pwned\\007\\033[2J" in done.stderr, done.stderr


@pytest.mark.paramiko_transport
@needs_sshd
def test_lock_record_of_a_board_is_escaped(server, home, tmp_path):
    # The board's lock is held (as a holder on the board holds it) and its record names a hostile holder.
    trust(home, server)
    record = {"machine": "lab" + HOSTILE, "pid": 4242, "user": "eve\r\x1b[2Kpelm: 0 of 1 targets succeeded",
              "since": time.time(), "token": "f" * 32}
    record_path = server.opt_path(os.path.basename(RECORD_PATH))
    with open(record_path, "w") as holder:
        json.dump(record, holder)
    script = tmp_path / "job.py"
    script.write_text("print('never')\n")
    lock_path = server.opt_path(os.path.basename(LOCK_PATH))
    made = not os.path.exists(lock_path)
    try:
        with open(lock_path, "a") as lock:
            if made:
                os.chmod(lock_path, 0o666)  # the board's user opens it too
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            done = pelm("run", "--target", server.url, "--identity", server.client_key, "--lock-timeout", "0",
                        str(script), home=home)
    finally:
        os.remove(record_path)
        if made:
            os.remove(lock_path)
    assert done.returncode == 75, done.stderr
    assert "\x1b" not in done.stderr and "\r" not in done.stderr and "\x07" not in done.stderr
    assert "eve\\015\\033[2Kpelm: 0 of 1 targets succeeded" in done.stderr
    assert "lab" + ESCAPED in done.stderr
