"""A first script for pelm: run it with `pelm run examples/hello.py`.

It says hello on standard output, shows which Python runs it and where,
and writes one line to standard error.
"""

import os
import platform
import sys

print("Hello from %s!" % platform.node())
print("Python %s (%s)" % (platform.python_version(), sys.executable))
print("Working directory: %s" % os.getcwd())
print("This line goes to standard error.", file=sys.stderr)
