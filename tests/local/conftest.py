"""Tests of the local target, and of a host on it."""
