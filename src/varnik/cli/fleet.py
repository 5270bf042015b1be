"""pelm's runs: the targets that the command line names, run at most so many at a time, and how they ended."""

import argparse
import collections.abc
import functools
import importlib
import logging
import os
import signal
import sys
import threading
import time
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Set, Tuple, TypeVar

from varnik import _startup
from varnik.cli.options import CliError, _check_uploads, _target_options, read_script
from varnik.cli.output import Outcome, _Display, _Grouped, _Json, _JsonLines, _Live, _OutputFailed, _Terminal
from varnik.exception.command_exception import CommandFailedException
from varnik.exception.wrapper_exception import WrapperException
from varnik.exit_status import ExitStatus, for_signal, summary_words
from varnik.targets import one_target_twice
from varnik.targets.errors import RunStoppedError, TargetError, error_text
from varnik.targets_file import TargetsFileError, read_targets, source_name
from varnik.wrapper import ScriptWrapper

#: Seconds that runs are given to end once they were told to stop.
STOP_GRACE = 3.0

#: The signals that stop the runs, and what pelm says of them.
_STOP_SIGNALS = (("SIGINT", "interrupted"), ("SIGTERM", "terminated"), ("SIGHUP", "hung up"))

_T = TypeVar("_T")


def _attempt(text: str, make: Callable[[], _T]) -> Tuple[Optional[_T], Optional[Outcome]]:
    """What ``make()`` makes for target ``text``, or the outcome of a target that cannot be made."""
    try:
        return make(), None
    except (ValueError, TypeError) as exc:  # a target text that names nothing, an option it cannot take
        return None, Outcome(text, ExitStatus.EX_USAGE, error=str(exc))
    except TargetError as exc:
        return None, Outcome(text, exc.exit_status, error=str(exc))
    except OSError as exc:
        return None, Outcome(text, ExitStatus.EX_IOERR, error=error_text(exc))


def _identity_of(text: str, options: Mapping[str, Any]) -> Tuple[str, ...]:
    """What target ``text`` comes to (see :attr:`varnik.targets.base.Target.identity`); connects nowhere."""
    from varnik.targets import open_target

    with open_target(text, **options) as target:
        return tuple(target.identity)


def _run_on(host: Any, name: str, wrapper: ScriptWrapper) -> Outcome:
    """Run the script of ``wrapper`` with ``host`` (named ``name``), and close the host."""
    try:
        with host:
            result = host.run_wrapper_method({"wrapper": wrapper, "method": "script", "params": {}})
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
    if not (isinstance(result, list) and len(result) == 1 and isinstance(result[0], collections.abc.Mapping)):
        return Outcome(name, ExitStatus.EX_SOFTWARE,
                       error="the host returned %r, not a one-element list of a run result" % (result,))
    info = result[0]
    rc = info.get("rc")
    if not isinstance(rc, int):
        return Outcome(name, ExitStatus.EX_SOFTWARE, info=info,
                       error="the run result has no exit status (rc %r)" % (rc,))
    return Outcome(name, rc, info=info)


class _Signalled(Exception):
    """A stopping signal came before any run had started."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class _Stopper:
    """Turns SIGINT, SIGTERM and SIGHUP into stopping every host's runs.

    A signal that this process inherited as ignored (``nohup``, a job in
    the background of a shell without job control) stays ignored.
    """

    def __init__(self) -> None:
        self.signum: Optional[int] = None
        #: The hosts whose runs are in progress (added and discarded by the workers).
        self.hosts: Set[Any] = set()
        self.running = False
        #: Whether runs that did not stop in time were given up.
        self.gave_up = False
        self._previous: Dict[int, Any] = {}

    def install(self) -> None:
        if threading.current_thread() is not threading.main_thread():
            return  # only the main thread may handle signals
        for name, _ in _STOP_SIGNALS:
            signum = getattr(signal, name, None)
            if signum is None or signal.getsignal(signum) is signal.SIG_IGN:
                continue
            self._previous[signum] = signal.signal(signum, self._handle)

    def uninstall(self) -> None:
        for signum, previous in self._previous.items():
            signal.signal(signum, previous)
        self._previous.clear()

    def _handle(self, signum: int, frame: Any) -> None:
        if self.signum is None:
            self.signum = signum
        if not self.running:
            raise _Signalled(signum)
        self.stop_all()

    def add(self, host: Any) -> None:
        """Count ``host`` among those to stop; stop it at once if a signal came already."""
        self.hosts.add(host)
        if self.signum is not None:
            self.stop_all()

    def discard(self, host: Any) -> None:
        self.hosts.discard(host)

    def stop_all(self) -> None:
        # A copy: the workers add and discard hosts meanwhile (and list() of a set is one step for them).
        for host in list(self.hosts):
            try:
                host.stop()
            except Exception as exc:  # stop what can be stopped
                logging.getLogger(__name__).debug("could not stop %s: %s", host, exc)

    @staticmethod
    def describe(signum: int) -> str:
        for name, words in _STOP_SIGNALS:
            if getattr(signal, name, None) == signum:
                return "%s (%s)" % (words, name)
        return "signal %d" % signum


def _load_host_class() -> type:
    try:
        module = importlib.import_module("varnik.host.service.pelm")
    except ImportError as exc:
        raise CliError("the Pelm host is not available (%s); install the package with its compiled module"
                       % exc, ExitStatus.EX_SOFTWARE) from None
    host_class: type = module.Pelm
    return host_class


def _refuse_duplicates(parser: argparse.ArgumentParser, named: Sequence[Tuple[str, Tuple[str, ...]]]) -> None:
    why = one_target_twice(named)
    if why is not None:
        parser.error(why)


def _collect_targets(args: argparse.Namespace, parser: argparse.ArgumentParser) -> List[str]:
    """The texts of the targets that --target and --targets-file name, in order; ["local"] when none is named."""
    named: List[Tuple[str, str]] = [(text, "--target") for text in args.target or []]
    if args.targets_file.count("-") > 1:
        parser.error("--targets-file - is given twice: standard input can be read once")
    if "-" in args.targets_file and args.script == "-":
        parser.error("the script and --targets-file cannot both be read from standard input")
    for path in args.targets_file:
        try:
            found = read_targets(path)
        except TargetsFileError as exc:
            if exc.exit_status is None:  # a target named twice in the file
                parser.error(str(exc))
            raise CliError(str(exc), exc.exit_status) from None
        named += [(text, "%s:%d" % (source_name(path), number)) for number, text in found]
    first: Dict[str, str] = {}
    for text, where in named:
        if text in first:
            if first[text] == where == "--target":
                parser.error("target %s given twice (both runs would write the same script file)" % text)
            parser.error("target %s given twice, by %s and by %s (both runs would write the same script file)"
                         % (text, first[text], where))
        first[text] = where
    if not named:
        if args.targets_file:
            files = [source_name(path) for path in args.targets_file]
            parser.error("no target to run on: %s name%s none" % (", ".join(files), "" if len(files) > 1 else "s"))
        return ["local"]
    return [text for text, _ in named]


def _read_inputs(args: argparse.Namespace) -> ScriptWrapper:
    """The script, once it and the files to upload are known to be readable."""
    wrapper = read_script(args.script)
    _check_uploads(args.put)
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


def _run(args: argparse.Namespace, parser: argparse.ArgumentParser, stopper: _Stopper, terminal: _Terminal) -> int:
    targets = _collect_targets(args, parser)
    password = _password(args, parser)
    if sys.stdout is None:
        raise CliError("standard output is closed: the script's output would be lost", ExitStatus.EX_IOERR)
    options = _target_options(args)
    if password is not None:
        # Kept in the options alone: nothing that pelm starts gets it.
        options["password"] = password
    wrapper: Optional[ScriptWrapper] = None
    if len(targets) == 1:
        # A one-shot run: its settings and its connection get going while the
        # SSH library is imported, once the run is known to be able to start
        # (a missing script connects nowhere).
        wrapper = _read_inputs(args)
        from varnik.targets import begin_ssh_target

        begin_ssh_target(targets[0], **options)
    host_class = _load_host_class()  # after the head start: the host's module and library take a while

    display: _Display
    if args.json:
        display = _JsonLines(terminal, targets) if len(targets) > 1 else _Json(terminal, targets)
    elif args.group:
        display = _Grouped(terminal, targets)
    else:
        display = _Live(terminal, targets)
    outcomes: List[Optional[Outcome]] = [None] * len(targets)
    identities: List[Tuple[str, Tuple[str, ...]]] = []
    work: List[int] = []
    for index, text in enumerate(targets):
        identity, failed = _attempt(text, functools.partial(_identity_of, text, options))
        if failed is not None or identity is None:
            outcomes[index] = failed
        else:
            identities.append((text, identity))
            work.append(index)
    _refuse_duplicates(parser, identities)
    if wrapper is None:
        wrapper = _read_inputs(args)

    fleet = _Fleet(host_class, targets, wrapper, args, options, display, stopper, terminal)
    _startup.resume()  # the imports are done
    stopper.running = True
    abandoned = fleet.run(work, outcomes)
    try:
        display.close(outcomes)
        terminal.flush()
    except _OutputFailed:
        pass  # said by the final status
    return _final_status(outcomes, abandoned, targets, stopper, terminal)


class _Fleet:
    """Runs the script on the targets, at most ``args.parallel`` at a time (0: all at once).

    The host of a target is made in its worker when its turn comes, and
    closed when its run ends; so are its connections.  The outcomes, which
    the main thread shows as they come, hold no output.
    """

    def __init__(self, host_class: type, targets: Sequence[str], wrapper: ScriptWrapper,
                 args: argparse.Namespace, options: Mapping[str, Any], display: _Display,
                 stopper: _Stopper, terminal: _Terminal) -> None:
        self.host_class = host_class
        self.targets = targets
        self.wrapper = wrapper
        self.args = args
        self.options = options
        self.display = display
        self.stopper = stopper
        self.terminal = terminal

    def turn(self, index: int) -> Optional[Outcome]:
        """Run on target ``index``, in a worker thread; None when the runs were being stopped before it began."""
        if self.stopper.signum is not None or self.terminal.failure is not None:
            return None
        text = self.targets[index]
        started = time.monotonic()
        settings = {"env": dict(self.args.env), "cwd": self.args.cwd, "script_args": list(self.args.script_args),
                    "uploads": list(self.args.put), "on_line": self.display.on_line(index),
                    "keep_output": False, "lock_timeout": self.args.lock_timeout}
        host, failed = _attempt(text, lambda: self.host_class(text, **settings, **self.options))
        if failed is not None or host is None:
            outcome = failed or Outcome(text, ExitStatus.EX_SOFTWARE, error="no host was made")
        else:
            self.stopper.add(host)
            try:
                outcome = _run_on(host, text, self.wrapper)
            finally:
                self.stopper.discard(host)
            outcome.transport = getattr(getattr(host, "target", None), "transport", None)
        outcome.duration = time.monotonic() - started
        return outcome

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
        pending = {pool.submit(self.turn, index): index for index in work}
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


def _summary(outcomes: Sequence[Optional[Outcome]], abandoned: Sequence[int], targets: Sequence[str]) -> str:
    """The line that sums up a run on several targets: how many succeeded, and how each of the others ended."""
    succeeded = sum(1 for o in outcomes if o is not None and o.status == 0)
    failed = ["%s: %d %s" % (o.name, o.status, summary_words(o.status, o.error is not None))
              for o in outcomes if o is not None and o.status != 0 and not o.stopped]
    stopped = [o.name for o in outcomes if o is not None and o.stopped]
    not_started = sum(1 for i, o in enumerate(outcomes) if o is None and i not in abandoned)
    parts = ["pelm: %d of %d targets succeeded" % (succeeded, len(targets))]
    if failed:
        parts.append("failed: " + ", ".join(failed))
    if stopped:
        parts.append("stopped: " + ", ".join(stopped))
    if abandoned:
        parts.append("did not stop in time: " + ", ".join(targets[i] for i in abandoned))
    if not_started:
        parts.append("not started: %d" % not_started)
    return "; ".join(parts) + "\n"


def _final_status(outcomes: Sequence[Optional[Outcome]], abandoned: Sequence[int], targets: Sequence[str],
                  stopper: _Stopper, terminal: _Terminal) -> int:
    if terminal.failure is not None:
        status = terminal.failure.status
        if status != ExitStatus.BROKEN_PIPE:
            terminal.error("cannot write to standard output: %s" % terminal.failure)
        return status
    if stopper.signum is not None:
        stopped = [o.name for o in outcomes if o is not None and o.stopped]
        message = _Stopper.describe(stopper.signum)
        if stopped:
            message += "; stopped the run on %s" % ", ".join(stopped)
        if abandoned:
            stopper.gave_up = True
            message += "; the run on %s did not stop in time" % ", ".join(targets[i] for i in abandoned)
        terminal.error(message)
        status = for_signal(stopper.signum)
    else:
        status = max(_exit_status(o.status) for o in outcomes if o is not None)
    if len(targets) > 1:
        terminal.write("stderr", _summary(outcomes, abandoned, targets))
    return status


def _exit_status(status: int) -> int:
    """``status`` as a process exit status: 0 to 255, and never 0 for a failure."""
    return status if 0 <= status <= 255 else (status % 256 or 1)
