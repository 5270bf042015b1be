"""The error of an inventory that cannot be read or used, or of a pattern that cannot be."""


class InventoryError(ValueError):
    """An inventory that cannot be read or used, or a pattern that cannot be.

    ``exit_status`` is that of ``pelm run``: 66 for a file that cannot be
    read, 65 for one that is not an inventory pelm reads (or holds a value
    it refuses), 64 for a pattern that is not supported or matches nothing.
    """

    def __init__(self, message: str, exit_status: int) -> None:
        super().__init__(message)
        self.exit_status = exit_status
