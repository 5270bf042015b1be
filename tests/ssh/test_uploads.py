"""put_file and identity of an SSH target, against a real OpenSSH server."""


import pytest

from varnik.targets.errors import TargetError
from varnik_standin.ssh_helpers import alias, needs_sshd

pytestmark = needs_sshd


@pytest.mark.parametrize("local, remote, status, words", [
    ("missing.bin", "/opt/x.bin", 66, "cannot read"),
    (".", "/opt/x.bin", 66, "cannot read"),
    ("blob.bin", "/opt/no-such-dir/x.bin", 74, "uploading"),
])
def test_put_file_errors_name_the_side_that_failed(server, connect, tmp_path, local, remote, status, words):
    (tmp_path / "blob.bin").write_bytes(b"data")
    local_path = str(tmp_path / local)
    target = connect(server)
    with pytest.raises(TargetError) as failed:
        target.put_file(local_path, remote)
    assert failed.value.exit_status == status
    assert words in str(failed.value) and (local_path if status == 66 else remote) in str(failed.value)
    if status == 66:
        assert not target.connected  # refused before connecting


def test_identity_is_what_the_text_resolves_to(server, connect, home):
    alias(home, "Board", server)
    by_url = connect(server)
    by_alias = connect(server, text="Board", identity=None)
    upper = connect(server, text="ssh://%s@127.0.0.1:%d" % (server.user, server.port))
    assert by_url.identity == by_alias.identity == upper.identity == ("ssh", server.user, "127.0.0.1",
                                                                       str(server.port))
    assert connect(server, text="ssh://other@127.0.0.1:%d" % server.port).identity != by_url.identity
    assert connect(server, text="ssh://%s@127.0.0.1:1" % server.user).identity != by_url.identity
