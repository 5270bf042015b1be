"""Exceptions that the framework raises to the tests that drive it."""
