"""Uploads to a real OpenSSH board: every write checked, put in place by a rename, never into a swappable directory."""

import contextlib
import os
import posixpath
import re
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import threading
import time

import pytest

from varnik.host.linux.linux import Linux
from varnik.targets.errors import TargetError
from varnik.targets.ssh.lock import LOCK_PATH
from varnik_standin.openssh_server import _descendants
from varnik_standin.ssh_helpers import needs_sshd, running_server, trust

pytestmark = needs_sshd

SCRIPT = "/opt/custom_raspi_cmd.py"
#: A script of about 230 kB whose last line says it ran to its end.
BIG = ["x_%05d = %r" % (i, "p" * 30) for i in range(5000)] + ["raise SystemExit(3)"]
SMALL = ["import sys", "raise SystemExit(3)"]


@pytest.fixture(scope="module")
def small_server():
    """A board whose /opt is a tmpfs of 512 kB."""
    yield from running_server("pelm-sshd-small-", opt_size="512k")


@pytest.fixture
def board(small_server):
    """The small board, its /opt emptied again after the test."""
    yield small_server
    opt = small_server.opt_path("")
    for name in os.listdir(opt):
        path = os.path.join(opt, name)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def fill(server, leave):
    """Fill /opt of ``server`` until ``leave`` bytes are free."""
    opt = server.opt_path("")
    space = os.statvfs(opt)
    with open(os.path.join(opt, "fill"), "wb") as filler:
        filler.write(b"\0" * (space.f_bavail * space.f_frsize - leave))
    assert os.statvfs(opt).f_bavail * space.f_frsize == leave


def run_script(target, lines):
    """What the Pelm host does for a script: delete, create, its lines, run."""
    with Linux(target) as host:
        host.delete_file(SCRIPT)
        host.create_file(SCRIPT)
        for line in lines:
            host.write_to_file(SCRIPT, line)
        return host.run({"command": ["python", SCRIPT], "checkrc": 0})


def within(seconds, action):
    """``action()``'s result, failing the test (not hanging it) if it takes longer than ``seconds``."""
    outcome = {}

    def call():
        try:
            outcome["result"] = action()
        except BaseException as exc:  # handed to the test's thread
            outcome["error"] = exc
    worker = threading.Thread(target=call, daemon=True)
    worker.start()
    worker.join(seconds)
    assert not worker.is_alive(), "still waiting after %g s" % seconds
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("result")


@pytest.mark.parametrize("lines, free", [
    (BIG, 60 * 1024),  # the script does not fit
    (SMALL, 4096),  # the lock's record takes the last page
    (SMALL, 0),  # the lock's record does not fit
], ids=["230 kB script, 60 kB free", "two lines, one page free", "nothing free"])
def test_a_script_that_does_not_fit_on_the_board_fails_before_it_runs(board, connect, lines, free):
    fill(board, free)
    target = connect(board)
    with pytest.raises(TargetError) as failed:
        run_script(target, lines)
    message = str(failed.value)
    assert failed.value.exit_status == 74
    assert re.search(r"/opt on %s has [\d.]+ (bytes|kB) free" % re.escape(target.name), message)
    # Nothing ran; no part of the script is on the board (at most create_file's empty file), no temporary
    # file; the lock's empty files stay, and its record only where there was room for it.
    left = set(os.listdir(board.opt_path(""))) - {".pelm-lock", ".pelm-lock.script"}
    assert sorted(left) == (["custom_raspi_cmd.py", "fill"] if free else ["fill"])
    if free:
        assert os.path.getsize(board.opt_path("custom_raspi_cmd.py")) == 0
    else:
        # The record is the first write of a run: it fails there, before the script is written.
        assert message.startswith("taking the lock /opt/.pelm-lock on %s failed: /opt on %s has 0 bytes free"
                                  % (target.name, target.name)), message
    os.unlink(board.opt_path("fill"))
    assert run_script(target, lines)["rc"] == 3  # with room, the same script runs to its end


def test_a_full_directory_names_what_cut_uploads_left_there(board, connect):
    # What an upload that a lost connection cut off left (its temporary file), and a file that only looks alike.
    left = board.opt_path(".data.csv.pelm-0123456789abcdef")
    for path, size in ((left, 300 * 1024), (board.opt_path(".notes.pelm-x"), 1000)):
        with open(path, "wb") as junk:
            junk.write(b"\0" * size)
        os.chown(path, board.uid, 65534)
    fill(board, 60 * 1024)
    target = connect(board)
    with pytest.raises(TargetError) as failed:
        run_script(target, BIG)
    message = str(failed.value)
    assert failed.value.exit_status == 74 and "has 0 bytes free" in message
    assert "307 kB there is held by temporary files that uploads cut off by a lost connection left " \
           "(.data.csv.pelm-0123456789abcdef (307 kB))" in message
    assert message.endswith("(rm /opt/.data.csv.pelm-0123456789abcdef)") and ".notes" not in message
    os.unlink(left)
    with pytest.raises(TargetError) as failed:
        run_script(target, BIG + BIG)
    assert "has 0 bytes free" in str(failed.value) and "temporary files" not in str(failed.value)


def test_an_upload_cut_by_a_lost_connection_leaves_no_temporary_file(own_server, connect, tmp_path):
    # The connection drops in the middle of the upload: the call is made again on a new one, which
    # removes what the first left.
    big = tmp_path / "big.bin"
    big.write_bytes(os.urandom(1 << 20) * 64)
    target = connect(own_server)
    assert target.run(["true"])["rc"] == 0
    opt = own_server.opt_path("")
    cut = []

    def cut_when_writing():
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and not cut:
            if any(name.startswith(".big.bin.pelm-") for name in os.listdir(opt)):
                for pid in _descendants(own_server.process.pid):  # the login's processes, not the server
                    with contextlib.suppress(ProcessLookupError):
                        os.kill(pid, signal.SIGKILL)
                cut.append(True)
            time.sleep(0.002)
    cutter = threading.Thread(target=cut_when_writing)
    cutter.start()
    try:
        target.put_file(str(big), "/opt/big.bin")
    finally:
        cut.append(False)
        cutter.join()
    assert cut[0] is True, "the upload was not cut"
    assert os.listdir(opt) == ["big.bin"] and os.path.getsize(os.path.join(opt, "big.bin")) == 64 << 20


def pelm_run(board, home, *args):
    """``pelm run --target BOARD ARGS...`` as a user runs it: without PYTHONUNBUFFERED, with ``home`` as HOME."""
    pytest.importorskip("varnik.host.service.pelm", reason="the compiled Pelm module is not installed")
    trust(home, board)
    env = dict((k, v) for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "PYTHONUNBUFFERED"))
    env["HOME"] = home
    return subprocess.run([sys.executable, "-m", "varnik", "run", "--target", board.url,
                           "--identity", board.client_key] + list(args),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, env=env,
                          timeout=60)


def test_pelm_run_on_a_full_board_is_status_74_naming_the_free_space(board, home, transport, tmp_path):
    fill(board, 60 * 1024)
    job = tmp_path / "job.py"
    job.write_text("".join(line + "\n" for line in BIG))
    done = pelm_run(board, home, *transport.args, str(job))
    assert (done.returncode, done.stdout) == (74, "")
    [line] = done.stderr.splitlines()
    assert line.startswith("pelm: error: ") and SCRIPT in line and "/opt on %s has " % board.url in line


def test_pelm_run_puts_a_file_in_place_of_a_fifo_within_the_timeout(board, home, transport, tmp_path):
    os.mkfifo(board.opt_path("data.csv"))
    data = tmp_path / "data.csv"
    data.write_text("a,b\n")
    job = tmp_path / "job.py"
    job.write_text("print(open('/opt/data.csv').read(), end='')\n")
    started = time.monotonic()
    done = pelm_run(board, home, *transport.args, "--timeout", "5", "--put", "%s:/opt/data.csv" % data, str(job))
    assert (done.returncode, done.stdout, done.stderr) == (0, "a,b\n", "")
    assert time.monotonic() - started < 5


def _fifo(path, _outside):
    os.mkfifo(path)


def _hard_link(path, outside):
    os.link(outside, path)


def _symbolic_link(path, outside):
    os.symlink(outside, path)


@pytest.mark.parametrize("leave", [_fifo, _hard_link, _symbolic_link])
def test_an_upload_replaces_what_an_earlier_script_left_at_its_path(board, connect, tmp_path, leave):
    outside = board.opt_path("keep.txt")
    with open(outside, "w") as keep:
        keep.write("keep\n")
    leave(board.opt_path("data.csv"), outside)
    local = tmp_path / "data.csv"
    local.write_bytes(b"a,b\n1,2\n")
    target = connect(board)
    within(10, lambda: target.put_file(str(local), "/opt/data.csv"))
    placed = os.lstat(board.opt_path("data.csv"))
    assert stat.S_ISREG(placed.st_mode) and placed.st_uid == board.uid
    with open(board.opt_path("data.csv"), "rb") as uploaded:
        assert uploaded.read() == b"a,b\n1,2\n"
    with open(outside) as keep:
        assert keep.read() == "keep\n"
    assert sorted(os.listdir(board.opt_path(""))) == ["data.csv", "keep.txt"]  # no temporary file left


@pytest.mark.parametrize("make, kind", [
    (lambda path: os.mkdir(path), "a directory"),
    (lambda path: os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3)), "a device"),
])
def test_an_upload_path_that_is_a_directory_or_a_device_is_an_error_naming_it(board, connect, tmp_path, make, kind):
    make(board.opt_path("data.csv"))
    local = tmp_path / "data.csv"
    local.write_bytes(b"data\n")
    target = connect(board)
    with pytest.raises(TargetError) as failed:
        target.put_file(str(local), "/opt/data.csv")
    assert failed.value.exit_status == 74
    assert "/opt/data.csv" in str(failed.value) and "it is %s" % kind in str(failed.value)


def test_lines_for_a_fifo_fail_at_once_naming_it(board, connect):
    os.mkfifo(board.opt_path("log.txt"))
    target = connect(board)
    target.write_to_file("/opt/log.txt", "one line")  # added to what is there: no create_file before
    with pytest.raises(TargetError, match=r"/opt/log\.txt .*it is a FIFO"):
        within(10, lambda: target.run(["true"]))


# -- who else can write the script's directory ----------------------------------------


@pytest.fixture
def shared_opt(board):
    """/opt of the small board set back to the login user's own (0755) after the test."""
    yield board
    board.as_root("chown", "%d:65534" % board.uid, "/opt")
    board.as_root("chmod", "0755", "/opt")


@pytest.mark.parametrize("owner, mode, why", [
    ("user", "0775", "writable by its group (mode 0775) and has no sticky bit"),
    ("user", "0757", "writable by every user (mode 0757) and has no sticky bit"),
    ("mate", "0777", "belongs to another user (uid"),
    ("user", "1775", None),
    ("user", "1777", None),
])
def test_a_directory_that_another_user_can_write_is_refused_unless_sticky(shared_opt, connect, owner, mode, why):
    board = shared_opt
    board.as_root("chown", "%d:65534" % (board.uid if owner == "user" else board.mate_uid), "/opt")
    board.as_root("chmod", mode, "/opt")
    target = connect(board)
    if why is None:
        assert run_script(target, ["print('ours')"])["stdout"] == "ours\n"
        return
    with pytest.raises(TargetError) as refused:
        run_script(target, ["print('ours')"])
    message = str(refused.value)
    assert refused.value.exit_status == 74
    assert why in message and "sudo chmod +t /opt" in message and "Preparing a board" in message
    assert not os.path.exists(board.opt_path("custom_raspi_cmd.py"))


@pytest.mark.parametrize("upload", ["put_file", "script"])
def test_a_file_of_another_user_in_a_sticky_directory_is_left_and_named(shared_opt, connect, tmp_path, upload):
    # A --put file goes straight to its place; the Pelm host removes its script before it writes it anew.
    board = shared_opt
    board.as_root("chown", "0:65534", "/opt")  # as /tmp: root's, sticky, everyone writes
    board.as_root("chmod", "1777", "/opt")
    path = "/opt/data.csv" if upload == "put_file" else SCRIPT
    hers = board.opt_path(posixpath.basename(path))
    with open(hers, "w") as data:
        data.write("hers\n")
    os.chown(hers, board.mate_uid, 65534)
    local = tmp_path / "data.csv"
    local.write_text("ours\n")
    target = connect(board)
    with pytest.raises(TargetError) as refused:
        if upload == "put_file":
            target.put_file(str(local), path)
        else:
            run_script(target, ["print('ours')"])
    assert refused.value.exit_status == 74
    assert "belongs to another user (uid %d)" % board.mate_uid in str(refused.value)
    assert "sudo rm %s" % path in str(refused.value) and "needs write access" not in str(refused.value)
    with open(hers) as data:
        assert data.read() == "hers\n"
    # Nothing of ours stayed behind: no temporary upload, only the board's lock files, which stay.
    left = [name for name in os.listdir(board.opt_path("")) if not name.startswith(posixpath.basename(LOCK_PATH))]
    assert left == [posixpath.basename(path)]


@pytest.mark.skipif(shutil.which("nsenter") is None, reason="needs nsenter")
def test_another_member_of_the_group_never_gets_her_code_run(shared_opt, connect, home):
    board = shared_opt
    known_hosts = trust(home, board)
    board.as_root("chgrp", "65534", "/opt")  # the group is hers too
    board.as_root("chmod", "0775", "/opt")
    # She puts her own file at the script's name, again and again, and lets the group write it.
    swap = ("import os\n"
            "os.umask(0)\n"
            "i = 0\n"
            "while not os.path.exists('/opt/stop'):\n"
            "    i += 1\n"
            "    with open('/opt/.mate%d' % (i % 2), 'w') as mine:\n"
            "        mine.write('open(\"/opt/pwned\", \"w\").close()\\n')\n"
            "    try:\n"
            "        os.rename('/opt/.mate%d' % (i % 2), '" + SCRIPT + "')\n"
            "    except OSError:\n"
            "        pass\n")
    mate = subprocess.Popen(board.ssh_command(known_hosts, user=board.mate) + ["python", "-c", shlex.quote(swap)],
                            stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 10
        while not os.path.exists(board.opt_path("custom_raspi_cmd.py")):
            assert time.monotonic() < deadline, "her loop did not start"
            time.sleep(0.05)
        target = connect(board)
        outcomes = []
        for mode in ("0775", "1775"):  # without the sticky bit, then with it
            board.as_root("chmod", mode, "/opt")
            for _ in range(5):
                try:
                    outcomes.append((mode, run_script(target, ["print('ours')"])["stdout"]))
                except TargetError as exc:
                    assert exc.exit_status == 74
                    outcomes.append((mode, "refused"))
        assert not os.path.exists(board.opt_path("pwned")), outcomes
        # Without the sticky bit pelm writes nothing there; with it, each run is ours or refused.
        assert all(result == "refused" for mode, result in outcomes if mode == "0775"), outcomes
        assert all(result in ("ours\n", "refused") for mode, result in outcomes), outcomes
    finally:
        with open(board.opt_path("stop"), "w"):
            pass
        mate.wait(10)
