"""A stand-in varnik framework (not the project's own varnik package)."""

STANDIN = True
