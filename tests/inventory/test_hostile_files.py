"""Inventories and targets files as a careless or hostile hand gives them: huge, endless, binary, self-aliased."""

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Callable

import pytest

from varnik import targets_file
from varnik.inventory import InventoryError, parse_inventory, read_inventory
from varnik.targets_file import TargetsFileError, read_targets

READERS = [
    pytest.param(read_inventory, InventoryError, "inventory", id="inventory"),
    pytest.param(read_targets, TargetsFileError, "targets file", id="targets-file"),
]


def run_bounded(code: str, seconds: float = 60, stdin: str = "") -> "subprocess.CompletedProcess[str]":
    """Run ``code`` in a child held to 1 GiB of memory: a reader that swallows a file whole fails there, not here."""
    prefix = "import resource\nresource.setrlimit(resource.RLIMIT_AS, (1 << 30, 1 << 30))\n"
    return subprocess.run([sys.executable, "-c", prefix + textwrap.dedent(code)], input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, timeout=seconds)


@pytest.mark.parametrize("reader, error, what", READERS)
def test_a_file_larger_than_any_lab_is_refused_unread(tmp_path: Path, reader: Callable[[str], object],
                                                      error: type, what: str) -> None:
    # Comments only: read whole, it would be a valid, empty file.
    path = tmp_path / "big"
    line = b"# " + b"x" * 1021 + b"\n"
    with open(str(path), "wb") as f:
        for _ in range(targets_file.MAX_FILE_BYTES // len(line) + 1):
            f.write(line)
    with pytest.raises(error, match=r"%s %s is larger than 16 MiB" % (what, path)) as caught:
        reader(str(path))
    assert caught.value.exit_status == 65


@pytest.mark.parametrize("reader, error, what", READERS)
def test_a_file_of_the_largest_size_is_read(tmp_path: Path, monkeypatch: pytest.MonkeyPatch,
                                           reader: Callable[[str], object], error: type, what: str) -> None:
    text = b"# the bench\nlocal\n"
    monkeypatch.setattr(targets_file, "MAX_FILE_BYTES", len(text))
    path = tmp_path / "lab"
    path.write_bytes(text)
    reader(str(path))  # not refused
    path.write_bytes(text + b"\n")
    with pytest.raises(error, match="larger than"):
        reader(str(path))


@pytest.mark.skipif(not os.path.exists("/dev/zero") or sys.platform == "win32", reason="needs /dev/zero")
@pytest.mark.parametrize("reader", ["varnik.inventory.read_inventory", "varnik.targets_file.read_targets"])
def test_an_endless_file_is_refused(reader: str) -> None:
    module, _, name = reader.rpartition(".")
    done = run_bounded("""
        import %s as m
        try:
            m.%s("/dev/zero")
        except ValueError as exc:
            print(int(exc.exit_status), exc)
        """ % (module, name))
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("65 ") and "/dev/zero is larger than 16 MiB" in done.stdout, done.stdout


@pytest.mark.parametrize("data, message", [
    (b"\x7fELF\x02\x01\x01\x00\x00\x00\x00", r"lab:1: the line holds the control character U\+007F"),
    (b"[g]\nh1\x00\x00\x00\nh2\n", r"lab:2: the line holds the control character U\+0000"),
    # Old Mac line ends: one line, which would otherwise read as one odd host name.
    (b"[g]\rh1\rh2\r", r"lab:1: the line holds the control character U\+000D"),
    (b"[g]\nh1 ansible_user=pi\x1b[2K\n", r"lab:2: the line holds the control character U\+001B"),
])
def test_a_binary_ini_file_says_which_line(tmp_path: Path, data: bytes, message: str) -> None:
    path = tmp_path / "lab"
    path.write_bytes(data)
    with pytest.raises(InventoryError, match=message) as caught:
        read_inventory(str(path))
    assert caught.value.exit_status == 65


def test_tabs_and_crlf_line_ends_are_plain_ini(tmp_path: Path) -> None:
    path = tmp_path / "lab.ini"
    path.write_bytes(b"[g]\r\nh\tansible_host=10.0.0.1\tansible_port=2222\r\n[g:vars]\r\nansible_user=pi\r\n")
    assert [(h.name, h.target) for h in read_inventory(str(path)).hosts] == [("h", "ssh://pi@10.0.0.1:2222")]


def fanned_out_groups(depth: int, width: int = 9) -> str:
    """Groups whose children are ``width`` aliases of the group below, ``depth`` deep: width**depth ways down."""
    lines = ["g0: &g0 {hosts: {h1: , h2: {ansible_port: 2222}}}"]
    for level in range(1, depth + 1):
        children = ", ".join("c%d_%d: *g%d" % (level, i, level - 1) for i in range(width))
        lines.append("g%d: &g%d {children: {%s}}" % (level, level, children))
    return "\n".join(lines) + "\n"


def test_aliases_that_fan_out_are_read_once_each() -> None:
    # 9**12 ways down: read along each way, the inventory would take years.
    done = run_bounded("""
        from varnik.inventory import parse_inventory
        inventory = parse_inventory(%r, "lab.yml", "yaml")
        print([(h.name, h.target) for h in inventory.hosts])
        print(sorted(inventory.groups["g12"]), sorted(inventory.groups["c1_8"]), len(inventory.groups))
        """ % fanned_out_groups(12), seconds=30)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.splitlines() == ["[('h1', 'ssh://h1'), ('h2', 'ssh://h2:2222')]",
                                        "['h1', 'h2'] ['h1', 'h2'] %d" % (2 + 13 + 12 * 9)]


def test_fanned_out_aliases_keep_what_each_group_means() -> None:
    # Small enough to read along every way: what the shortcut must agree with.
    inventory = parse_inventory(fanned_out_groups(2, width=2) + "g3: {children: {c2_1: , x: {hosts: {h1: }}}}\n",
                                "lab.yml", "yaml")
    assert {name: sorted(hosts) for name, hosts in inventory.groups.items()} == {
        "all": ["h1", "h2"], "ungrouped": [], "g0": ["h1", "h2"], "g1": ["h1", "h2"], "g2": ["h1", "h2"],
        "g3": ["h1", "h2"], "c1_0": ["h1", "h2"], "c1_1": ["h1", "h2"], "c2_0": ["h1", "h2"],
        "c2_1": ["h1", "h2"], "x": ["h1"]}


VAULTED = """\
all:
  vars:
    ansible_become_password: !vault |
      $ANSIBLE_VAULT;1.1;AES256
      62313365396662343061393464336163383764373764613633653634306231386433626436623361
  children:
    boards:
      hosts:
        b1:
          ansible_host: 10.0.0.11
          api_token: !vault |
            $ANSIBLE_VAULT;1.2;AES256;prod
            3961383765643663396134353065336537383537356431383632373965363936
"""


def test_vaulted_variables_that_pelm_leaves_aside_are_left_aside() -> None:
    inventory = parse_inventory(VAULTED, "lab.yml", "yaml")
    assert [(h.name, h.target) for h in inventory.hosts] == [("b1", "ssh://10.0.0.11")]
    assert inventory.ignored == ["ansible_become_password", "api_token"]


@pytest.mark.parametrize("data, message", [
    ("all:\n  hosts:\n    h: {ansible_host: !vault '$ANSIBLE_VAULT;1.1;AES256\n 3131'}\n",
     r"lab.yml: group all: host h: ansible_host is vault-encrypted, which pelm cannot decrypt; give it in plain"),
    ("all:\n  vars: {ansible_user: !vault 'x'}\n  hosts: {h: }\n", r"host h: ansible_user is vault-encrypted"),
    ("all:\n  hosts:\n    h: !vault 'x'\n", r"host h: its variables are a mapping, not vault-encrypted text"),
])
def test_a_vaulted_value_that_pelm_needs_is_named(data: str, message: str) -> None:
    with pytest.raises(InventoryError, match=message) as caught:
        parse_inventory(data, "lab.yml", "yaml")
    assert caught.value.exit_status == 65


@pytest.mark.parametrize("line, message", [
    ("h ansible_host='{{ lookup(\"env\", \"BOARD\") }}'",
     r"lab:2: host h: ansible_host '\{\{ lookup\(\"env\", \"BOARD\"\) \}\}' is a template, which pelm does not "
     r"expand; give the value itself"),
    ("h ansible_user={{user}}", r"lab:2: host h: ansible_user '\{\{user\}\}' is a template"),
    ("h ansible_port={{port}}", r"lab:2: host h: ansible_port '\{\{port\}\}' is a template"),
    ("h ansible_connection='{% if x %}local{% endif %}'", r"ansible_connection .* is a template"),
])
def test_a_template_is_named_as_one(line: str, message: str) -> None:
    with pytest.raises(InventoryError, match=message) as caught:
        parse_inventory("[g]\n" + line + "\n", "lab", "ini")
    assert caught.value.exit_status == 65


@pytest.mark.parametrize("name", [".", "..", "...", "../../etc", "racks/r1", "racks\\r1"])
def test_a_host_name_that_reads_as_a_path_is_refused(name: str) -> None:
    # Its name is what a user and pelm's own files know a host by, wherever ansible_host sends it.
    for text, kind in (("[g]\n%s ansible_host=10.0.0.1\n" % name.replace("\\", "\\\\"), "ini"),
                       ("g:\n  hosts:\n    '%s': {ansible_host: 10.0.0.1}\n" % name, "yaml")):
        with pytest.raises(InventoryError, match="the host name %s reads as a path" % re.escape(repr(name))) \
                as caught:
            parse_inventory(text, "lab", kind)
        assert caught.value.exit_status == 65


@pytest.mark.parametrize("name", ["Board1", "board_1", "плата1", "board1.lab.", "a.b", ".hidden", "fe80::1"])
def test_host_names_that_are_names_stay(name: str) -> None:
    inventory = parse_inventory("[g]\n%s ansible_host=10.0.0.1\n" % name, "lab", "ini")
    assert [(h.name, h.target) for h in inventory.hosts] == [(name, "ssh://10.0.0.1")]


def test_an_inventory_directory_is_named_as_one(tmp_path: Path) -> None:
    # Ansible takes a directory of inventories; pelm takes one file of it.
    (tmp_path / "inventory").mkdir()
    (tmp_path / "inventory" / "hosts.ini").write_text("[g]\nh\n")
    with pytest.raises(InventoryError) as caught:
        read_inventory(str(tmp_path / "inventory"))
    assert str(caught.value) == ("cannot read inventory %s: it is a directory; give one inventory file of it, "
                                 "such as %s" % (tmp_path / "inventory", tmp_path / "inventory" / "hosts.ini"))
    assert caught.value.exit_status == 66
    (tmp_path / "inventory" / "hosts.ini").unlink()
    with pytest.raises(InventoryError, match=r"it is a directory; give one inventory file\Z"):
        read_inventory(str(tmp_path / "inventory"))


def lay_out(root: Path, files: "dict[str, str]") -> None:
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)


@pytest.mark.parametrize("files, unread", [
    ({"group_vars/all.yml": "ansible_user: pi\nntp: pool\n", "group_vars/boards": "  ansible_port: 2222\n",
      "host_vars/b1/main.yaml": "# ansible_user: old\nansible_host: 10.0.0.1\n",
      "host_vars/b1/net.json": '{"ansible_port": 22}'},
     "{t}/group_vars/all.yml sets ansible_user, {t}/group_vars/boards sets ansible_port, "
     "{t}/host_vars/b1/main.yaml sets ansible_host, {t}/host_vars/b1/net.json sets ansible_port"),
    # Nothing pelm uses, or for a group or a host that the inventory does not have: nothing to say.
    ({"group_vars/all.yml": "ntp: pool\n# ansible_user: pi\n", "group_vars/webservers.yml": "ansible_user: www\n",
      "host_vars/b9.yml": "ansible_host: 10.0.0.9\n"}, None),
])
def test_variables_files_beside_the_inventory_are_named_unread(tmp_path: Path, files: "dict[str, str]",
                                                               unread: "str | None") -> None:
    lay_out(tmp_path, files)
    (tmp_path / "hosts.ini").write_text("[boards]\nb1 become=yes\nb2\n")
    inventory = read_inventory(str(tmp_path / "hosts.ini"))
    assert [(h.name, h.target) for h in inventory.hosts] == [("b1", "ssh://b1"), ("b2", "ssh://b2")]
    aside = ("inventory %s: variables left aside (pelm uses only ansible_host, ansible_port, ansible_user, "
             "ansible_connection): become" % (tmp_path / "hosts.ini"))
    if unread is not None:  # named as paths that the user can open
        aside += "; not read (pelm reads the inventory's own file): " + unread.format(t=tmp_path).replace("/", os.sep)
    assert inventory.warning() == aside


@pytest.mark.parametrize("data, message", [
    # Two entries of one host in one mapping: YAML would keep the last without a word.
    ("boards:\n  hosts:\n    b1: {ansible_host: 10.0.0.1}\n    b2:\n    b1: {ansible_host: 10.0.0.9}\n",
     'inventory lab.yml is not YAML that pelm reads: \'b1\' is given twice in one mapping (first on line 3) '
     'in "lab.yml", line 5, column 5'),
    ("boards:\n  vars:\n    ansible_user: pi\n    ansible_user: root\n  hosts: {b1: }\n",
     "'ansible_user' is given twice in one mapping (first on line 3) in \"lab.yml\", line 4"),
    ("boards:\n  hosts: {b1: }\nboards:\n  hosts: {b2: }\n", "'boards' is given twice in one mapping"),
    # Where YAML itself fails, the file is named as the user knows it.
    ("all:\n  hosts: [\n", 'in "lab.yml", line 3, column 1'),
])
def test_yaml_faults_name_the_file_and_line(data: str, message: str) -> None:
    with pytest.raises(InventoryError) as caught:
        parse_inventory(data, "lab.yml", "yaml")
    assert message in str(caught.value) and caught.value.exit_status == 65


def test_merged_mappings_may_set_a_key_again() -> None:
    data = ("boards:\n  hosts:\n    b0: &base {ansible_user: pi, ansible_port: 2222}\n"
            "    b1: {<<: *base, ansible_port: 22}\n")
    hosts = parse_inventory(data, "lab.yml", "yaml").hosts
    assert [h.target for h in hosts] == ["ssh://pi@b0:2222", "ssh://pi@b1:22"]


@pytest.mark.parametrize("reader, error, what", READERS)
@pytest.mark.parametrize("encoding", ["utf-16", "utf-16-be", "utf-32"])
def test_a_file_saved_as_utf16_or_32_is_named_so(tmp_path: Path, reader: Callable[[str], object], error: type,
                                                 what: str, encoding: str) -> None:
    # As an editor on Windows saves "Unicode" text: with its byte order mark.
    path = tmp_path / "lab"
    data = "\ufefflocal\n".encode(encoding)
    path.write_bytes(data)
    with pytest.raises(error) as caught:
        reader(str(path))
    assert str(caught.value) == ("%s %s is %s text, not UTF-8: save it as UTF-8"
                                 % (what, path, "UTF-32" if encoding == "utf-32" else "UTF-16"))
    assert caught.value.exit_status == 65


# Characters that a paste from a chat, a web page or a word processor brings: each named as what it is.
ODD_CHARACTERS = [
    ("\xa0", "U+00A0 (NO-BREAK SPACE), a space that is not a plain one"),
    ("\u3000", "U+3000 (IDEOGRAPHIC SPACE), a space that is not a plain one"),
    ("\u200b", "U+200B (ZERO WIDTH SPACE), a character that does not show"),
    ("\ufeff", "U+FEFF (ZERO WIDTH NO-BREAK SPACE), a character that does not show"),
    ("\x00", "the control character U+0000"),
]


@pytest.mark.parametrize("character, said", ODD_CHARACTERS)
def test_an_odd_character_in_a_line_is_named(character: str, said: str) -> None:
    with pytest.raises(TargetsFileError) as caught:
        targets_file.parse_targets(["local", "board%s1 # the camera" % character], "lab.txt")
    assert str(caught.value) == "lab.txt refused, no target of it runs: lab.txt:2: the line holds " + said
    with pytest.raises(InventoryError) as caught:
        parse_inventory("[g]\nboard%s1 ansible_user=pi\n" % character, "lab.ini", "ini")
    assert str(caught.value) == "lab.ini:2: the line holds " + said
    with pytest.raises(InventoryError) as caught:
        parse_inventory("g:\n  hosts:\n    \"board%s1\":\n" % character.encode("unicode_escape").decode(),
                        "lab.yml", "yaml")
    assert str(caught.value) == "lab.yml: group g: the host name %r holds %s" % ("board%s1" % character, said)


@pytest.mark.parametrize("data, message", [
    # Lists where YAML inventories take mappings: each host or child a key of its own.
    ("all:\n  hosts:\n    - b1\n    - b2\n",
     "lab.yml: group all: hosts is a mapping, not list: write each as 'NAME:' on a line of its own"),
    ("all:\n  children: [boards, relays]\n",
     "lab.yml: group all: children is a mapping, not list: write each as 'NAME:' on a line of its own"),
    # A key with nothing after it is null: said as empty, not as Python's None.
    ("all:\n  hosts:\n    h:\n      ansible_user:\n", "lab.yml: group all: host h: ansible_user is empty"),
    ("all:\n  vars:\n    ansible_host: ~\n  hosts: {h: }\n", "lab.yml: group all vars: host h: ansible_host is empty"),
])
def test_careless_yaml_is_said_in_its_own_words(data: str, message: str) -> None:
    with pytest.raises(InventoryError) as caught:
        parse_inventory(data, "lab.yml", "yaml")
    assert str(caught.value) == message and caught.value.exit_status == 65


@pytest.mark.parametrize("text", [
    "[g]\nb[00000:65535]\n",  # one line: the most hosts a range may stand for
    "[g]\n" + "".join("b%05d\n" % n for n in range(65536)),
    "g:\n  hosts:\n    b[00000:65535]:\n",
], ids=["a-range", "a-line-each", "a-yaml-range"])  # short: the test's id is in the environment of its child
def test_the_most_hosts_a_file_may_hold_read_in_seconds(text: str) -> None:
    # Each host added to its group once: read as a list searched per host, this took minutes.
    done = run_bounded("""
        import sys, time
        from varnik.inventory import parse_inventory
        start = time.process_time()
        inventory = parse_inventory(sys.stdin.read(), "lab", None)
        print(len(inventory.hosts), len(inventory.groups["g"]), inventory.hosts[-1].target,
              time.process_time() - start)
        """, seconds=120, stdin=text)
    assert done.returncode == 0, done.stderr[-2000:]
    hosts, members, last, seconds = done.stdout.split()
    assert [hosts, members, last] == ["65536", "65536", "ssh://b65535"]
    assert float(seconds) < 20, "%s s of processor time" % seconds


def nested_ini(levels: int) -> str:
    """Groups each the child of the next, the deepest first: g0 holds g1, ... which holds h."""
    return "[g%d]\nh\n" % levels + "".join("[g%d:children]\ng%d\n" % (n, n + 1) for n in reversed(range(levels)))


def nested_yaml(levels: int) -> str:
    return "".join("%sg%d:\n%s  children:\n" % ("    " * n, n, "    " * n) for n in range(levels)) \
        + "%sg%d:\n%s  hosts: {h: }\n" % ("    " * levels, levels, "    " * levels)


@pytest.mark.parametrize("text, kind", [(nested_ini(3000), "ini"), (nested_yaml(40), "yaml")])
def test_children_nested_deep_are_read(text: str, kind: str) -> None:
    inventory = parse_inventory(text, "lab", kind)
    deepest = max(int(name[1:]) for name in inventory.groups if name.startswith("g"))
    assert all(inventory.groups["g%d" % n] == {"h"} for n in range(deepest + 1))
    assert inventory.groups["all"] == {"h"} and [h.target for h in inventory.hosts] == ["ssh://h"]


def test_yaml_nested_deeper_than_it_can_be_read_is_refused() -> None:
    with pytest.raises(InventoryError) as caught:
        parse_inventory(nested_yaml(2000), "lab.yml", "yaml")
    assert str(caught.value) == "inventory lab.yml: its mappings are nested too deep to be read"
    assert caught.value.exit_status == 65


def test_a_loop_of_children_deep_down_is_named() -> None:
    for text in (nested_ini(2000) + "[g2000:children]\ng1999\n", "[g2000:children]\ng1999\n" + nested_ini(2000)):
        with pytest.raises(InventoryError, match=r"groups are children of each other: "
                                                 r"(g1999 -> g2000 -> g1999|g2000 -> g1999 -> g2000)\Z"):
            parse_inventory(text, "lab", "ini")


@pytest.mark.parametrize("kind", ["ini", "yaml"])
def test_a_host_name_of_countless_ranges_is_refused(kind: str) -> None:
    name = "h" + "[1:1]" * (3000 if kind == "ini" else 17)  # a YAML key is at most 1024 characters
    text = "[g]\n%s\n" % name if kind == "ini" else "g:\n  hosts:\n    '%s':\n" % name
    with pytest.raises(InventoryError, match=r"host 'h\[1:1\]\[1:1\].*': more than 16 ranges in one name") as caught:
        parse_inventory(text, "lab", kind)
    assert caught.value.exit_status == 65
    assert [h.name for h in parse_inventory("[g]\nr[1:2]" + "[a:a]" * 15 + "\n", "lab", "ini").hosts] == \
        ["r1" + "a" * 15, "r2" + "a" * 15]


def test_merges_that_fan_out_are_read_or_refused_at_once() -> None:
    # Before PyYAML 6.0.4, each '<<' copied the entries it merged: nine aliases a level, nine levels,
    # 9**9 entries. A later PyYAML merges each entry once and reads the file; an earlier one is stopped.
    lines = ["x:", "  vars:", "    v0: &v0 {a: 1, b: 2, c: 3}"]
    for level in range(1, 10):
        lines.append("    v%d: &v%d {<<: [%s], k%d: 1}" % (level, level, ", ".join(["*v%d" % (level - 1)] * 9), level))
    lines.append("  hosts: {h: }")
    done = run_bounded("""
        from varnik.inventory import InventoryError, parse_inventory
        try:
            print([host.target for host in parse_inventory(%r, "lab.yml", "yaml").hosts])
        except InventoryError as exc:
            print(int(exc.exit_status), exc)
        """ % ("\n".join(lines) + "\n"), seconds=30)
    assert done.returncode == 0, done.stderr[-2000:]
    refused = ("65 inventory lab.yml is not YAML that pelm reads: merges (<<) that come to more than 10000 entries "
               "in one mapping")
    assert done.stdout == "['ssh://h']\n" or done.stdout.startswith(refused), done.stdout
