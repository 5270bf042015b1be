"""A stand-in for the varnik framework, for the tests, benchmarks and stress runs of the Pelm module.

Every host operation does the least work that still behaves like the real
one, so that what is measured or hunted is the cost and the behaviour of the
host class itself.  The files have no import statements, so that a replaced
``__import__`` cannot interfere with an import of the module.  The built
module is copied into ``host/service`` of a temporary copy of this tree
(``varnik_standin.tree``).
"""
