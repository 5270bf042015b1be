"""Service hosts built as extension modules.

This package holds the compiled ``pelm`` module, imported as
``varnik.host.service.pelm``; it has no Python code of its own.
"""
