"""The listing of the module's lines: baseline.py, where a "site:" comment names the failure sites of its line.

The module's traceback entries and code objects carry line numbers of that
file; the tests read them here, by the names that the sites have in the
module's table (extension/traceback.hpp), instead of writing them out.
"""

import os
import tokenize
from typing import Dict

#: The listing: the Pelm host in plain Python, line for line the module's.
PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "baseline.py")

#: What opens the list of a line's sites in a comment.
MARK = "site:"


def read_sites(path: str = PATH) -> Dict[str, int]:
    """The line of each failure site named in the comments of the Python file ``path``."""
    found = {}  # type: Dict[str, int]
    with open(path, "rb") as f:
        for token in tokenize.tokenize(f.readline):
            if token.type != tokenize.COMMENT or MARK not in token.string:
                continue
            line = token.start[0]
            for name in token.string.split(MARK, 1)[1].split():
                if name in found:
                    raise ValueError("%s: site %s is named on lines %d and %d" % (path, name, found[name], line))
                found[name] = line
    return found


#: The line of each failure site, by its name in extension/traceback.hpp.
LINE = read_sites()
