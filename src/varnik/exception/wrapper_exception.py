"""The exception with which a host refuses a wrapper call."""


class WrapperException(Exception):
    """A wrapper call was refused: an unknown method, an invalid script line.

    It is built from one message, which is also its ``str()``.
    """

    def __init__(self, message: str) -> None:
        super().__init__(message)
        #: The message the exception was made with.
        self.message = message
