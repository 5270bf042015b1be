"""A pool of targets: the one that this worker takes, through its lock, and keeps for its session."""

import contextlib
import time
import warnings
from typing import TYPE_CHECKING, Callable, Dict, List, Mapping, Optional, Tuple

import pytest

from varnik.pytest_plugin.settings import LabSettings

if TYPE_CHECKING:
    from varnik.host.linux.linux import Linux
    from varnik.targets.base import Target

#: The longest pause between two rounds over a pool whose targets are all busy.
_MAX_PAUSE = 2.0
#: Failed attempts at a target's lock (other than finding it busy) after which a pool leaves it out.
_LOCK_FAILURES = 3


class NoFreeTarget(Exception):
    """A worker of a pool could not take a target; the text says why."""


class Pool:
    """This worker's target of the pool, the lock it holds on it, and the targets it left out."""

    def __init__(self, settings: LabSettings, worker: Tuple[str, int, int]) -> None:
        self.settings = settings
        self.worker_id, self.worker_index, self.worker_count = worker
        #: The host on the target taken, once there is one.
        self.host: Optional[Linux] = None
        #: The text of the target that this worker holds.
        self.text: Optional[str] = None
        #: Targets that this worker left out of its pool, and why.
        self._left_out: Dict[str, str] = {}
        #: Whether the target was given up since the fixture last gave a host.
        self.given_up = False
        #: The lock of the target, held until the session ends.
        self._held = contextlib.ExitStack()

    def take(self, open_one: "Callable[[str], Target]", connect: "Callable[[Target], None]",
             make_host: "Callable[[Target], Linux]") -> "Linux":
        """Take a free target (``open_one`` opens one by its text) and make its host; NoFreeTarget says why not."""
        text, target = self._take_free_target(open_one, connect)
        try:
            self.host = make_host(target)
        except BaseException:
            self._held.close()
            target.close()
            raise
        self.text = text
        return self.host

    def give_up(self, text: str, why: str) -> "Optional[Linux]":
        """Leave the target ``text`` out, free its lock, and give its host back to be closed."""
        host = self.host
        self.leave_out(text, why)
        self.host = None
        self.text = None
        self.given_up = True
        with contextlib.suppress(Exception):
            self._held.close()
        return host

    def leave_out(self, text: str, why: str) -> None:
        self._left_out[text] = why
        warnings.warn(pytest.PytestWarning("pelm: %s is left out of the pool: %s" % (self.settings.name_of(text), why)),
                      stacklevel=2)

    def _order(self) -> List[str]:
        """The pool's targets, from a different one for each worker, so that workers seldom meet."""
        targets = self.settings.targets
        start = self.worker_index % len(targets)
        return targets[start:] + targets[:start]

    def _take_free_target(self, open_one: "Callable[[str], Target]", connect: "Callable[[Target], None]") \
            -> "Tuple[str, Target]":
        from varnik.targets.errors import TargetBusyError, TargetError, error_text

        order = self._order()
        opened: Dict[str, Target] = {}
        busy: Dict[str, str] = {}
        left_out = self._left_out
        failed_locks: Dict[str, int] = {}
        taken: Optional[str] = None
        deadline = time.monotonic() + self.settings.pool_timeout
        pause = 0.05

        def leave_out(text: str, why: str) -> None:
            self.leave_out(text, why)
            busy.pop(text, None)
            failed = opened.pop(text, None)
            if failed is not None:
                with contextlib.suppress(Exception):
                    failed.close()

        try:
            while taken is None:
                for text in order:
                    if text in left_out:
                        continue
                    try:
                        target = opened.get(text)
                        if target is None:
                            target = opened[text] = open_one(text)
                            connect(target)
                    except (TargetError, ValueError, TypeError, OSError) as exc:
                        leave_out(text, exc.message if isinstance(exc, TargetError) else str(exc))
                        continue
                    try:
                        self._held.enter_context(target.lock(0))
                    except TargetBusyError as exc:
                        busy[text] = exc.message
                        failed_locks.pop(text, None)
                        continue
                    except Exception as exc:
                        # Another worker may have freed the lock while this one looked at it;
                        # a target whose lock keeps failing (or cannot be read) is left out.
                        why = exc.message if isinstance(exc, TargetError) else error_text(exc)
                        busy[text] = "%s: %s" % (self.settings.name_of(text), why)
                        failed_locks[text] = failed_locks.get(text, 0) + 1
                        if failed_locks[text] >= _LOCK_FAILURES:
                            leave_out(text, why)
                        continue
                    taken = text
                    break
                if taken is not None:
                    break
                if len(left_out) == len(order):
                    raise NoFreeTarget("pelm: no target of the pool can be used: %s" % self._reasons(left_out))
                now = time.monotonic()
                if now >= deadline:
                    raise NoFreeTarget(self._timeout_message(busy, left_out))
                time.sleep(min(pause, deadline - now))
                pause = min(pause * 2, _MAX_PAUSE)
        finally:
            for text, target in opened.items():
                if text != taken:
                    with contextlib.suppress(Exception):
                        target.close()
        return taken, opened[taken]

    def _timeout_message(self, busy: Mapping[str, str], left_out: Mapping[str, str]) -> str:
        who = "worker %s" % self.worker_id if self.worker_id else "this run"
        message = "pelm: %s found no free target in the pool within %g s: %s" % (
            who, self.settings.pool_timeout, "; ".join(busy[text] for text in self._order() if text in busy))
        if left_out:
            message += "; left out: " + self._reasons(left_out)
        if self.worker_count > len(self.settings.targets):
            message += " (%d workers share %d target(s): give -n %d, or a longer --pelm-pool-timeout)" % (
                self.worker_count, len(self.settings.targets), len(self.settings.targets))
        return message

    def _reasons(self, left_out: Mapping[str, str]) -> str:
        return "; ".join("%s: %s" % (self.settings.name_of(text), why) for text, why in left_out.items())

    def release(self) -> None:
        """Free the lock of the target taken (its host is the Lab's to close)."""
        self._held.close()
