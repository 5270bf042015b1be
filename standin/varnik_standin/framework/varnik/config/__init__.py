"""Framework configuration: the enumerations that describe hosts."""
