"""Stand-in enumerations: one member object per name."""


class Member:
    """A stand-in enumeration member, one object per name."""
    def __init__(self, name):
        self.name = name
    def __repr__(self):
        return "<member %s>" % self.name

class HostType:
    """A stand-in enumeration."""
    LINUX = Member("LINUX")
    PELM = Member("PELM")

class CommandType:
    """A stand-in enumeration."""
    SSH = Member("SSH")
    DUALSSH = Member("DUALSSH")
    LOCAL = Member("LOCAL")

class OSVersion:
    """A stand-in enumeration."""
    Linux = Member("Linux")
