"""A server that takes longer than the connect timeout to answer a login: a timeout, not a refusal."""

import contextlib
import time

import pytest

from varnik.targets.errors import TargetTimeoutError
from varnik_standin.openssh_server import keygen
from varnik_standin.ssh_helpers import running_server


@pytest.fixture(scope="module")
def slow_login_server():
    """A server that looks a key up with a command that takes 5 s (a slow directory service)."""
    with contextlib.contextmanager(running_server)(
            "pelm-sshd-slow-", extra_config=["AuthorizedKeysCommand /bin/sleep 5",
                                             "AuthorizedKeysCommandUser nobody"]) as server:
        yield server


def test_login_slower_than_the_connect_timeout_is_a_timeout(slow_login_server, connect, tmp_path):
    # A key that authorized_keys lacks makes the server run the slow command.
    stranger = keygen(str(tmp_path / "stranger"))
    target = connect(slow_login_server, identity=stranger, connect_timeout=1, allow_agent=False,
                     look_for_keys=False)
    started = time.monotonic()
    with pytest.raises(TargetTimeoutError) as timed_out:
        target.run(["true"])
    assert time.monotonic() - started < 4
    assert timed_out.value.exit_status == 124
    assert "login" in str(timed_out.value) and "1 s" in str(timed_out.value)
