"""Enumerations that describe a host to the framework.

Every host class carries three class attributes made of these members:
``host_type`` (what kind of host it is), ``os_version`` (the system on the
target it drives) and ``expect_cmds`` (a tuple of the ways it sends commands
to that target).
"""

import enum


class HostType(enum.Enum):
    """The kind of a host class."""

    #: A plain Linux machine, the framework's base host.
    LINUX = "linux"
    #: The Pelm host, which runs command scripts on a Raspberry Pi.
    PELM = "pelm"


class CommandType(enum.Enum):
    """How a host sends its commands and files to the target."""

    #: One SSH connection for commands.
    SSH = "ssh"
    #: Two SSH channels: an exec channel for commands, an SFTP channel for files.
    DUALSSH = "dualssh"
    #: Commands run on the machine the framework runs on.
    LOCAL = "local"


class OSVersion(enum.Enum):
    """The operating system of a target.

    The member names follow the systems' own spelling, so ``Linux`` is not
    upper case.
    """

    Linux = "linux"
    Raspbian = "raspbian"
    Windows = "windows"
