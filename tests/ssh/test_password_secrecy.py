"""The password stays out of reprs, messages and traceback locals, and goes to the target alone."""

import os
import socket
import traceback

import pytest

from varnik.host.linux.linux import Linux
from varnik.targets import open_target
from varnik.targets.errors import AuthenticationError, TargetError
from varnik.targets.ssh import SSHTarget
from varnik.targets.ssh_config import Secret
from varnik_standin.ssh_helpers import alias, needs_sshd, trust

PASSWORD = "s3cret-Pa55"  # the password_server's


def every_local(exc: BaseException):
    """Each local of each frame below the test that an error report with locals would show,
    context and cause included."""
    seen = []
    todo = [traceback.TracebackException(type(exc), exc, exc.__traceback__, capture_locals=True)]
    while todo:
        report = todo.pop()
        for frame in report.stack:
            if frame.filename != __file__:
                seen.extend((frame.name, name, value) for name, value in (frame.locals or {}).items())
        todo.extend(linked for linked in (report.__cause__, report.__context__) if linked is not None)
    return seen


def test_secret_hides_its_text():
    secret = Secret(PASSWORD)
    assert secret.reveal() == PASSWORD
    shown = repr(secret) + str(secret) + "%s %r {}".format(secret) % (secret, secret) + repr([secret])
    assert PASSWORD not in shown
    with pytest.raises(TypeError):
        __import__("pickle").dumps(secret)


@pytest.mark.paramiko_transport
@pytest.mark.parametrize("make", [open_target, SSHTarget.from_text, Linux], ids=["open_target", "from_text", "Linux"])
def test_password_option_is_in_no_traceback_local_of_a_settings_error(home, make):
    with pytest.raises(TargetError) as refused:
        make("ssh://pi@board", password=PASSWORD, port=99999)
    assert refused.value.exit_status == 64
    assert [(frame, name) for frame, name, value in every_local(refused.value) if PASSWORD in value] == []


@needs_sshd
@pytest.mark.parametrize("how", ["password_env", "password"])
@pytest.mark.parametrize("case", ["wrong password", "unknown host key", "refused"])
def test_password_is_in_no_traceback_local(password_server, home, monkeypatch, how, case):
    given = PASSWORD + "-but-wrong" if case == "wrong password" else PASSWORD
    monkeypatch.setenv("PELM_TEST_PASSWORD", given)
    if case != "unknown host key":
        trust(home, password_server)
    url = password_server.url
    if case == "refused":
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            url = "ssh://pelmtest@127.0.0.1:%d" % probe.getsockname()[1]
    options = {"password_env": "PELM_TEST_PASSWORD"} if how == "password_env" else {"password": given}
    target = SSHTarget.from_text(url, allow_agent=False, look_for_keys=False, **options)
    with pytest.raises(TargetError) as failed:
        target.run(["true"])
    target.close()
    if case == "wrong password":
        assert isinstance(failed.value, AuthenticationError)
    error = failed.value
    assert error.__context__ is None and error.__cause__ is None
    shown = [(frame, name) for frame, name, value in every_local(error) if given in value]
    assert shown == []
    assert given not in "".join(traceback.format_exception(type(error), error, error.__traceback__))


@needs_sshd
def test_password_is_not_offered_to_a_jump_host(password_server, server, home, monkeypatch):
    # The jump host takes the very password the target is given, and no key
    # of ours: a client that offered the password to every hop would get in.
    monkeypatch.setenv("PELM_TEST_PASSWORD", PASSWORD)
    trust(home, password_server, server)
    with open(os.path.join(home, ".ssh", "config"), "a") as config:
        config.write("Host hop\n    HostName 127.0.0.1\n    Port %d\n    User %s\n    IdentitiesOnly yes\n"
                     % (password_server.port, password_server.user))
    alias(home, "behind", server, "ProxyJump hop")
    with open(password_server.log_path) as log:
        before = log.read()
    target = SSHTarget.from_text("behind", password_env="PELM_TEST_PASSWORD")
    with pytest.raises(AuthenticationError) as refused:
        target.run(["true"])
    target.close()
    assert refused.value.exit_status == 77
    assert "jump host" in str(refused.value) and "a password" not in str(refused.value)
    with open(password_server.log_path) as log:
        after = log.read()[len(before):]
    assert "password" not in after.lower()
    assert target.settings.proxy_jump[0].password is None
