"""The types of the compiled module ``varnik.host.service.pelm``, for type checkers."""

from typing import Any, Iterable, Mapping

from varnik.config.enum import CommandType, HostType, OSVersion
from varnik.host.linux.linux import Linux

class Pelm(Linux):
    """The Pelm host: runs the scripts of "raspi_cmd" wrappers on its target."""

    host_type: HostType
    os_version: OSVersion
    expect_cmds: tuple[CommandType]

    def _raspi_cmd_method(self, wrapper_obj: Any, wrapper_func_result: Iterable[str]) -> list[dict[str, Any]]: ...
    def run_wrapper_method(self, params: Mapping[str, Any]) -> Any: ...
