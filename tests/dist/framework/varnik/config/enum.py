"""The framework's enumerations that the pelm module reads at import."""

import enum


class HostType(enum.Enum):
    LINUX = "linux"
    PELM = "pelm"


class CommandType(enum.Enum):
    SSH = "ssh"
    DUALSSH = "dualssh"


class OSVersion(enum.Enum):
    Linux = "linux"
