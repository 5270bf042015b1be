"""The stand-in of the exception with which a host refuses a wrapper call."""


class WrapperException(Exception):
    """A wrapper call was refused."""
