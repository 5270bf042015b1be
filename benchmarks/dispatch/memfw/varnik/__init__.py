"""An in-memory stand-in for the varnik framework, for benchmarks and stress runs.

Every host operation does the least work that still behaves like the real
one, so that what is measured or hunted is the cost and the behaviour of the
host class itself.  The built extension is copied into ``host/service`` of a
temporary copy of this tree; nothing here is installed.
"""
