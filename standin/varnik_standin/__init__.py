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
  listing of the module's lines, which ``listing`` reads.
"""
