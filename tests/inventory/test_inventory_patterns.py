"""--limit patterns over an inventory: names, globs, unions, intersections, exclusions, and what is refused."""

from typing import List

import pytest

from varnik.inventory import Inventory, InventoryError, parse_inventory

LAB = """\
loose.example.com

[web]
web01
web02
web03.example.com

[db]
db01
web02

[edge]
edge
gw

[infra:children]
db
edge

[spare]

[v6]
fe80::7
"""


@pytest.fixture(scope="module")
def lab() -> Inventory:
    return parse_inventory(LAB, "lab.ini", "ini")


def names(inventory: Inventory, pattern: str) -> List[str]:
    return [host.name for host in inventory.select(pattern)]


# The hosts come in the inventory's order, whatever the order of the pattern's terms.
@pytest.mark.parametrize("pattern, expected", [
    ("all", ["loose.example.com", "web01", "web02", "web03.example.com", "db01", "edge", "gw", "fe80::7"]),
    ("*", ["loose.example.com", "web01", "web02", "web03.example.com", "db01", "edge", "gw", "fe80::7"]),
    ("web", ["web01", "web02", "web03.example.com"]),
    ("db:web", ["web01", "web02", "web03.example.com", "db01"]),
    ("db,web", ["web01", "web02", "web03.example.com", "db01"]),
    (" db , edge ", ["web02", "db01", "edge", "gw"]),
    ("infra", ["web02", "db01", "edge", "gw"]),           # children's hosts
    ("ungrouped", ["loose.example.com"]),
    ("web:!db", ["web01", "web03.example.com"]),
    ("!web", ["loose.example.com", "db01", "edge", "gw", "fe80::7"]),  # an exclusion alone: from all
    ("!infra:web", ["web01", "web03.example.com"]),      # exclusions last, wherever they stand
    ("web:&db", ["web02"]),
    ("&infra", ["web02", "db01", "edge", "gw"]),
    ("web:edge:&infra:!gw", ["web02", "edge"]),
    ("web0*", ["web01", "web02", "web03.example.com"]),  # host globs
    ("*.example.com", ["loose.example.com", "web03.example.com"]),
    ("w?b01", ["web01"]),
    ("ed*", ["edge", "gw"]),                             # a glob matches groups too: edge's hosts
    ("edge", ["edge", "gw"]),                            # a plain name that is a group: the group, not the host
    ("gw", ["gw"]),
    ("web03.example.com", ["web03.example.com"]),
    ("fe80::7", ["fe80::7"]),                            # one IPv6 address is one term
    ("v6,db01", ["db01", "fe80::7"]),
    ("spare:web01", ["web01"]),                          # an empty group matches, with no host
])
def test_patterns(lab: Inventory, pattern: str, expected: List[str]) -> None:
    assert names(lab, pattern) == expected


def test_no_pattern_is_every_host(lab: Inventory) -> None:
    assert lab.select(None) == lab.select("all") == lab.hosts


@pytest.mark.parametrize("pattern, message", [
    ("~web.*", r"regular expressions \(~\) are not supported"),
    ("web[0]", r"subscripts and character classes"),
    ("web[0:2]", r"subscripts and character classes"),
    ("web:!db[1]", r"subscripts and character classes"),
    ("@retry.txt", r"a file of hosts \(@FILE\) is not supported"),
    ("!!web", r"one ! or & per term"),
    ("nosuch", r"'nosuch' matches no group and no host of inventory lab.ini"),
    ("web:!wbe", r"'wbe' matches no group and no host"),  # a mistyped exclusion never runs what it meant to leave out
    ("web:&nosuch", r"'nosuch' matches no group"),
    ("web*:!dbx*", r"'dbx\*' matches no group and no host"),
    ("web:&edge", r"pattern 'web:&edge' leaves no host of inventory lab.ini"),
    ("spare", r"leaves no host"),
    ("", r"an empty pattern"),
    (" : ", r"pattern ' : ' names nothing"),
    ("web:!", r"'!' names nothing"),
])
def test_refused_patterns(lab: Inventory, pattern: str, message: str) -> None:
    with pytest.raises(InventoryError, match=message) as caught:
        lab.select(pattern)
    assert caught.value.exit_status == 64


def test_patterns_are_case_sensitive(lab: Inventory) -> None:
    with pytest.raises(InventoryError, match="'WEB' matches no group"):
        lab.select("WEB")


def test_a_name_with_a_dot_matches_a_group_and_a_host() -> None:
    """As in Ansible: a name with a '.' is looked for among the hosts too, even when a group has it."""
    inventory = parse_inventory("[rack.1]\na\n[rack]\nrack.1\nrack\n", "lab.ini", "ini")
    assert names(inventory, "rack.1") == ["a", "rack.1"]
    assert names(inventory, "rack") == ["rack.1", "rack"]
