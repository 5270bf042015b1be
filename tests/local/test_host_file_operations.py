"""A host's file operations: each holds the target's lock for the sequence, and one that fails lets it go."""

from pathlib import Path
from typing import Callable, Dict

import pytest

from varnik.host.linux.linux import Linux
from varnik.targets.errors import PathEscapeError
from varnik.targets.local import LocalTarget
from varnik_standin.local_fixtures import busy

#: A path whose operations the failing target below refuses.
FAIL = "/opt/fail"
#: A path that leads out of the root: every local operation on it is refused by the target itself.
OUTSIDE = "/../outside"


class FailingTarget(LocalTarget):
    """A local target whose file operations on :data:`FAIL` raise ``failure``, as a target's own fault would."""

    failure: BaseException = KeyboardInterrupt()

    def _fail(self, path: str) -> None:
        if path == FAIL:
            raise self.failure

    def delete_file(self, path: str) -> None:
        self._fail(path)
        super().delete_file(path)

    def create_file(self, path: str) -> None:
        self._fail(path)
        super().create_file(path)

    def write_to_file(self, path: str, line: str) -> None:
        self._fail(path)
        super().write_to_file(path, line)

    def put_file(self, local_path: str, path: str) -> None:
        self._fail(path)
        super().put_file(local_path, path)


Operation = Callable[[Linux, str, str], None]
OPERATIONS: Dict[str, Operation] = {
    "delete_file": lambda host, path, upload: host.delete_file(path),
    "create_file": lambda host, path, upload: host.create_file(path),
    "write_to_file": lambda host, path, upload: host.write_to_file(path, "print('written')"),
    "put_file": lambda host, path, upload: host.put_file(upload, path),
}


@pytest.fixture
def upload(tmp_path: Path) -> str:
    path = tmp_path / "upload.txt"
    path.write_text("data\n")
    return str(path)


def run_a_script(host: Linux) -> str:
    host.delete_file("/opt/job.py")
    host.create_file("/opt/job.py")
    host.write_to_file("/opt/job.py", "print('ran')")
    return str(host.run({"command": ["python", "/opt/job.py"], "checkrc": 1})["stdout"])


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_each_file_operation_holds_the_lock_until_the_run(root: Path, upload: str, operation: str) -> None:
    with Linux(LocalTarget(root=str(root))) as host:
        OPERATIONS[operation](host, "/opt/file", upload)
        held_after_the_operation = busy(root)
        assert run_a_script(host) == "ran\n"
        assert (held_after_the_operation, busy(root)) == (True, False)


@pytest.mark.parametrize("begun", [False, True], ids=["first operation", "within a sequence"])
@pytest.mark.parametrize("failure", ["the target's own refusal", "an interrupt"])
@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_a_failed_file_operation_lets_the_lock_go_and_raises_what_the_target_raised(
        root: Path, upload: str, operation: str, failure: str, begun: bool) -> None:
    target = FailingTarget(root=str(root))
    target.failure = KeyboardInterrupt("stop")
    with Linux(target) as host:
        if begun:
            host.create_file("/opt/job.py")
            assert busy(root)
        if failure == "an interrupt":
            with pytest.raises(KeyboardInterrupt) as raised:
                OPERATIONS[operation](host, FAIL, upload)
            assert raised.value is target.failure and raised.value.__context__ is None
        else:
            with pytest.raises(PathEscapeError):
                OPERATIONS[operation](host, OUTSIDE, upload)
        assert not busy(root)
        # The next operation begins a sequence of its own, which holds the lock again.
        assert run_a_script(host) == "ran\n"
    assert not (root.parent / "outside").exists()


@pytest.mark.parametrize("operation", sorted(OPERATIONS))
def test_a_failed_file_operation_inside_the_callers_hold_keeps_the_callers_lock(
        root: Path, upload: str, operation: str) -> None:
    with Linux(FailingTarget(root=str(root))) as host:
        with host.lock():
            with pytest.raises(KeyboardInterrupt):
                OPERATIONS[operation](host, FAIL, upload)
            assert busy(root)
            assert run_a_script(host) == "ran\n"
            assert busy(root)
        assert not busy(root)
