"""The exception the pelm module raises for a wrapper method it refuses."""


class WrapperException(Exception):
    pass
