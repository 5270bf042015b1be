# The module as a whole is line 1 of its listing, this file.  site: module_top
"""The Pelm host class as a Python programmer would write it, and the listing of the module's lines.

The yardstick of the extension module: the same behaviour, written plainly.  The module's traceback entries and code
objects carry the numbers of this file's lines, where a "site:" comment names the failure sites of the line (as in
extension/traceback.hpp, which tests/module/test_listing.py holds to this file).  The framework is imported by the
module's names when this is first imported: whatever framework is first on sys.path then."""
from typing import Any, Iterable, List

from varnik.config.enum import CommandType, HostType, OSVersion  # site: import_enum
from varnik.exception.wrapper_exception import WrapperException  # site: import_wrapper_exception
from varnik.host.linux.linux import Linux  # site: import_linux


class Pelm(Linux):  # site: class_statement
    host_type = HostType.PELM  # site: class_host_type
    os_version = OSVersion.Linux  # site: class_os_version
    expect_cmds = (CommandType.DUALSSH,)  # site: class_expect_cmds

    def _raspi_cmd_method(self, wrapper_obj: Any, wrapper_func_result: Iterable[Any]) -> List[Any]:  # site: class_def_raspi_cmd raspi_cmd_def
        # The handler of session type "raspi_cmd": the wrapper's result, lines of Python source, is written to the
        # target and run there with "python", all through the host's operations.  A line that is not a str is refused.
        _command_path = "/opt/custom_raspi_cmd.py"
        self.delete_file(_command_path)  # site: raspi_cmd_delete_file
        self.create_file(_command_path)  # site: raspi_cmd_create_file
        for line in wrapper_func_result:  # site: raspi_cmd_for_line
            if not isinstance(line, str):
                raise WrapperException(f"Invalid raspi cmd '{line}' specified for wrapper '{wrapper_obj}'")  # site: raspi_cmd_refusal
            self.write_to_file(_command_path, line)  # site: raspi_cmd_write_line

        run_params = {"command": ["python", _command_path], "checkrc": 0}  # site: raspi_cmd_run_params
        info = self.run(run_params)  # site: raspi_cmd_run
        for std in ("stdout", "stderr"):
            if info.get(std):  # site: raspi_cmd_output_get
                info[std] = self.split(info[std])  # site: raspi_cmd_split
            else:
                info[std] = []  # site: raspi_cmd_no_output
        return [info]  # site: raspi_cmd_result

    def run_wrapper_method(self, params: Any) -> Any:  # site: class_def_run_wrapper run_wrapper_def
        """
        pelm执行Wrapper方法
        """
        wrapper_obj = params.get("wrapper")  # site: run_wrapper_get_wrapper
        session_type = getattr(wrapper_obj, "session_type", None)  # site: run_wrapper_session_type
        if getattr(self, f"_{session_type}_method", None):  # site: run_wrapper_has_handler
            method = params.get("method")  # site: run_wrapper_get_method
            raw_params = params.get("params", {})  # site: run_wrapper_get_params
            can = wrapper_obj.can(method)  # site: run_wrapper_can
            if not can:  # site: run_wrapper_can_truth
                raise WrapperException(f"Invalid method name '{method}' specified for wrapper '{wrapper_obj}'")  # site: run_wrapper_refusal
            wrapper_func_result = self.activate_can(can, wrapper_obj, raw_params)  # site: run_wrapper_activate_can
            method = getattr(self, f"_{session_type}_method")  # site: run_wrapper_handler
            return method(wrapper_obj, wrapper_func_result)  # site: run_wrapper_handler_call

        return super().run_wrapper_method(params)  # site: run_wrapper_delegation


__test__ = {}
