"""The base host of the framework: a Linux machine driven through a target.

A :class:`Linux` host is what tests talk to.  It performs the host
operations (files, commands, wrapper calls) on its
:class:`~varnik.targets.base.Target`, which is this machine below a root
directory (the local target) or a board reached over SSH.  Hosts for
special machines, such as the Pelm host of a Raspberry Pi, derive from it
and keep its constructor and operations.
"""

import collections.abc
from typing import Any, Dict, Mapping, Union

from varnik.config.enum import CommandType, HostType, OSVersion
from varnik.exception.command_exception import CommandFailedException
from varnik.exception.wrapper_exception import WrapperException
from varnik.targets import Target, open_target

#: The run request of :meth:`Linux.run`.
RunParams = Mapping[str, Any]
#: The run result of :meth:`Linux.run`: "rc" (int), "stdout", "stderr" and what the target adds.
RunInfo = Dict[str, Any]


class Linux:
    """A host on a Linux machine.

    ``target`` is a :class:`~varnik.targets.base.Target`, a text naming one
    (``"local"``, ``"local:/some/root"``, ``"ssh://pi@board"``, an SSH
    config alias; see :func:`varnik.targets.open_target`), or None for the
    local target.  ``options`` are the target's settings and apply only when
    the target is named by a text or None.

    A host holds its target until :meth:`close`; it is a context manager
    that closes it on leaving.
    """

    host_type = HostType.LINUX
    os_version = OSVersion.Linux
    expect_cmds = (CommandType.SSH,)

    def __init__(self, target: Union[Target, str, None] = None, **options: Any) -> None:
        if isinstance(target, Target):
            if options:
                raise TypeError("target options (%s) apply only to a target named by a text"
                                % ", ".join(sorted(options)))
            self.target = target
        else:
            self.target = open_target(target, **options)

    @property
    def name(self) -> str:
        """The name of the host's target."""
        return self.target.name

    def __repr__(self) -> str:
        return "<%s host on %s>" % (type(self).__name__, self.target.name)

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

    # -- files ---------------------------------------------------------------

    def delete_file(self, path: str) -> None:
        """Remove the file at ``path`` on the target; a missing file is not an error."""
        self.target.delete_file(path)

    def create_file(self, path: str) -> None:
        """Create an empty file at ``path`` on the target, truncating one that exists."""
        self.target.create_file(path)

    def write_to_file(self, path: str, line: str) -> None:
        """Append ``line`` to the file at ``path`` on the target; the line is ended for it.

        The target may keep the lines back and send them together; they are
        in the file before the next command runs.
        """
        self.target.write_to_file(path, line)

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

        Returns a new dict with "rc" (int), "stdout" and "stderr" (str,
        decoded as UTF-8 with replacement) and whatever else the target
        reports.  A target that cannot run the command at all raises a
        :class:`~varnik.targets.errors.TargetError`.
        """
        command = run_params.get("command")
        if isinstance(command, (str, bytes)) or not isinstance(command, (list, tuple)):
            raise TypeError("run_params['command'] must be a list of program and arguments, not %r" % (command,))
        info: RunInfo = dict(self.target.run(list(command), run_params.get("timeout")))
        if run_params.get("checkrc") and info["rc"] != 0:
            raise CommandFailedException(command, info["rc"], info.get("stdout", ""), info.get("stderr", ""))
        return info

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

    def close(self) -> None:
        """Release the target (write out buffers, close connections)."""
        self.target.close()

    def __enter__(self) -> "Linux":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()
