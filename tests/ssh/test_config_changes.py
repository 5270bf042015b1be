"""A run goes where the user's ssh_config says now, even when an earlier run left its connection open.

A lab renames its boards in ~/.ssh/config (a board replaced, an alias moved
to another port): the next ``pelm run`` of the alias must reach the board
that the config names then, not the one that a persisted connection of a
run before still reaches.
"""

import os

from varnik_standin.ssh_helpers import needs_sshd, pelm, trust

pytestmark = needs_sshd

#: Says where it runs: the board (each board's /opt holds a file named after it) and the login user.
JOB = ("import os, pwd\n"
       "print(sorted(name for name in os.listdir('/opt') if name.startswith('board-')), "
       "pwd.getpwuid(os.getuid()).pw_name)\n")


def point_alias(home, server, user):
    with open(os.path.join(home, ".ssh", "config"), "w") as config:
        config.write("Host board\n  HostName 127.0.0.1\n  Port %d\n  User %s\n  IdentityFile %s\n"
                     % (server.port, user, server.client_key))


def test_a_run_after_the_config_changed_goes_where_it_says_now(server, second_server, home, transport, tmp_path):
    trust(home, server, second_server)
    open(server.opt_path("board-one"), "w").close()
    open(second_server.opt_path("board-two"), "w").close()
    job = tmp_path / "job.py"
    job.write_text(JOB)
    for board, user, says in ((server, server.user, "['board-one'] %s\n" % server.user),
                              (second_server, second_server.user, "['board-two'] %s\n" % second_server.user)):
        point_alias(home, board, user)
        done = pelm("run", "-t", "board", *transport.args, str(job), home=home)
        assert (done.returncode, done.stdout) == (0, says), done.stderr
