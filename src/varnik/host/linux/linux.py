"""The base host of the framework: a Linux machine driven through a target.

A :class:`Linux` host is what tests talk to.  It performs the host
operations (files, commands, wrapper calls) on its
:class:`~varnik.targets.base.Target`, which is this machine below a root
directory (the local target) or a board reached over SSH.  Hosts for
special machines, such as the Pelm host of a Raspberry Pi, derive from it
and keep its constructor and operations.

A host holds its target's lock (:meth:`varnik.targets.base.Target.lock`)
from the first file operation of a write-and-run sequence until the run
that ends it, so that two hosts on one target, in this process or another,
never mix their scripts.  It carries the settings of its runs
(:class:`RunSettings`): environment, working directory, script arguments,
files to upload, and a callback for each line of output as it arrives.
"""

import collections.abc
import inspect
import os
import posixpath
from dataclasses import dataclass, field
from types import TracebackType
from typing import Any, ContextManager, Dict, Iterable, List, Mapping, Optional, Sequence, Set, Tuple, Type, Union

from varnik.config.enum import CommandType, HostType, OSVersion
from varnik.exception.command_exception import CommandFailedException
from varnik.exception.wrapper_exception import WrapperException
from varnik.exit_status import ExitStatus
from varnik.targets import Target, local_files, open_target
from varnik.targets.base import DEFAULT_LOCK_TIMEOUT, PYTHON, LineCallback, RunResult, check_env_name
from varnik.targets.buffers import OutputLines
from varnik.targets.errors import TargetError
from varnik.targets.options import TargetOptions, hide_password

#: The run request of :meth:`Linux.run`.
RunParams = Mapping[str, Any]
#: The run result of :meth:`Linux.run`: "rc" (int), "stdout", "stderr" and what the target adds.
RunInfo = Dict[str, Any]

@dataclass(frozen=True)
class RunSettings:
    """How a host runs commands on its target.

    ``env`` (variables added to the environment), ``cwd`` (the working
    directory, a target path; None: the target's own), ``on_line`` (called
    with the stream and each line of output as it arrives) and
    ``keep_output`` (false: the results' "stdout" and "stderr" are empty,
    for output that only ``on_line`` should see) apply to every run of the
    host.  ``script_args`` (appended to the command) and ``uploads`` (files
    copied to the target first) apply to the runs of a script that the
    host wrote: a command ``["python", PATH]`` whose PATH the host created
    or wrote to.  An upload is a pair (local path, target path); the target
    path None means the working directory under the file's own name, and
    a relative one is taken from the working directory.  ``lock_timeout``
    is the seconds to wait for the target's lock (0: do not wait; None:
    without limit).
    """

    env: Mapping[str, str] = field(default_factory=dict)
    cwd: Optional[str] = None
    script_args: Tuple[str, ...] = ()
    uploads: Tuple[Tuple[str, Optional[str]], ...] = ()
    on_line: Optional[LineCallback] = None
    keep_output: bool = True
    lock_timeout: Optional[float] = DEFAULT_LOCK_TIMEOUT

    def __post_init__(self) -> None:
        for name, value in self.env.items():
            if not isinstance(name, str) or not isinstance(value, str):
                raise TypeError("environment variables are str names and values, not %r=%r" % (name, value))
            check_env_name(name)
            if "\0" in value:
                raise ValueError("the value of the environment variable %s contains a NUL character" % name)
        if self.cwd is not None and (not isinstance(self.cwd, str) or not self.cwd or "\0" in self.cwd):
            raise ValueError("a working directory is a non-empty target path, not %r" % (self.cwd,))
        for arg in self.script_args:
            if not isinstance(arg, str):
                raise TypeError("script arguments are str, not %s" % type(arg).__name__)
        for upload in self.uploads:
            if (not isinstance(upload, tuple) or len(upload) != 2 or not isinstance(upload[0], str)
                    or not (upload[1] is None or isinstance(upload[1], str))):
                raise TypeError("an upload is a pair (local path, target path or None), not %r" % (upload,))
        if self.on_line is not None and not callable(self.on_line):
            raise TypeError("on_line must be callable, not %r" % (self.on_line,))
        if self.lock_timeout is not None and not self.lock_timeout >= 0:
            raise ValueError("a lock timeout is a number of seconds, 0 or more, not %r" % (self.lock_timeout,))

    def upload_path(self, local_path: str, path: Optional[str]) -> str:
        """The target path that the upload of ``local_path`` to ``path`` writes."""
        if path is None:
            path = os.path.basename(local_path.rstrip("/" + os.sep))
        if path.startswith("/") or self.cwd is None:
            return path
        return posixpath.join(self.cwd, path)


def _takes_live_output(target: Target) -> bool:
    """Whether ``target.run`` takes the keyword settings of live output (targets written before them do not)."""
    try:
        parameters = inspect.signature(target.run).parameters
    except (TypeError, ValueError):
        return True
    return "on_line" in parameters or any(p.kind is inspect.Parameter.VAR_KEYWORD for p in parameters.values())


class _FileOperation:
    """A file operation of a host's write-and-run sequence, as a ``with`` block.

    Entering it holds the target's lock for the sequence (unless the
    sequence holds it already); an exception out of the block lets the
    lock go, so that a sequence that failed half-way leaves the target to
    others, and goes on to the caller as it is.  Made for each operation:
    kept on the host, it would tie the host into a reference cycle.
    """

    __slots__ = ("_host",)

    def __init__(self, host: "Linux") -> None:
        self._host = host

    def __enter__(self) -> None:
        host = self._host
        if host._sequence is None:  # a script's next line finds it begun: one look, no call
            host._begin()

    def __exit__(self, kind: Optional[Type[BaseException]], error: Optional[BaseException],
                 traceback: Optional[TracebackType]) -> None:
        if kind is not None:
            self._host._end()


class Linux:
    """A host on a Linux machine.

    ``target`` is a :class:`~varnik.targets.base.Target`, a text naming one
    (``"local"``, ``"local:/some/root"``, ``"ssh://pi@board"``, an SSH
    config alias; see :func:`varnik.targets.open_target`), or None for the
    local target.  ``options`` are the target's settings (those of
    :func:`~varnik.targets.open_target`), given as keywords or as one
    ``target_options`` (a :class:`~varnik.targets.options.TargetOptions`),
    and apply only when the target is named by a text or None.  The keyword
    settings ``env``, ``cwd``, ``script_args``, ``uploads``, ``on_line``,
    ``keep_output`` and ``lock_timeout`` are those of :class:`RunSettings`,
    kept as :attr:`settings`; ``settings`` gives them as one
    :class:`RunSettings` instead.

    A host holds its target until :meth:`close`; it is a context manager
    that closes it on leaving.
    """

    host_type = HostType.LINUX
    os_version = OSVersion.Linux
    expect_cmds = (CommandType.SSH,)

    def __init__(self, target: Union[Target, str, None] = None, *,
                 env: Optional[Mapping[str, str]] = None, cwd: Optional[str] = None,
                 script_args: Sequence[str] = (), uploads: Iterable[Tuple[str, Optional[str]]] = (),
                 on_line: Optional[LineCallback] = None, keep_output: bool = True,
                 lock_timeout: Optional[float] = DEFAULT_LOCK_TIMEOUT, settings: Optional[RunSettings] = None,
                 target_options: Optional[TargetOptions] = None, **options: object) -> None:
        hide_password(options)  # at once: this frame shows no password to a traceback with locals
        if settings is None:
            if isinstance(script_args, (str, bytes)):
                raise TypeError("script_args is a sequence of arguments, not one %s" % type(script_args).__name__)
            settings = RunSettings(env=dict(env or {}), cwd=cwd, script_args=tuple(script_args),
                                   uploads=tuple(tuple(u) for u in uploads),  # type: ignore[misc]
                                   on_line=on_line, keep_output=keep_output, lock_timeout=lock_timeout)
        elif (env is not None or cwd is not None or bool(tuple(script_args)) or bool(tuple(uploads))
              or on_line is not None or keep_output is not True or lock_timeout != DEFAULT_LOCK_TIMEOUT):
            raise TypeError("the run settings are given as one RunSettings or as keywords, not both")
        self.settings = settings
        if isinstance(target, Target):
            if options or target_options is not None:
                raise TypeError("target options (%s) apply only to a target named by a text"
                                % ", ".join(sorted(options) or ["target_options"]))
            self.target = target
        else:
            if options and target_options is not None:
                raise TypeError("target options are given as one TargetOptions or as keywords, not both")
            if target_options is None:
                target_options = TargetOptions.from_keywords(options)
            self.target = open_target(target, target_options)
        #: The hold of the target's lock during a write-and-run sequence.
        self._sequence: Optional[ContextManager[None]] = None
        #: Target paths that this host created or wrote to: its scripts.
        self._written: Set[str] = set()

    @property
    def name(self) -> str:
        """The name of the host's target."""
        return self.target.name

    def __repr__(self) -> str:
        target = getattr(self, "target", None)  # none yet while __init__ opens it (a traceback with locals)
        return "<%s host on %s>" % (type(self).__name__, target.name if target is not None else "no target yet")

    # -- wrapper calls -------------------------------------------------------

    def activate_can(self, can: Any, wrapper: Any, raw_params: Any) -> Any:
        """Carry out a wrapper call that the wrapper said it can perform.

        ``can`` is the wrapper's answer to ``can(method)``: normally the
        bound method that performs the call.  It is called with
        ``raw_params`` as keyword arguments when they are a mapping, with no
        arguments when they are None, with the items of a list or tuple as
        positional arguments, and otherwise with ``raw_params`` as its one
        argument; its result is returned.  An answer that is true but not
        callable cannot perform anything and is refused with
        WrapperException.
        """
        if not callable(can):
            raise WrapperException("Wrapper '%s' answered %r, not a method, to can()" % (format(wrapper, ""), can))
        if isinstance(raw_params, collections.abc.Mapping):
            return can(**raw_params)
        if raw_params is None:
            return can()
        if isinstance(raw_params, (list, tuple)):
            return can(*raw_params)
        return can(raw_params)

    def run_wrapper_method(self, params: Mapping[str, Any]) -> Any:
        """Carry out the wrapper request ``params`` that no session handler serves.

        Reads "wrapper" (the wrapper object), "method" (the name of the
        wrapper's method) and "params" (its raw parameters, an empty dict
        when missing), asks the wrapper ``can(method)``, refuses with
        WrapperException "Invalid method name '<method>' specified for
        wrapper '<wrapper>'" when the answer is false, and otherwise returns
        what :meth:`activate_can` makes of the answer.
        """
        wrapper = params.get("wrapper")
        method = params.get("method")
        raw_params = params.get("params", {})
        if wrapper is None:
            raise WrapperException("No wrapper specified for method '%s'" % format(method, ""))
        can = wrapper.can(method)
        if not can:
            raise WrapperException("Invalid method name '%s' specified for wrapper '%s'"
                                   % (format(method, ""), format(wrapper, "")))
        return self.activate_can(can, wrapper, raw_params)

    # -- the target's lock ----------------------------------------------------

    def lock(self) -> ContextManager[None]:
        """Hold the target's lock for a ``with`` block, waiting up to the settings' ``lock_timeout``.

        The host's own holds nest inside it: a test that holds the lock
        keeps it across several script runs.
        """
        return self.target.lock(self.settings.lock_timeout)

    def _begin(self) -> None:
        """Hold the target's lock, unless this host's sequence holds it already."""
        if self._sequence is None:
            hold = self.target.lock(self.settings.lock_timeout)
            hold.__enter__()
            self._sequence = hold

    def _end(self) -> None:
        """Release the lock that the sequence holds, if it does."""
        hold, self._sequence = self._sequence, None
        if hold is not None:
            hold.__exit__(None, None, None)

    # -- files ---------------------------------------------------------------

    def delete_file(self, path: str) -> None:
        """Remove the file at ``path`` on the target; a missing file is not an error."""
        with _FileOperation(self):
            self.target.delete_file(path)

    def create_file(self, path: str) -> None:
        """Create an empty file at ``path`` on the target, truncating one that exists."""
        with _FileOperation(self):
            self.target.create_file(path)
        self._written.add(path)

    def write_to_file(self, path: str, line: str) -> None:
        """Append ``line`` to the file at ``path`` on the target; the line is ended for it.

        The target may keep the lines back and send them together; they are
        in the file before the next command runs.
        """
        with _FileOperation(self):
            self.target.write_to_file(path, line)
        self._written.add(path)

    def put_file(self, local_path: str, path: str) -> None:
        """Copy the file ``local_path`` of this machine to ``path`` on the target."""
        with _FileOperation(self):
            self.target.put_file(local_path, path)

    # -- commands ------------------------------------------------------------

    def run(self, run_params: RunParams) -> RunInfo:
        """Run a command on the target and return what it did.

        ``run_params`` is a mapping with

        "command"
            the program and its arguments, a list of str; no shell reads
            them, so nothing needs quoting;
        "checkrc"
            whether the command must succeed.  False (0, None, missing):
            the exit status is only reported, under "rc", and no status
            raises.  True (any true value): an exit status other than 0
            raises :class:`~varnik.exception.command_exception.CommandFailedException`,
            which names the command and the status and keeps the outputs;
        "timeout" (optional)
            seconds the command may take, else the target's default.

        The host's :attr:`settings` apply (for a script that the host
        wrote, its uploads go first and its arguments follow the command).
        The run holds the target's lock, and ends the write-and-run
        sequence that held it since its first file operation.

        Returns a new dict with "rc" (int), "stdout" and "stderr" (str,
        decoded as UTF-8 with replacement) and whatever else the target
        reports.  A target that cannot run the command at all raises a
        :class:`~varnik.targets.errors.TargetError`.
        """
        command = run_params.get("command")
        if isinstance(command, (str, bytes)) or not isinstance(command, (list, tuple)):
            raise TypeError("run_params['command'] must be a list of program and arguments, not %r" % (command,))
        argv = list(command)
        self._begin()
        try:
            if len(argv) == 2 and argv[0] == PYTHON and argv[1] in self._written:
                for local_path, _ in self.settings.uploads:  # all readable before the first is sent
                    local_files.check_upload(local_path)
                for local_path, path in self.settings.uploads:
                    self.target.put_file(local_path, self.settings.upload_path(local_path, path))
                argv += self.settings.script_args
            info: RunInfo = dict(self._run_on_target(argv, run_params.get("timeout")))
        finally:
            self._end()
        if run_params.get("checkrc") and info["rc"] != 0:
            raise CommandFailedException(argv, info["rc"], info.get("stdout", ""), info.get("stderr", ""))
        return info

    def _run_on_target(self, argv: List[str], timeout: Optional[float]) -> RunResult:
        """``target.run`` with the settings that are not the defaults."""
        settings = self.settings
        options: Dict[str, Any] = {}
        if settings.env:
            options["env"] = dict(settings.env)
        if settings.cwd is not None:
            options["cwd"] = settings.cwd
        if settings.on_line is not None:
            options["on_line"] = settings.on_line
        if not settings.keep_output:
            options["keep_output"] = False
        if not options or _takes_live_output(self.target):
            return self.target.run(argv, timeout, **options)
        # A target written before live output: its lines come when it has ended.
        if "env" in options or "cwd" in options:
            raise TargetError("%s cannot set the environment or the working directory of a run"
                              % self.target.name, ExitStatus.EX_USAGE)
        result = self.target.run(argv, timeout)
        if settings.on_line is not None:
            for stream in ("stdout", "stderr"):
                lines = OutputLines(stream, settings.on_line)
                lines.feed(str(result.get(stream, "")).encode("utf-8", "surrogateescape"))
                lines.finish()
        if not settings.keep_output:
            result = dict(result, stdout="", stderr="")
        return result

    def split(self, output: Any) -> Any:
        """The lines of a command's output, without their line ends.

        A str is cut at each line feed ("\\n", with a carriage return before
        it removed too); a final line end adds no empty line, so "" gives []
        and "a\\n\\nb\\n" gives ["a", "", "b"].  Other characters that
        :meth:`str.splitlines` would cut at (form feeds, lone carriage
        returns) stay inside their line.  Bytes are decoded as UTF-8 with
        replacement first; None gives []; anything else, such as a list of
        lines already split, is returned unchanged.
        """
        if isinstance(output, (bytes, bytearray)):
            output = bytes(output).decode("utf-8", "replace")
        elif output is None:
            return []
        elif not isinstance(output, str):
            return output
        lines = output.split("\n")
        if lines[-1] == "":
            lines.pop()
        return [line[:-1] if line.endswith("\r") else line for line in lines]

    # -- lifetime ------------------------------------------------------------

    def stop(self) -> None:
        """Stop the target's runs in progress, and any later ones (see :meth:`varnik.targets.base.Target.stop`)."""
        self.target.stop()

    def close(self) -> None:
        """Release the target's lock if a sequence holds it, then the target (write out buffers, close connections)."""
        try:
            self._end()
        finally:
            self.target.close()

    def __enter__(self) -> "Linux":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
