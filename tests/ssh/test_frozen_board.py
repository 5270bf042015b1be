"""A board that freezes (its SSH server stopped, SIGSTOP) while pelm run waits for its script: pelm ends in time.

Without --timeout the keep-alives end the run (tests/ssh/test_keepalive.py);
with --timeout the run ends when it is up: what pelm does on the board then
(the script's kill, the lock's release) waits no longer for a board that
does not answer than the connect timeout.
"""

import os
import subprocess
import sys
import time

from varnik_standin.ssh_helpers import needs_sshd, stopped, trust

pytestmark = needs_sshd

TIMEOUT = 2
CONNECT_TIMEOUT = 3
#: What pelm may take beyond the two, to end its processes and say why.
SLACK = 3


def wait_for(path, seconds=30):
    deadline = time.monotonic() + seconds
    while not os.path.exists(path):
        assert time.monotonic() < deadline, "%s did not appear" % path
        time.sleep(0.02)


def test_a_timeout_on_a_board_that_froze_ends_pelm_within_the_connect_timeout(own_server, home, transport,
                                                                               tmp_path):
    trust(home, own_server)
    script = tmp_path / "job.py"
    script.write_text("import time\nopen('/opt/started', 'w').close()\ntime.sleep(60)\nprint('finished')\n")
    env = {k: v for k, v in os.environ.items() if k not in ("SSH_AUTH_SOCK", "PYTHONUNBUFFERED")}
    env["HOME"] = home
    pelm = subprocess.Popen([sys.executable, "-m", "varnik", "run", "-t", own_server.url, "-i", own_server.client_key,
                             "--timeout", str(TIMEOUT), "--connect-timeout", str(CONNECT_TIMEOUT), "--persist", "0"]
                            + transport.args + [str(script)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True)
    try:
        wait_for(own_server.opt_path("started"))
        started = time.monotonic()
        with stopped(own_server):
            out, err = pelm.communicate(timeout=60)
            took = time.monotonic() - started
    finally:
        pelm.kill()
        pelm.wait()
    assert (pelm.returncode, out) == (124, ""), err
    assert err.splitlines()[-1].startswith("pelm: error: ") and "within %d s" % TIMEOUT in err, err
    assert took < TIMEOUT + CONNECT_TIMEOUT + SLACK
