"""--pelm-pool: each worker takes a free target through its lock and keeps it for its session."""

import os
import threading
import time
from pathlib import Path
from typing import Callable, List

import pytest

from plugin_helpers import RECORD_HELPER, RUN_HELPER, no_lock_left, runs_on
from varnik.targets.local import LocalTarget

pytest_plugins = ["pytester"]

ROOT_OF = RUN_HELPER + r'''

def test_root(pelm_host):
    with open("roots.log", "a") as log:
        log.write(run(pelm_host, "import os\nprint(os.getcwd())")[0] + "\n")
'''


def local_targets(roots: List[Path]) -> List[str]:
    return [arg for root in roots for arg in ("--pelm-target", "local:%s" % root)]


def held_for_a_second(board: Path) -> threading.Thread:
    """A thread that holds ``board``'s lock for a second, once it holds it."""
    held = threading.Event()

    def hold() -> None:
        with LocalTarget(root=str(board)).lock():
            held.set()
            time.sleep(1.0)

    holder = threading.Thread(target=hold)
    holder.start()
    held.wait(10)
    return holder


def test_a_run_takes_a_free_target_and_leaves_a_busy_one(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    board1, board2 = boards(2)
    lab.makepyfile(ROOT_OF + ROOT_OF.replace("test_root", "test_root_again"))
    with LocalTarget(root=str(board1)).lock():
        result = lab.runpytest("-v", "--pelm-pool", *local_targets([board1, board2]))
        assert (board1 / ".pelm.lock").exists()  # still ours
    result.assert_outcomes(passed=2)
    result.stdout.fnmatch_lines(["*::test_root PASSED*"])  # one test, no target in its id
    assert (lab.path / "roots.log").read_text() == "%s\n%s\n" % (board2, board2)
    no_lock_left(board1)
    no_lock_left(board2)


def test_a_worker_waits_for_a_target_to_be_freed(lab: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    [board] = boards(1)
    lab.makepyfile(ROOT_OF)
    holder = held_for_a_second(board)
    started = time.monotonic()
    result = lab.runpytest("--pelm-pool", "--pelm-pool-timeout", "30", *local_targets([board]))
    waited = time.monotonic() - started
    holder.join()
    result.assert_outcomes(passed=1)
    assert 0.5 < waited < 20
    assert (lab.path / "roots.log").read_text() == "%s\n" % board


def test_a_worker_that_finds_no_free_target_in_time_fails_its_tests_saying_who_holds_them(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    roots = boards(2)
    lab.makepyfile(ROOT_OF + ROOT_OF.replace("test_root", "test_root_again"))
    with LocalTarget(root=str(roots[0])).lock(), LocalTarget(root=str(roots[1])).lock():
        started = time.monotonic()
        result = lab.runpytest("--pelm-pool", "--pelm-pool-timeout", "0.5", *local_targets(roots))
        waited = time.monotonic() - started
    result.assert_outcomes(errors=2)
    assert waited < 10  # the second test did not wait again
    message = ("pelm: this run found no free target in the pool within 0.5 s: local:%s is busy: its lock *"
               "is held by process %d * since *; local:%s is busy: *" % (roots[0], os.getpid(), roots[1]))
    result.stdout.fnmatch_lines(["*ERROR at setup of test_root *", message,
                                 "*ERROR at setup of test_root_again *", message])
    assert "During handling" not in result.stdout.str()
    assert not (lab.path / "roots.log").exists()


def test_a_target_that_cannot_be_used_is_left_out_with_a_warning(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    [board] = boards(1)
    not_a_root = lab.path / "a-file"
    not_a_root.write_text("")
    lab.makepyfile(ROOT_OF)
    result = lab.runpytest("--pelm-pool", "--pelm-target", "local:%s" % not_a_root, *local_targets([board]))
    result.assert_outcomes(passed=1, warnings=1)
    result.stdout.fnmatch_lines(["*PytestWarning: pelm: local:%s is left out of the pool: *" % not_a_root])
    assert (lab.path / "roots.log").read_text() == "%s\n" % board

    result = lab.runpytest("--pelm-pool", "--pelm-target", "local:%s" % not_a_root)
    result.assert_outcomes(errors=1, warnings=1)
    result.stdout.fnmatch_lines(["pelm: no target of the pool can be used: local:%s: *" % not_a_root])


def test_a_target_whose_lock_keeps_failing_is_left_out_after_a_few_tries(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    broken, board = boards(2)
    (broken / ".pelm.lock").mkdir()  # no lock file can be made or read there
    lab.makepyfile(ROOT_OF)
    holder = held_for_a_second(board)
    result = lab.runpytest("--pelm-pool", *local_targets([broken, board]))
    holder.join()
    result.assert_outcomes(passed=1, warnings=1)
    result.stdout.fnmatch_lines(["*PytestWarning: pelm: local:%s is left out of the pool: *Is a directory*" % broken])
    assert (lab.path / "roots.log").read_text() == "%s\n" % board

    result = lab.runpytest("--pelm-pool", *local_targets([broken]))
    result.assert_outcomes(errors=1, warnings=1)
    result.stdout.fnmatch_lines(["pelm: no target of the pool can be used: local:%s: *Is a directory*" % broken])


POOL_TESTS = RECORD_HELPER + "".join('''
def test_%d(pelm_host):
    record(pelm_host)
''' % n for n in range(6))


def test_more_workers_than_targets_take_turns_and_never_share_one(
        lab: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    roots = boards(2)
    lab.makepyfile(POOL_TESTS)
    result = lab.runpytest_subprocess("-n", "3", "--pelm-pool", *local_targets(roots))
    result.assert_outcomes(passed=6, warnings=1)
    result.stdout.fnmatch_lines(["*pelm: 3 workers share 2 target(s) of --pelm-pool: 1 of them wait*"])
    seen = []
    for root in roots:
        workers = runs_on(root / "runs.log")
        # A worker keeps its target to its end: its runs there come in one block.
        blocks = [w for n, w in enumerate(workers) if n == 0 or workers[n - 1] != w]
        assert len(blocks) == len(set(blocks)), workers
        seen += blocks
        no_lock_left(root)
    assert sorted(seen) == ["gw0", "gw1", "gw2"]  # each worker drove exactly one target


def test_auto_starts_one_worker_per_target(lab: pytest.Pytester, boards: Callable[[int], List[Path]]) -> None:
    roots = boards(2)
    lab.makepyfile(POOL_TESTS)
    result = lab.runpytest_subprocess("-n", "auto", "--pelm-pool", *local_targets(roots))
    result.assert_outcomes(passed=6)
    assert sorted(set(runs_on(roots[0] / "runs.log")) | set(runs_on(roots[1] / "runs.log"))) == ["gw0", "gw1"]
    assert set(runs_on(roots[0] / "runs.log")).isdisjoint(runs_on(roots[1] / "runs.log"))
