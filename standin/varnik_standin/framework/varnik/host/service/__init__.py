"""Hosts built as extension modules."""
