"""--limit patterns as a hurried hand types them: each refusal says what the user most likely meant."""

import pytest

from varnik.inventory import Inventory, InventoryError, parse_inventory

LAB = """\
[boards]
Board1 ansible_host=10.0.0.1
board2.lab ansible_port=2222
[Relays]
relay1
"""


@pytest.fixture(scope="module")
def lab() -> Inventory:
    return parse_inventory(LAB, "lab.ini", "ini")


@pytest.mark.parametrize("pattern, message", [
    # A port after the name: ':' joins terms, so the port is a term of its own.
    ("board2.lab:2222", "pattern 'board2.lab:2222': '2222' matches no group and no host of inventory lab.ini "
                        "(a pattern takes no port: name the host alone)"),
    ("boards:!22", "pattern 'boards:!22': '22' matches no group and no host of inventory lab.ini "
                   "(a pattern takes no port: name the host alone)"),
    # Spaces instead of ':' or ','.
    ("boards relay1", "pattern 'boards relay1': 'boards relay1' matches no group and no host of inventory "
                      "lab.ini (terms are joined by ':' or ',', not by spaces)"),
    # Case: patterns are case-sensitive, as the inventory's names are.
    ("board1", "pattern 'board1': 'board1' matches no group and no host of inventory lab.ini "
               "(names are case-sensitive: the inventory has Board1)"),
    ("relays:!BOARD1", "pattern 'relays:!BOARD1': 'relays' matches no group and no host of inventory lab.ini "
                       "(names are case-sensitive: the inventory has Relays)"),
    ("BOARDS*", "pattern 'BOARDS*': 'BOARDS*' matches no group and no host of inventory lab.ini "
                "(names are case-sensitive: the inventory has boards)"),
    # Both separators: with a ',' the ':' is read as part of a name, as Ansible reads it.
    ("boards:!Board1,Relays", "pattern 'boards:!Board1,Relays': 'boards:!Board1' matches no group and no host of "
                              "inventory lab.ini (with ',' in a pattern, ':' is part of a name: join its terms with "
                              "one of them)"),
    # Nothing like it: no hint that would mislead.
    ("switches", "pattern 'switches': 'switches' matches no group and no host of inventory lab.ini"),
])
def test_a_term_that_matches_nothing_says_what_was_meant(lab: Inventory, pattern: str, message: str) -> None:
    with pytest.raises(InventoryError) as caught:
        lab.select(pattern)
    assert (str(caught.value), caught.value.exit_status) == (message, 64)


@pytest.mark.parametrize("pattern, expected", [
    ("boards,relay1", ["Board1", "board2.lab", "relay1"]),
    ("boards, relay1", ["Board1", "board2.lab", "relay1"]),
    (" Relays ", ["relay1"]),
    ("all:&boards:!Board1", ["board2.lab"]),
    ("board2.lab", ["board2.lab"]),
])
def test_patterns_that_mean_what_they_say(lab: Inventory, pattern: str, expected: list) -> None:
    assert [host.name for host in lab.select(pattern)] == expected
