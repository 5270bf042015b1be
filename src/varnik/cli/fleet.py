"""pelm's runs: the targets that the command line names, run at most so many at a time, and how they ended."""

import argparse
import collections.abc
import dataclasses
import functools
import importlib
import logging
import os
import sys
import threading
import time
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    List,
    Optional,
    Sequence,
    Set,
    Tuple,
    Type,
    TypeVar,
)

from varnik import _startup
from varnik.cli import results
from varnik.cli.named import _collect_targets, _Named, _refuse_duplicates, _refuse_unusable_files
from varnik.cli.options import CliError, _check_uploads, _run_settings, _target_options, read_script, sudo_user
from varnik.cli.output import Outcome, _Display, _OutputFailed, _Terminal, make_display
from varnik.cli.stopper import _Stopper
from varnik.exception.command_exception import CommandFailedException
from varnik.exception.wrapper_exception import WrapperException
from varnik.exit_status import ExitStatus, for_signal, summary_words
from varnik.printable import printable
from varnik.targets.errors import RunStoppedError, TargetError, error_text
from varnik.targets.lock import WaitWatcher, describe_record, watching_waits
from varnik.targets.options import TargetOptions
from varnik.wrapper import ScriptWrapper

if TYPE_CHECKING:
    from varnik.host.linux.linux import Linux, RunSettings

#: Most logins of a fleet's first round that start while pelm imports and resolves the rest: a master that
#: waits longer than its ControlPersist (2 s with --persist 0) for its target has gone, and logs in again.
AHEAD_LOGINS = 16

#: Seconds that runs are given to end once they were told to stop.
STOP_GRACE = 3.0

#: Seconds before each try again of a target (--retries); the last one repeats.
RETRY_DELAYS = (1.0, 2.0, 4.0, 8.0)
#: What a target's connect phase fails with when another try may find it: refused,
#: lost, or timed out (a board that is booting, a server that is restarting).
RETRY_STATUSES = frozenset((ExitStatus.EX_UNAVAILABLE, ExitStatus.EX_IOERR, ExitStatus.TIMEOUT))

log = logging.getLogger(__name__)


_T = TypeVar("_T")


def _attempt(name: str, make: Callable[[], _T]) -> Tuple[Optional[_T], Optional[Outcome]]:
    """What ``make()`` makes for the target named ``name``, or the outcome of a target that cannot be made."""
    try:
        return make(), None
    except (ValueError, TypeError) as exc:  # a target text that names nothing, an option it cannot take
        return None, Outcome(name, ExitStatus.EX_USAGE, error=str(exc))
    except TargetError as exc:
        return None, Outcome(name, exc.exit_status, error=str(exc))
    except OSError as exc:
        return None, Outcome(name, ExitStatus.EX_IOERR, error=error_text(exc))


def _identity_of(text: str, options: TargetOptions) -> Tuple[str, ...]:
    """What target ``text`` comes to (see :attr:`varnik.targets.base.Target.identity`); connects nowhere."""
    from varnik.targets import open_target

    with open_target(text, options) as target:
        return tuple(target.identity)


def _run_on(host: "Linux", name: str, wrapper: ScriptWrapper, places: Sequence[Tuple[str, str]] = (),
            several: bool = False) -> Outcome:
    """Run the script of ``wrapper`` with ``host`` (named ``name``), copy back ``places``, and close the host."""
    def run() -> Outcome:
        with host:
            outcome = _outcome_of(name, lambda: _script_outcome(host, name, wrapper))
            if places and not outcome.stopped and host.target.commands_sent:
                outcome = _with_gets(outcome, *results.fetch_all(host, name, places, several))
            return outcome
    return _outcome_of(name, run)


def _may_retry(outcome: Outcome, commands_sent: int) -> bool:
    """Whether a try that came to ``outcome`` may be made again: it failed before any command was sent.

    Only failures of pelm's own (an error, not a script's status) count,
    and of :data:`RETRY_STATUSES`; a script that may have started is never
    run twice.
    """
    return (commands_sent == 0 and outcome.error is not None and not outcome.stopped
            and outcome.status in RETRY_STATUSES)


def _outcome_of(name: str, step: Callable[[], Outcome]) -> Outcome:
    """What ``step()`` comes to, an error of the target (or of closing it) as the target's outcome."""
    try:
        return step()
    except _OutputFailed as exc:  # said once, at the end; the run stopped for it, as the others are stopped
        return Outcome(name, exc.status, stopped=True)
    except RunStoppedError as exc:
        return Outcome(name, exc.exit_status, error=str(exc), stopped=True)
    except TargetError as exc:
        return Outcome(name, exc.exit_status, error=str(exc))
    except (WrapperException, CommandFailedException) as exc:
        return Outcome(name, ExitStatus.EX_SOFTWARE, error=str(exc))
    except OSError as exc:
        return Outcome(name, ExitStatus.EX_IOERR, error=error_text(exc))
    except Exception as exc:  # a fault of ours: one line, not a traceback from a worker thread
        return Outcome(name, ExitStatus.EX_SOFTWARE, error="internal error: %s: %s" % (type(exc).__name__, exc))


def _script_outcome(host: "Linux", name: str, wrapper: ScriptWrapper) -> Outcome:
    result = host.run_wrapper_method({"wrapper": wrapper, "method": "script", "params": {}})
    if not (isinstance(result, list) and len(result) == 1 and isinstance(result[0], collections.abc.Mapping)):
        return Outcome(name, ExitStatus.EX_SOFTWARE,
                       error="the host returned %r, not a one-element list of a run result" % (result,))
    info = result[0]
    rc = info.get("rc")
    if not isinstance(rc, int):
        return Outcome(name, ExitStatus.EX_SOFTWARE, info=info,
                       error="the run result has no exit status (rc %r)" % (rc,))
    return Outcome(name, rc, info=info)


def _with_gets(outcome: Outcome, records: List[Dict[str, Any]], status: Optional[int]) -> Outcome:
    """``outcome`` with its gets: "got" in its record, and their status when the script had succeeded."""
    info = dict(outcome.info or {}, got=records)
    if status is not None and outcome.status == 0 and outcome.error is None:
        info.pop("rc", None)  # an outcome with an error has no rc of its own: its record says null
        return Outcome(outcome.name, status, info=info, error=results.failure_text(records))
    return dataclasses.replace(outcome, info=info)


def _load_host_class() -> "Type[Linux]":
    try:
        module = importlib.import_module("varnik.host.service.pelm")
    except ImportError as exc:
        raise CliError("the Pelm host is not available (%s); install the package with its compiled module"
                       % exc, ExitStatus.EX_SOFTWARE) from None
    host_class: Type[Linux] = module.Pelm
    return host_class


def _read_inputs(args: argparse.Namespace) -> ScriptWrapper:
    """The script, once it and the files to upload are known to be readable."""
    wrapper = read_script(args.script)
    _check_uploads(args.put, args.cwd)
    return wrapper


def _password(args: argparse.Namespace, parser: argparse.ArgumentParser) -> Any:
    """The password that the command line gives (a Secret), or None; read once, before anything starts.

    A variable of --password-env is cleared in place and removed here, before
    any target (or ``ssh -G``) runs: a local script could read it from our
    initial environment otherwise.
    """
    if args.password_file is None and not args.ask_password and args.password_env is None:
        return None
    from varnik.targets import passwords

    try:
        if args.password_file is not None:
            return passwords.read_password_file(args.password_file)
        if args.ask_password:
            return passwords.ask_password("Password for the SSH targets: ")
        if args.password_env is not None:
            if args.password_env not in os.environ:
                parser.error("--password-env: the environment variable %s is not set" % args.password_env)
            return passwords.take_from_environment(args.password_env)
    except TargetError as exc:
        raise CliError(exc.message, exc.exit_status) from None
    return None


def _sudo_password(args: argparse.Namespace, parser: argparse.ArgumentParser, named: Sequence[_Named]) -> Any:
    """The password for sudo (a Secret) that --sudo-password-file gives, or None; --sudo refused on local targets."""
    if sudo_user(args) is None:
        if args.sudo_password_file is not None:
            parser.error("--sudo-password-file is the password of --sudo or --sudo-user: give one of them")
        return None
    local = [target.name for target in named if target.text == "local" or target.text.startswith("local:")]
    if local:
        parser.error("--sudo runs the script through sudo on SSH targets; %s %s local (run pelm itself with the "
                     "rights the script needs)" % (", ".join(local), "is" if len(local) == 1 else "are"))
    if args.sudo_password_file is None:
        return None
    from varnik.targets import passwords

    try:
        return passwords.read_password_file(args.sudo_password_file)
    except TargetError as exc:
        raise CliError("--sudo-password-file: %s" % exc.message, exc.exit_status) from None


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser, stopper: _Stopper, terminal: _Terminal) -> int:
    named = _collect_targets(args, parser)
    targets = [target.text for target in named]
    names = [target.name for target in named]
    sudo_password = _sudo_password(args, parser, named)
    password = _password(args, parser)
    if sys.stdout is None:
        raise CliError("standard output is closed: the script's output would be lost", ExitStatus.EX_IOERR)
    options = _target_options(args, password, sudo_password)
    settings = _run_settings(args)
    wrapper: Optional[ScriptWrapper] = None
    unreadable: Optional[CliError] = None
    if len(targets) == 1:
        # A one-shot run: its settings and its connection get going while the
        # SSH library is imported, once the run is known to be able to start
        # (a missing script connects nowhere).
        wrapper = _read_inputs(args)
        from varnik.targets import begin_ssh_target

        begin_ssh_target(targets[0], options)
    else:
        # A fleet: every target is resolved once, several at a time, for the check below and the
        # connection; the first round's first logins start too, unless the script or an upload cannot
        # be read (said in its turn, after the targets' own errors).
        try:
            wrapper = _read_inputs(args)
        except CliError as exc:
            unreadable = exc
        from varnik.targets import resolve_ssh_targets

        first_round = len(targets) if args.parallel == 0 else min(args.parallel, len(targets))
        ahead = 0 if unreadable is not None else min(first_round, AHEAD_LOGINS)
        resolve_ssh_targets(targets, options, connect=ahead)
    host_class = _load_host_class()  # after the head start: the host's module and library take a while

    # Only a run on the one target of -t (or on none named) has the plain shape: a targets file
    # or an inventory gives the shape of several targets, however many it names.
    plain = len(named) == 1 and named[0].where in ("", "--target")
    places = results.destinations(args.get, names, plain)
    check: Optional[Callable[[Linux, str], Outcome]] = None
    display: _Display
    if args.check:
        from varnik.cli import check as checking

        why = checking.refuse_with_check(args)
        if why is not None:
            parser.error(why)
        display = checking.CheckLines(terminal, names, args.json, plain)
    else:
        display = make_display(args, terminal, names, plain)
    outcomes: List[Optional[Outcome]] = [None] * len(targets)
    identities: List[Tuple[str, Tuple[str, ...]]] = []
    work: List[int] = []
    for index, text in enumerate(targets):
        identity, failed = _attempt(names[index], functools.partial(_identity_of, text, options))
        if failed is not None or identity is None:
            outcomes[index] = failed
        else:
            identities.append((names[index], identity))
            work.append(index)
    _refuse_unusable_files(named, outcomes)
    _refuse_duplicates(parser, identities)
    if unreadable is not None:
        raise unreadable
    if wrapper is None:
        wrapper = _read_inputs(args)
    if args.check:
        needs = checking.room_needed(wrapper, settings)

        def check(host: "Linux", name: str) -> Outcome:
            return _outcome_of(name, lambda: checking.check_host(host, name, needs))

    fleet = _Fleet(host_class, targets, wrapper, args, options, settings, display, stopper, terminal, names,
                   places, check)
    _startup.resume()  # the imports are done
    stopper.running = True
    abandoned = fleet.run(work, outcomes)
    try:
        display.close(outcomes)
        terminal.flush()
    except _OutputFailed:
        pass  # said by the final status
    return _final_status(outcomes, abandoned, names, stopper, terminal, summary=not display.single)


class _Fleet:
    """Runs the script on the targets, at most ``args.parallel`` at a time (0: all at once).

    The host of a target is made in its worker when its turn comes, and
    closed when its run ends; so are its connections.  The outcomes, which
    the main thread shows as they come, hold no output.
    """

    def __init__(self, host_class: "Type[Linux]", targets: Sequence[str], wrapper: ScriptWrapper,
                 args: argparse.Namespace, options: TargetOptions, settings: "RunSettings", display: _Display,
                 stopper: _Stopper, terminal: _Terminal, names: Optional[Sequence[str]] = None,
                 places: Optional[Sequence[Sequence[Tuple[str, str]]]] = None,
                 check: "Optional[Callable[[Linux, str], Outcome]]" = None) -> None:
        self.host_class = host_class
        self.targets = targets
        #: The name shown for each target (default: its text).
        self.names = list(names) if names is not None else list(targets)
        #: What --get copies back from each target, to where (see varnik.cli.results).
        self.places = list(places) if places is not None else [[] for _ in targets]
        #: What --check does with each host in place of the run, or None.
        self.check = check
        self.wrapper = wrapper
        self.args = args
        self.options = options
        self.settings = settings
        self.display = display
        self.stopper = stopper
        self.terminal = terminal
        #: The targets waiting for their locks: since when, and the record of the holder.
        self._waits: Dict[int, Tuple[float, Optional[bytes]]] = {}
        self._waits_lock = threading.Lock()
        #: The targets whose waits were said.
        self._said: Set[int] = set()

    def wait_began(self, index: int, record: Optional[bytes]) -> None:
        """Target ``index`` waits for its lock, which the holder of ``record`` holds (called by its worker)."""
        with self._waits_lock:
            self._waits[index] = (time.monotonic(), record)

    def wait_ended(self, index: int) -> None:
        with self._waits_lock:
            self._waits.pop(index, None)

    def say_waits(self) -> None:
        """Say, once a target has waited :data:`WAIT_NOTICE` seconds for its lock, who holds it (once a target)."""
        now = time.monotonic()
        with self._waits_lock:
            due = [(index, record) for index, (since, record) in self._waits.items()
                   if now - since >= WAIT_NOTICE and index not in self._said]
            self._said.update(index for index, _ in due)
        for index, record in due:
            self.terminal.write("stderr", "pelm: waiting for %s's lock, held by %s\n"
                                % (printable(self.names[index]), describe_record(record)))

    def watched_turn(self, index: int) -> Optional[Outcome]:
        """:meth:`turn`, its waits for the lock told to the fleet, its status after a signal pelm's own."""
        with watching_waits(_Waits(self, index)):
            outcome = self.turn(index)
        signum = self.stopper.signum
        if outcome is not None and outcome.stopped and outcome.error is not None and signum is not None:
            outcome.status = for_signal(signum)  # as pelm's own status says: 143 after SIGTERM, not 130
        return outcome

    def turn(self, index: int) -> Optional[Outcome]:
        """Run on target ``index``, in a worker thread; None when the runs were being stopped before it began.

        A target whose connection could not be made, or was lost before
        anything was started on it (see :func:`_may_retry`), is tried again
        up to ``--retries`` times, after :data:`RETRY_DELAYS`.
        """
        if self._stopping():
            return None
        started = time.monotonic()
        retries = getattr(self.args, "retries", 0)
        tries = 0
        while True:
            tries += 1
            outcome, may_retry = self._try(index)
            if not may_retry or tries > retries or not self._pause(index, tries, outcome):
                break
        if retries:
            outcome.info = dict(outcome.info or {}, tries=tries)
        outcome.duration = time.monotonic() - started
        return outcome

    def _stopping(self) -> bool:
        return self.stopper.signum is not None or self.terminal.failure is not None

    def _try(self, index: int) -> Tuple[Outcome, bool]:
        """One try on target ``index``: its outcome, and whether nothing was started on it, so it may be retried."""
        text, name = self.targets[index], self.names[index]
        settings = dataclasses.replace(self.settings, on_line=self.display.on_line(index))
        host, failed = _attempt(name, lambda: self.host_class(text, settings=settings, target_options=self.options))
        if failed is not None or host is None:
            outcome = failed or Outcome(name, ExitStatus.EX_SOFTWARE, error="no host was made")
            return outcome, _may_retry(outcome, 0)
        self.stopper.add(host)
        try:
            if self.check is not None:
                outcome = self.check(host, name)
            else:
                outcome = _run_on(host, name, self.wrapper, self.places[index], not self.display.single)
        finally:
            self.stopper.discard(host)
        outcome.transport = getattr(host.target, "transport", None)
        return outcome, _may_retry(outcome, host.target.commands_sent)

    def _pause(self, index: int, tries: int, outcome: Outcome) -> bool:
        """Wait before try ``tries`` + 1 on target ``index``; False when the runs are being stopped meanwhile."""
        delay = RETRY_DELAYS[min(tries, len(RETRY_DELAYS)) - 1]
        log.warning("%s: %s; trying again in %g s (try %d of %d)", self.names[index], outcome.error, delay,
                    tries + 1, getattr(self.args, "retries", 0) + 1)
        until = time.monotonic() + delay
        while not self._stopping():
            left = until - time.monotonic()
            if left <= 0:
                return True
            time.sleep(min(left, 0.05))
        return False

    def run(self, work: Sequence[int], outcomes: List[Optional[Outcome]]) -> List[int]:
        """Run on the targets of ``work``, showing the outcomes as they come; the indexes of runs given up."""
        for index, outcome in enumerate(outcomes):
            if outcome is not None:
                self._show(index, outcome)
        if not work:
            return []
        import concurrent.futures  # here, not at the top: importing the command does without it

        workers = len(work) if self.args.parallel == 0 else min(self.args.parallel, len(work))
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=workers, thread_name_prefix="pelm-run")
        pending = {pool.submit(self.watched_turn, index): index for index in work}
        give_up_at: Optional[float] = None
        try:
            while pending:
                if give_up_at is None and (self.stopper.signum is not None or self.terminal.failure is not None):
                    for future in list(pending):
                        if future.cancel():  # its turn had not come: it never starts
                            del pending[future]
                    self.stopper.stop_all()
                    give_up_at = time.monotonic() + STOP_GRACE
                if not pending:
                    break
                wait = _Terminal.LINE_DELAY if give_up_at is None else min(give_up_at - time.monotonic(), 0.05)
                if wait <= 0:
                    break
                done, _ = concurrent.futures.wait(pending, timeout=wait,
                                                  return_when=concurrent.futures.FIRST_COMPLETED)
                try:
                    self.terminal.flush()
                    self.say_waits()
                except _OutputFailed:
                    pass  # the next round stops the runs
                for future in done:
                    index = pending.pop(future)
                    outcome = future.result()
                    if outcome is not None:
                        outcomes[index] = outcome
                        self._show(index, outcome)
        finally:
            pool.shutdown(wait=False)
        return sorted(pending.values())

    def _show(self, index: int, outcome: Outcome) -> None:
        try:
            self.display.finished(index, outcome)
        except _OutputFailed:
            self.stopper.stop_all()


#: Seconds that a target waits for its lock before pelm says who holds it.
WAIT_NOTICE = 1.0


class _Waits(WaitWatcher):
    """Tells the fleet of the waits of target ``index`` for its lock, which its main thread says."""

    def __init__(self, fleet: _Fleet, index: int) -> None:
        self.fleet = fleet
        self.index = index

    def began(self, target_name: str, record: Optional[bytes]) -> None:
        self.fleet.wait_began(self.index, record)

    def ended(self) -> None:
        self.fleet.wait_ended(self.index)


def _summary(outcomes: Sequence[Optional[Outcome]], abandoned: Sequence[int], targets: Sequence[str]) -> str:
    """The line that sums up a run on several targets: how many succeeded, and how each of the others ended.

    The names' control characters are escaped, as in pelm's other lines.
    """
    return printable(_summary_text(outcomes, abandoned, targets))


def _summary_text(outcomes: Sequence[Optional[Outcome]], abandoned: Sequence[int], targets: Sequence[str]) -> str:
    succeeded = sum(1 for o in outcomes if o is not None and o.status == 0)
    failed = ["%s: %d %s" % (o.name, o.status, summary_words(o.status, o.error is not None))
              for o in outcomes if o is not None and o.status != 0 and not o.stopped]
    stopped = [o.name for o in outcomes if o is not None and o.stopped]
    not_started = sum(1 for i, o in enumerate(outcomes) if o is None and i not in abandoned)
    parts = ["pelm: %d of %d targets succeeded" % (succeeded, len(targets))]
    if failed:
        parts.append("failed: " + ", ".join(failed))
    tries = [(o.name, int((o.info or {})["tries"])) for o in outcomes if o is not None and "tries" in (o.info or {})]
    if tries:
        again = ["%s %d" % (name, count) for name, count in tries if count > 1]
        parts.append("tries: " + (", ".join(again) + (" (others 1)" if len(again) < len(tries) else "")
                                  if again else "1 each"))
    if stopped:
        parts.append("stopped: " + ", ".join(stopped))
    if abandoned:
        parts.append("did not stop in time: " + ", ".join(targets[i] for i in abandoned))
    if not_started:
        parts.append("not started: %d" % not_started)
    return "; ".join(parts)


def _final_status(outcomes: Sequence[Optional[Outcome]], abandoned: Sequence[int], targets: Sequence[str],
                  stopper: _Stopper, terminal: _Terminal, summary: bool = True) -> int:
    # A signal comes first: a hung-up terminal, say, fails the writes after it (EIO).
    if terminal.failure is not None and stopper.signum is None:
        status = terminal.failure.status
        if status != ExitStatus.BROKEN_PIPE:
            terminal.error("cannot write to standard output: %s" % terminal.failure)
        return status
    if stopper.signum is not None:
        stopped = [o.name for o in outcomes if o is not None and o.stopped]
        message = _Stopper.describe(stopper.signum)
        stopper.gave_up = bool(abandoned)
        # The summary names the stopped targets and those given up: the line of the signal names them
        # only when there is no summary.
        if stopped and not summary:
            message += "; stopped the run on %s" % ", ".join(stopped)
        if abandoned and not summary:
            message += "; the run on %s did not stop in time" % ", ".join(targets[i] for i in abandoned)
        terminal.error(message)
        status = for_signal(stopper.signum)
    else:
        status = max(_exit_status(o.status) for o in outcomes if o is not None)
    if summary:
        terminal.write("stderr", _summary(outcomes, abandoned, targets) + "\n")
    return status


def _exit_status(status: int) -> int:
    """``status`` as a process exit status: 0 to 255, and never 0 for a failure."""
    return status if 0 <= status <= 255 else (status % 256 or 1)
