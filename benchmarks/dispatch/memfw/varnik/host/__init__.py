"""Framework hosts."""
