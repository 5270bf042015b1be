"""A stand-in for the varnik framework, and what the Pelm module is tried with against it.

The tests, the benchmarks and the stress tools share it; it installs as a
package of its own (``pip install ./standin``) and holds:

* ``framework/varnik``: the stand-in framework, just what the module imports,
  with a Linux host whose target is a dictionary in memory and no import
  statements of its own;
* ``tree``: a throw-away copy of that framework with a built module in it;
* ``scenario``: import scenarios in fresh interpreters against such a tree,
  reported through ``probe``;
* ``recording``: recording wrappers, requests and hosts, and the module's
  traceback entries as the tests read them;
* ``baseline``: the Pelm host written plainly in Python, the yardstick that
  the hostile-input test and the benchmark compare the module with, and the
  listing of the module's lines, which ``listing`` reads;
* ``hostile``: the doubles that fail on purpose (``Boom``, ``BadBool``),
  shared by the module's tests, the hostile-input test and the stress tools.

And the helpers of the varnik layer's own tests, benchmarks and stress tools:

* ``openssh_server``: a throwaway OpenSSH server on 127.0.0.1, and
  ``ssh_helpers``: such servers as fixtures, a client's ~/.ssh, pelm with
  a HOME of its own;
* ``clitools``: the pelm command in a subprocess, and ``local_fixtures``:
  the local-root fixtures of tests/cli and tests/local;
* ``intervals``: scripts that note when they ran, and the check that two
  runs of one target never overlapped (the lock's tests).
"""
