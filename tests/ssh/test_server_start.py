"""The OpenSSH test server's start when its port was taken between its choice and sshd's bind (other test runs)."""

import shutil
import socket
import tempfile

import pytest

from varnik_standin.openssh_server import PortTaken, SSHServer
from varnik_standin.ssh_helpers import needs_sshd

pytestmark = needs_sshd


def taking(port):
    taker = socket.socket()
    taker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # past the connections that sshd's stop left
    taker.bind(("127.0.0.1", port))
    taker.listen()
    return taker


def test_a_first_start_moves_to_a_free_port_and_a_restart_keeps_its_own(connect):
    workdir = tempfile.mkdtemp(prefix="pelm-sshd-port-")
    server = SSHServer(workdir)
    chosen = server.port
    try:
        with taking(chosen):
            server.start()
        assert server.port != chosen
        assert connect(server).run(["echo", "up"])["stdout"] == "up\n"
        server.stop()
        moved = server.port
        with taking(moved):  # its clients know it by this port: it is not traded
            with pytest.raises(PortTaken):
                server.start()
        assert server.port == moved
        server.start()
        assert connect(server).run(["echo", "again"])["stdout"] == "again\n"
    finally:
        server.stop()
        shutil.rmtree(workdir, ignore_errors=True)
