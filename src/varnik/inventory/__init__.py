"""Inventories: the hosts and groups of a lab in Ansible's INI or YAML inventory format, and --limit patterns.

An inventory names each host once, puts hosts in groups and groups in
groups (``children``), and may say how each host is reached::

    # INI                                   # YAML
    [boards]                                all:
    board[1:3] ansible_user=pi                children:
    bench ansible_host=10.0.0.17              boards:
                                                hosts:
    [boards:vars]                                 board[1:3]:
    ansible_port=2222                             bench: {ansible_host: 10.0.0.17}
                                                vars: {ansible_user: pi, ansible_port: 2222}

Of the variables, pelm reads ``ansible_host`` (the address, else the host's
name), ``ansible_port``, ``ansible_user`` and ``ansible_connection``
(``ssh``, ``paramiko`` or ``smart``: over SSH, the default; ``local``: the
local target), set on a host, on a group (``[G:vars]``, ``vars:``) or as
``host:port``.  A host's own value wins over its groups', a group's over
those of the groups it is in, as in Ansible.  Every other variable is left
aside, and :attr:`Inventory.ignored` names them for the one warning that
the caller shows; so is a vault-encrypted value (``!vault``), which pelm
cannot decrypt where it needs one.  The file alone is read: of
``group_vars/`` and ``host_vars/`` beside it, which Ansible reads too,
:attr:`Inventory.unread` names the files that set one of those variables,
for that warning.  Host names may hold ranges: ``web[01:12]`` (the width
of ``01`` is kept), ``rack[a:c]``, ``node[0:10:2]``.

Each host becomes an :class:`InventoryHost`: its inventory name, which is
what a user sees of it, and the target text that reaches it,
``ssh://[user@]address[:port]`` (an IPv6 address in brackets) or ``local``.
The values come from a file, so a value that would change what that text
means (``@``, ``/``, ``:`` outside an IPv6 address, a space, a shell or
pattern character, a leading ``-``) is refused, never passed on.

:meth:`Inventory.select` reads a pattern as ``--limit`` takes it: group
and host names, ``*`` and ``?`` globs, ``all``; terms joined by ``:`` or
``,`` (a union), ``&term`` (intersection) and ``!term`` (exclusion).
Unlike Ansible, a term that matches no group and no host is an error (a
mistyped exclusion would otherwise run on the hosts it meant to leave out),
and the hosts come in the inventory's order whatever the pattern's.
Regular expressions (``~``), subscripts (``[0:2]``) and ``@file`` are
refused as not supported.
"""

# The readers and the model live in modules of their own; their public names are reached from here.
from varnik.inventory.errors import InventoryError
from varnik.inventory.files import parse_inventory, read_inventory
from varnik.inventory.host_names import MAX_RANGE_HOSTS as MAX_RANGE_HOSTS
from varnik.inventory.host_names import MAX_RANGES as MAX_RANGES
from varnik.inventory.model import USED_VARIABLES as USED_VARIABLES
from varnik.inventory.model import Inventory, InventoryHost

__all__ = ["Inventory", "InventoryError", "InventoryHost", "parse_inventory", "read_inventory"]
