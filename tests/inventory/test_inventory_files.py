"""Reading inventories in Ansible's INI and YAML formats: hosts, groups, the variables pelm uses, refusals."""

import textwrap
from pathlib import Path
from typing import List, Tuple

import pytest

from varnik.inventory import InventoryError, parse_inventory, read_inventory
from varnik.targets.ssh_config import parse_target

# One lab, written in both formats: each pair must come to the same hosts, groups and target texts.
LAB_INI = """\
# boards on the bench
spare ansible_host=10.0.0.99

[boards]
board[01:03] ansible_user=pi
camera ansible_host=10.0.0.17 ansible_port=2201   # the one with the camera

[boards:vars]
ansible_port=2222
ansible_user = lab

[relays]
relay[a:b]:2300
v6 ansible_host=fe80::1%eth0

[bench:children]
boards
relays

[bench:vars]
ansible_user=bench
ansible_port=22

[here]
controller ansible_connection=local
"""

LAB_YAML = """\
all:
  hosts:
    spare: {ansible_host: 10.0.0.99}
  children:
    bench:
      vars: {ansible_user: bench, ansible_port: 22}
      children:
        boards:
          hosts:
            board[01:03]: {ansible_user: pi}
            camera: {ansible_host: 10.0.0.17, ansible_port: 2201}
          vars:
            ansible_port: "2222"
            ansible_user: lab
        relays:
          hosts:
            relay[a:b]:2300:
            v6:
              ansible_host: "fe80::1%eth0"
    here:
      hosts:
        controller: {ansible_connection: local}
"""

LAB_HOSTS = [
    ("spare", "ssh://10.0.0.99"),
    ("board01", "ssh://pi@board01:2222"),
    ("board02", "ssh://pi@board02:2222"),
    ("board03", "ssh://pi@board03:2222"),
    ("camera", "ssh://lab@10.0.0.17:2201"),
    ("relaya", "ssh://bench@relaya:2300"),
    ("relayb", "ssh://bench@relayb:2300"),
    ("v6", "ssh://bench@[fe80::1%eth0]:22"),
    ("controller", "local"),
]

LAB_GROUPS = {
    "all": {name for name, _ in LAB_HOSTS},
    "ungrouped": {"spare"},
    "boards": {"board01", "board02", "board03", "camera"},
    "relays": {"relaya", "relayb", "v6"},
    "bench": {"board01", "board02", "board03", "camera", "relaya", "relayb", "v6"},
    "here": {"controller"},
}


def hosts_of(text: str, kind: str) -> List[Tuple[str, str]]:
    return [(h.name, h.target) for h in parse_inventory(text, "lab", kind).hosts]


@pytest.mark.parametrize("text, kind", [(LAB_INI, "ini"), (LAB_YAML, "yaml"), (LAB_INI, None), (LAB_YAML, None)],
                         ids=["ini", "yaml", "ini-told-by-content", "yaml-told-by-content"])
def test_one_lab_in_either_format(text: str, kind: str) -> None:
    inventory = parse_inventory(text, "lab", kind)
    assert [(h.name, h.target) for h in inventory.hosts] == LAB_HOSTS
    assert {name: set(hosts) for name, hosts in inventory.groups.items()} == LAB_GROUPS
    assert inventory.warning() is None


def test_every_ssh_text_means_what_its_variables_say() -> None:
    """The texts read back, by the SSH target's own reader, as the user, address and port of the file."""
    read = {h.name: parse_target(h.target) for h in parse_inventory(LAB_INI, "lab", "ini").hosts
            if h.target != "local"}
    assert read["camera"] == ("lab", "10.0.0.17", 2201)
    assert read["v6"] == ("bench", "fe80::1%eth0", 22)
    assert read["spare"] == (None, "10.0.0.99", None)


@pytest.mark.parametrize("text, kind, expected", [
    # A host's own value wins over every group's; a child group's over its parent's, whatever the order.
    ("[child]\nh ansible_user=own\n[child:vars]\nansible_user=child\n[parent:children]\nchild\n"
     "[parent:vars]\nansible_user=parent\n[all:vars]\nansible_user=everyone\nansible_port=2000\n",
     "ini", [("h", "ssh://own@h:2000")]),
    ("all:\n  vars: {ansible_port: 2000}\n  children:\n    parent:\n      vars: {ansible_user: parent}\n"
     "      children:\n        child:\n          vars: {ansible_user: child}\n          hosts: {h: }\n",
     "yaml", [("h", "ssh://child@h:2000")]),
    # Groups of one depth: the later name wins, as Ansible sorts them.
    ("[a]\nh\n[b]\nh\n[a:vars]\nansible_user=from_a\n[b:vars]\nansible_user=from_b\n",
     "ini", [("h", "ssh://from_b@h")]),
    # ansible_port wins over the name's :port; a host named twice keeps one place and both settings.
    ("[g]\nh:2200 ansible_port=2300\nk\n[other]\nk ansible_user=pi\nk:2400\n",
     "ini", [("h", "ssh://h:2300"), ("k", "ssh://pi@k:2400")]),
    # Ranges: widths kept, steps, letters, two ranges in one name.
    ("n[08:10]\nm[0:6:3]\nr[x:z]\ns[1:2][a:b]\n", "ini",
     [("n08", "ssh://n08"), ("n09", "ssh://n09"), ("n10", "ssh://n10"), ("m0", "ssh://m0"), ("m3", "ssh://m3"),
      ("m6", "ssh://m6"), ("rx", "ssh://rx"), ("ry", "ssh://ry"), ("rz", "ssh://rz"), ("s1a", "ssh://s1a"),
      ("s1b", "ssh://s1b"), ("s2a", "ssh://s2a"), ("s2b", "ssh://s2b")]),
    # Quoted values and comments in INI; IPv6 names, with a port in brackets.
    ('h ansible_user="pi" # a comment\n[::1]:2201\n::2\n', "ini",
     [("h", "ssh://pi@h"), ("::1", "ssh://[::1]:2201"), ("::2", "ssh://[::2]")]),
    # YAML: a host list as one string, an empty group, a file with no host.
    ("all:\n  hosts: solo\nempty:\n", "yaml", [("solo", "ssh://solo")]),
    ("", "yaml", []),
    ("# nothing yet\n", "ini", []),
])
def test_settings_and_names(text: str, kind: str, expected: List[Tuple[str, str]]) -> None:
    assert hosts_of(text, kind) == expected


def test_one_warning_names_every_variable_left_aside() -> None:
    text = ("[g]\nh ansible_user=pi become=yes ansible_ssh_pass=x\nk become=no\n"
            "[g:vars]\nansible_python_interpreter=/usr/bin/python3\n")
    inventory = parse_inventory(text, "lab.ini", "ini")
    warning = inventory.warning()
    assert warning is not None and warning.startswith("inventory lab.ini: ")
    assert inventory.ignored == ["ansible_python_interpreter", "ansible_ssh_pass", "become"]
    assert warning.endswith(": ansible_python_interpreter, ansible_ssh_pass, become")
    yaml_inventory = parse_inventory("all:\n  vars: {x: 1}\n  hosts: {h: {y: 2, ansible_user: pi}}\n", "l", "yaml")
    assert yaml_inventory.ignored == ["x", "y"]
    assert [h.target for h in yaml_inventory.hosts] == ["ssh://pi@h"]


# Values from outside: each would change what the target text means, or what a command line reads.
@pytest.mark.parametrize("line, message", [
    ("h ansible_user=a@b", r"inv:2: host h: the user name 'a@b' holds '@'"),
    ("h ansible_user=a:b", r"holds ':'"),
    ("h ansible_user=-oProxyCommand=x", r"begins with '-'"),
    ("h ansible_user='a;b'", r"shell metacharacter"),
    ("h 'ansible_user=p i'", r"the user name 'p i' holds a space"),
    ("h ansible_host=evil/x", r"the host name 'evil/x' holds '/'"),
    ("h ansible_host=other:22", r"holds ':' \(give the port as ansible_port"),
    ("h ansible_host=[::1]", r"holds ':' \(.*without brackets"),
    ("h ansible_host=a%b", r"holds '%'"),
    ("h ansible_host=-x", r"begins with '-'"),
    ("h ansible_host=a?b", r"holds '\?'"),
    ("h ansible_host=fe80::1%eth0/x", r"zone 'eth0/x'"),
    ("-h", r"begins with '-'"),
    ("a@b", r"holds '@'"),
    ("h ansible_port=0", r"ansible_port '0' is not a number from 1 to 65535"),
    ("h ansible_port=65536", r"not a number from 1 to 65535"),
    ("h ansible_port=22x", r"not a number"),
    ("h:0", r"the port is not a number"),
    ("h:22:33", r"neither NAME nor NAME:PORT"),
    ("h ansible_connection=winrm", r"ansible_connection 'winrm' is not one pelm has"),
    ("h[3:1]", r"begins after its end"),
    ("h[01:100]", r"one width"),
    ("h[1:x]", r"from number to number"),
    ("h[1:3", r"unclosed range"),
    ("h[0:99999999]", r"more than 65536 hosts"),
    ("h ansible_user", r"not KEY=VALUE"),
    ("h 'unclosed", r"No closing quotation"),
])
def test_refused_values_name_their_line(line: str, message: str) -> None:
    with pytest.raises(InventoryError, match=message) as caught:
        parse_inventory("[g]\n" + line + "\n", "inv", "ini")
    assert caught.value.exit_status == 65
    assert str(caught.value).startswith("inv:2: ")


@pytest.mark.parametrize("data, message", [
    ("all:\n  hosts: {h: {ansible_user: 'a b'}}\n", r"inv.yml: group all: host h: the user name 'a b' holds a space"),
    ("all:\n  hosts: {h: {ansible_port: true}}\n", r"ansible_port True is not a number"),
    ("all:\n  hosts: {h: {ansible_host: [a, b]}}\n", r"ansible_host is \['a', 'b'\], not a word"),
    ("all:\n  host: {h: }\n", r"group all: 'host' is not one of hosts, vars, children"),
    ("all:\n  hosts: [a, b]\n", r"hosts is a mapping, not list"),
    ("- a\n- b\n", r"a mapping of group names, not list"),
    ("all:\n  hosts: {h: 3}\n", r"group all: host h: its variables are a mapping, not int"),
    ("all: [\n", r"not YAML that pelm reads: .*line 2"),
    ("all:\n  hosts: {h: !include 'x'}\n", r"not YAML that pelm reads"),
    ("a: &a\n  children:\n    b: *a\n", r"holds itself"),
])
def test_refused_yaml(data: str, message: str) -> None:
    with pytest.raises(InventoryError, match=message) as caught:
        parse_inventory(data, "inv.yml", "yaml")
    assert caught.value.exit_status == 65


@pytest.mark.parametrize("text, message", [
    ("[a:children]\nb\n", r"inv:2: group b is named but never defined"),
    ("[a:vars]\nx=1\n", r"inv:1: group a is named but never defined"),
    ("[a:children]\nb\n[b:children]\na\n", r"children of each other: (a -> b -> a|b -> a -> b)"),
    ("[a:hosts2]\nh\n", r"section \[a:hosts2\] is of no known kind"),
    ("[a b]\nh\n", r"is not a section header"),
    ("[a:children]\nb c\n[b]\n[c]\n", r"not one group name"),
    ("[a:children]\nall\n", r"group all cannot be a child"),
    ("[a:vars]\njust words\n[a]\n", r"is not KEY=VALUE"),
    ("[a:vars]\nansible_user=two words\n[a]\n", r"ansible_user takes one word"),
])
def test_refused_ini_structure(text: str, message: str) -> None:
    with pytest.raises(InventoryError, match=message) as caught:
        parse_inventory(text, "inv", "ini")
    assert caught.value.exit_status == 65


def test_unsafe_strings_are_plain_strings() -> None:
    assert hosts_of("all:\n  hosts:\n    h: {ansible_user: !unsafe 'pi'}\n", "yaml") == [("h", "ssh://pi@h")]


@pytest.mark.parametrize("name, content, expected", [
    ("lab.yml", "all:\n  hosts: {a: }\n", ["a"]),
    ("lab.json", '{"all": {"hosts": {"a": null, "b": {"ansible_port": 2}}}}', ["a", "b"]),
    ("lab.ini", "a\nb\n", ["a", "b"]),
    ("hosts", "\ufeff[g]\na\n", ["a"]),  # a byte order mark, and the kind told by the first line
    ("hosts", "---\ng:\n  hosts: {a: }\n", ["a"]),
])
def test_read_inventory_files(tmp_path: Path, name: str, content: str, expected: List[str]) -> None:
    path = tmp_path / name
    path.write_bytes(content.encode("utf-8"))
    inventory = read_inventory(str(path))
    assert [h.name for h in inventory.hosts] == expected
    assert inventory.source == str(path)


def test_unreadable_files(tmp_path: Path) -> None:
    with pytest.raises(InventoryError, match="cannot read inventory .*missing") as caught:
        read_inventory(str(tmp_path / "missing"))
    assert caught.value.exit_status == 66
    latin = tmp_path / "latin.ini"
    latin.write_bytes(b"[g]\nb\xe9nch\n")
    with pytest.raises(InventoryError, match=r"not UTF-8 text \(byte 0xe9 at offset 5\)") as caught:
        read_inventory(str(latin))
    assert caught.value.exit_status == 65
    # A YAML suffix is read as YAML only: INI content there is an error, not a second guess.
    wrong = tmp_path / "lab.yml"
    wrong.write_text(textwrap.dedent("""\
        [g]
        a
        """))
    with pytest.raises(InventoryError, match="not YAML"):
        read_inventory(str(wrong))
