"""The command's start-up without the cyclic garbage collector.

Starting, the command imports the SSH library and its crypto libraries:
several hundred thousand objects, hardly any of them garbage, which the
collector, triggered by the allocations, goes through again and again
(about 16 collections and 10 ms on 3.13, 45 and 9 ms on 3.7, for 214 and
99 objects found).  ``python -m varnik`` and the ``pelm`` script
:func:`pause` it before they import the command, and the command
:func:`resume`\\ s it as the runs begin, so that a long run collects as
always.  Resuming, it first freezes what exists by then (``gc.freeze``):
the first collection would otherwise go through every object of the
start-up at once, which costs what the collections left out would have
cost; the few cycles of garbage among them are never freed.  A collector
that was off already stays off: nothing else turns it on again.
"""

import gc

_paused = False


def pause() -> None:
    """Turn the collector off until :func:`resume`, if it is on."""
    global _paused
    if gc.isenabled():
        gc.disable()
        _paused = True


def resume() -> None:
    """Turn the collector on again if :func:`pause` turned it off, leaving what start-up made out of its sight."""
    global _paused
    if _paused:
        _paused = False
        gc.freeze()
        gc.enable()
