"""Test hosts: the objects that tests talk to, each driving one target machine."""
