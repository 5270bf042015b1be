"""pelm run --inventory and --limit on local targets; targets files used whole or refused whole."""

import json
import os
import subprocess
import sys
from pathlib import Path
from typing import Any, Callable, Dict, List, Optional

import pytest

pytestmark = pytest.mark.usefixtures("pelm_module")

#: Prints the last part of its working directory, which names the local root it runs in.
SHOWS_ROOT = "import os\nprint('in', os.path.basename(os.getcwd()))\n"
#: Leaves a mark in its working directory: a run that should not have happened shows.
MARKS = "open('ran', 'w').close()\n"


def pelm(*args: str, stdin: Optional[bytes] = None, env: Optional[Dict[str, str]] = None
         ) -> "subprocess.CompletedProcess[str]":
    done = subprocess.run([sys.executable, "-m", "varnik", "run"] + list(args), input=stdin, timeout=120,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=dict(os.environ, **(env or {})))
    return subprocess.CompletedProcess(done.args, done.returncode, done.stdout.decode(), done.stderr.decode())


@pytest.fixture
def lab(tmp_path: Path) -> Callable[[str, str], str]:
    """Writes an inventory: ``lab(text, name)`` gives its path; ``{t}`` in the text is the test's directory."""
    def write(text: str, name: str = "lab.ini") -> str:
        path = tmp_path / name
        path.write_text(text.format(t=tmp_path), encoding="utf-8")
        return str(path)
    return write


def marks(tmp_path: Path) -> List[Path]:
    return sorted(tmp_path.rglob("ran"))


@pytest.mark.parametrize("name, text", [
    ("lab.ini", "[bench]\ncontroller ansible_connection=local ansible_user=x become=yes\n"),
    ("lab.yml", "bench:\n  hosts:\n    controller:\n      ansible_connection: local\n      become: true\n"),
])
def test_a_host_is_named_by_its_inventory_name(script: Any, tmp_path: Path, lab: Any, name: str, text: str) -> None:
    """The inventory's name is the prefix, the JSON name and the summary's; the other target keeps its text."""
    other = "local:%s/other" % tmp_path
    inventory = lab(text, name)
    job = script(SHOWS_ROOT + "import sys\nsys.exit(3 if 'here' in __import__('os').getcwd() else 0)\n")
    done = pelm("--inventory", inventory, "-t", other, "--root", str(tmp_path / "here"), job)
    assert done.returncode == 3, done.stderr
    assert sorted(done.stdout.splitlines()) == ["controller: in here", "%s: in other" % other]
    warning = "pelm: warning: inventory %s: variables left aside (pelm uses only ansible_host, ansible_port, " \
              "ansible_user, ansible_connection): become\n" % inventory
    assert done.stderr.startswith(warning) and done.stderr.count("warning") == 1, done.stderr
    assert done.stderr.endswith("pelm: 1 of 2 targets succeeded; failed: controller: 3 script failed\n")
    assert "pelm: controller: exit status 3" in done.stderr

    as_json = pelm("--json", "--inventory", inventory, "-t", other, "--root", str(tmp_path / "here"), job)
    entries = {entry["name"]: entry for entry in map(json.loads, as_json.stdout.splitlines())}
    assert sorted(entries) == sorted(["controller", other])
    assert entries["controller"]["stdout"] == ["in here"] and entries["controller"]["rc"] == 3


def test_limit_chooses_among_the_hosts(script: Any, tmp_path: Path, lab: Any) -> None:
    inventory = lab("[boards]\nb1\nb2\n[here]\ncontroller ansible_connection=local\n")
    job = script(SHOWS_ROOT)
    done = pelm("--inventory", inventory, "--limit", "all:!boards", "--root", str(tmp_path / "here"), job)
    # One host of an inventory has the shape of several: its name before its lines, and the summary.
    assert (done.returncode, done.stdout) == (0, "controller: in here\n"), done.stderr
    assert done.stderr == "pelm: 1 of 1 targets succeeded\n"


@pytest.mark.parametrize("text, args, status, message", [
    ("h\n", ["--inventory", "{t}/lab.ini"], 2, "--inventory is given 2 times: give one inventory"),
    ("# none yet\n", [], 2, "no target to run on: inventory {t}/lab.ini names no host"),
    ("h\n", ["--limit", "boards"], 64, "--limit: pattern 'boards': 'boards' matches no group and no host"),
    ("h\n", ["--limit", "~h.*"], 64, "regular expressions (~) are not supported"),
    ("h\n[g]\nk\n", ["--limit", "h:&g"], 64, "--limit: pattern 'h:&g' leaves no host of inventory {t}/lab.ini"),
    ("[g]\nh ansible_user=a@b\n", [], 65, "{t}/lab.ini:2: host h: the user name 'a@b' holds '@'"),
    ("[g]\nh ansible_host=-oProxyCommand=x\n", [], 65, "begins with '-'"),
    ("[g:children]\nnone\n", [], 65, "{t}/lab.ini:2: group none is named but never defined"),
    ("h ansible_host=10.0.0.1\n", ["-t", "ssh://10.0.0.1"], 2,
     "target ssh://10.0.0.1 given twice, by --target and by inventory {t}/lab.ini, host h"),
    ("h ansible_connection=local\n", ["-t", "local"], 2, "target local given twice, by --target and by inventory"),
    ("two ansible_connection=local\none ansible_connection=local\n", [], 2,
     "targets two and one are one target, the local root"),
    (None, [], 66, "cannot read inventory {t}/lab.ini: No such file or directory"),
])
def test_inventories_that_cannot_be_used_run_nothing(script: Any, tmp_path: Path, lab: Any, text: Optional[str],
                                                    args: List[str], status: int, message: str) -> None:
    inventory = lab(text) if text is not None else str(tmp_path / "lab.ini")
    local = "local:%s/x" % tmp_path
    done = pelm("--inventory", inventory, "-t", local, *[a.format(t=tmp_path) for a in args], script(MARKS))
    assert done.returncode == status, done.stderr
    assert message.format(t=tmp_path) in done.stderr, done.stderr
    assert "Traceback" not in done.stderr
    assert marks(tmp_path) == []


def test_limit_needs_an_inventory(script: Any, tmp_path: Path) -> None:
    done = pelm("--limit", "boards", "-t", "local:%s/x" % tmp_path, script(MARKS))
    assert done.returncode == 2
    assert "--limit chooses among the hosts of an inventory: give --inventory FILE" in done.stderr
    assert marks(tmp_path) == []


# -- targets files: used whole, or refused whole ---------------------------------------------------

def test_a_byte_order_mark_does_not_cost_the_first_target(script: Any, tmp_path: Path) -> None:
    path = tmp_path / "lab.txt"
    path.write_bytes(("\ufefflocal:%s/a\nlocal:%s/b\n" % (tmp_path, tmp_path)).encode("utf-8"))
    for source, stdin in ((str(path), None), ("-", path.read_bytes())):
        done = pelm("--targets-file", source, script(SHOWS_ROOT), stdin=stdin)
        assert done.returncode == 0, done.stderr
        assert sorted(line.rsplit(" ", 1)[1] for line in done.stdout.splitlines()) == ["a", "b"]
        assert done.stderr == "pelm: 2 of 2 targets succeeded\n"


@pytest.mark.parametrize("lines, status, message", [
    (["local:{t}/a", "local:{t}/b\0", "local:{t}/c"], 65, "lab.txt:2: the line holds the control character U+0000"),
    (["local:{t}/a", "local:{t}/b\x1b[2K", "local:"], 65,
     "lab.txt:2: the line holds the control character U+001B; {t}/lab.txt:3: target 'local:' names no root"),
    (["local:{t}/a", "ssh://pi@board 7"], 64, "lab.txt:2: target 'board 7': the host name 'board 7' holds a space"),
    (["ftp://board", "local:{t}/a"], 64, "lab.txt:1: target 'ftp://board': only ssh:// targets"),
    (["local:{t}/a", "-oProxyCommand=x"], 64, "lab.txt:2: target '-oProxyCommand=x': the host name"),
    # Refused by what the SSH config makes of it, once read: still before anything runs.  The config is
    # HOME's, which only the paramiko transport reads (OpenSSH's client takes ~ from the user database).
    pytest.param(["local:{t}/a", "evil"], 64, "{t}/lab.txt:2: target 'evil' (HostName): the host name '-o",
                 marks=pytest.mark.paramiko_transport),
])
def test_one_unusable_line_refuses_the_whole_file(script: Any, tmp_path: Path, lines: List[str], status: int,
                                                  message: str) -> None:
    home = tmp_path / "home"
    (home / ".ssh").mkdir(parents=True)
    (home / ".ssh" / "config").write_text("Host evil\n    HostName -oProxyCommand=x\n")
    path = tmp_path / "lab.txt"
    path.write_text("\n".join(lines).format(t=tmp_path) + "\n", encoding="utf-8")
    done = pelm("--targets-file", str(path), "-t", "local:%s/given" % tmp_path, script(MARKS),
                env={"HOME": str(home)})
    assert done.returncode == status, done.stderr
    assert message.format(t=tmp_path) in done.stderr, done.stderr
    assert len(done.stderr.splitlines()) == 1 and "Traceback" not in done.stderr
    assert marks(tmp_path) == []
