"""The Pelm host class as a Python programmer would write it.

This is the yardstick for the extension module: the same behaviour, written
plainly with f-strings and ``super()``.  It imports the framework by the same
names as the module does, when it is first imported, so it runs against
whatever framework is first on ``sys.path`` then (the stand-in one, or the
real one).
"""

from typing import Any, Iterable, List

from varnik.config.enum import CommandType, HostType, OSVersion
from varnik.exception.wrapper_exception import WrapperException
from varnik.host.linux.linux import Linux


class Pelm(Linux):
    """A host that runs wrapper calls and Python scripts on a Raspberry Pi."""

    host_type = HostType.PELM
    os_version = OSVersion.Linux
    expect_cmds = (CommandType.DUALSSH,)

    def _raspi_cmd_method(self, wrapper_obj: Any, wrapper_func_result: Iterable[Any]) -> List[Any]:
        _command_path = "/opt/custom_raspi_cmd.py"
        self.delete_file(_command_path)
        self.create_file(_command_path)
        for line in wrapper_func_result:
            if not isinstance(line, str):
                raise WrapperException(f"Invalid raspi cmd '{line}' specified for wrapper '{wrapper_obj}'")
            self.write_to_file(_command_path, line)
        run_params = {"command": ["python", _command_path], "checkrc": 0}
        info = self.run(run_params)
        for std in ("stdout", "stderr"):
            if info.get(std):
                info[std] = self.split(info[std])
            else:
                info[std] = []
        return [info]

    def run_wrapper_method(self, params: Any) -> Any:
        """
        pelm执行Wrapper方法
        """
        wrapper_obj = params.get("wrapper")
        session_type = getattr(wrapper_obj, "session_type", None)
        if getattr(self, f"_{session_type}_method", None):
            method = params.get("method")
            raw_params = params.get("params", {})
            can = wrapper_obj.can(method)
            if not can:
                raise WrapperException(f"Invalid method name '{method}' specified for wrapper '{wrapper_obj}'")
            wrapper_func_result = self.activate_can(can, wrapper_obj, raw_params)
            method = getattr(self, f"_{session_type}_method")
            return method(wrapper_obj, wrapper_func_result)
        return super().run_wrapper_method(params)
