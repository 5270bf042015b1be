"""The pelm command's edges: values it cannot wait for, outputs it cannot write, roots, duplicates, script settings."""

import getpass
import os
import subprocess
from pathlib import Path
from typing import Any, Dict, List

import pytest

from varnik.exit_status import MEANINGS, ExitStatus, markdown_table
from varnik.targets import errors as target_errors
from varnik.targets.errors import TargetError
from varnik_standin.clitools import PELM, pelm

README = Path(__file__).resolve().parents[2] / "README.md"


# -- the command line ---------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["--timeout", "3000000"], "at most 2147483"),
    (["--timeout", "1e10"], "at most 2147483"),
    (["--connect-timeout", "1e10"], "at most 2147483"),
    (["--lock-timeout", "1e10"], "at most 2147483"),
    (["--lock-timeout", "-1"], "0 or more"),
    (["--root", ""], "an empty directory name"),
    (["--cwd", ""], "an empty directory name"),
    (["--env", "NOEQUALS"], "not NAME=VALUE"),
    (["--env", "1X=v"], "is not a name of an environment variable"),
    (["--put", ":remote"], "no local file"),
    (["--put", "local:"], "no target path"),
    (["--json", "--group"], "not allowed with argument"),
])
def test_values_that_cannot_be_used_are_refused_with_2(script: Any, root: Path, args: List[str],
                                                       message: str) -> None:
    done = pelm("run", "--root", str(root), *args, script("print(1)\n"))
    assert done.returncode == 2 and message in done.stderr, done.stderr
    assert "Traceback" not in done.stderr


def test_the_readme_and_the_help_list_the_same_exit_statuses() -> None:
    readme = README.read_text(encoding="utf-8")
    table = readme[readme.index("| status | meaning |\n"):].split("\n\n", 1)[0] + "\n"
    assert table == markdown_table()
    help_text = pelm("run", "--help").stdout
    for row in markdown_table().splitlines()[2:]:
        status, meaning = row.strip("| ").split(" | ")
        assert "    %-4s %s\n" % (status, meaning) in help_text



def test_every_status_and_the_status_of_every_target_error_is_listed_once() -> None:
    listed = [status for status, _ in MEANINGS]
    assert sorted(listed) == sorted(ExitStatus)
    errors = [c for c in vars(target_errors).values() if isinstance(c, type) and issubclass(c, TargetError)]
    assert len(errors) > 10
    assert [c.__name__ for c in errors if c.exit_status not in listed] == []


# -- our own standard output ----------------------------------------------------------

@pytest.mark.usefixtures("pelm_module")
@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_a_full_standard_output_is_one_error_line_and_74(script: Any, root: Path) -> None:
    with open("/dev/full", "w") as full:
        done = pelm("run", "--root", str(root), script("print('hello')\n"), stdout=full)
    assert done.returncode == 74
    assert done.stderr == "pelm: error: cannot write to standard output: No space left on device\n"


@pytest.mark.skipif(os.name != "posix", reason="a shell closes the descriptor")
def test_a_closed_standard_output_is_one_error_line_and_74(script: Any, root: Path) -> None:
    job = script("open('ran', 'w').close()\nprint('hello')\n")
    done = subprocess.run(["sh", "-c", 'exec "$@" >&-', "sh"] + PELM + ["run", "--root", str(root), job],
                          stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
    assert done.returncode == 74
    assert done.stderr == "pelm: error: standard output is closed: the script's output would be lost\n"
    assert not (root / "ran").exists()


@pytest.mark.usefixtures("pelm_module")
@pytest.mark.parametrize("targets", [1, 2])
def test_a_reader_that_goes_away_ends_pelm_with_141(script: Any, tmp_path: Path, targets: int) -> None:
    job = script("import time\nfor i in range(100000):\n    print('line', i, flush=True)\n    time.sleep(0.0001)\n"
                 "open('finished', 'w').close()\n")
    roots = [tmp_path / ("r%d" % i) for i in range(targets)]
    proc = subprocess.Popen(PELM + ["run"] + [a for r in roots for a in ("-t", "local:%s" % r)] + [job],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    assert proc.stdout is not None and proc.stderr is not None
    assert b"line 0" in proc.stdout.readline()
    proc.stdout.close()  # as `head -1` does once it has its line
    assert proc.wait(timeout=60) == 141
    assert proc.stderr.read() == b""
    assert [r for r in roots if (r / "finished").exists()] == []  # the scripts were stopped


# -- roots and duplicate targets ----------------------------------------------------------

@pytest.mark.usefixtures("pelm_module")
def test_a_root_that_is_a_file_says_so(script: Any, tmp_path: Path) -> None:
    plain = tmp_path / "plain"
    plain.write_text("")
    done = pelm("run", "--root", str(plain), script("print(1)\n"))
    assert done.returncode == 74
    assert done.stderr == "pelm: error: the local target's root %s is not a directory\n" % plain


@pytest.mark.usefixtures("pelm_module")
def test_a_tilde_in_a_local_target_is_the_home_directory(script: Any, tmp_path: Path) -> None:
    done = pelm("run", "-t", "local:~/boards/one", script("import os\nprint(os.getcwd())\n"),
                env={"HOME": str(tmp_path)})
    assert (done.returncode, done.stdout) == (0, str(tmp_path / "boards" / "one") + "\n")


@pytest.mark.parametrize("texts", [
    ["local:{t}/r", "local:{t}/r/"],
    ["local:{t}/r", "local:{t}/x/../r"],
    ["local:{t}/r", "local:{t}/link"],
    ["local", "local:{t}/r"],  # the default root, set by --root
])
def test_two_texts_of_one_target_are_refused(tmp_path: Path, texts: List[str]) -> None:
    (tmp_path / "r").mkdir()
    (tmp_path / "x").mkdir()
    (tmp_path / "link").symlink_to(tmp_path / "r")
    args = [a for text in texts for a in ("-t", text.format(t=tmp_path))]
    done = pelm("run", "--root", str(tmp_path / "r"), *args, "job.py")
    assert done.returncode == 2
    assert "are one target, the local root %s" % (tmp_path / "r") in done.stderr


def test_two_ssh_texts_of_one_board_are_refused_before_connecting(tmp_path: Path) -> None:
    user = getpass.getuser()
    done = pelm("run", "-t", "ssh://%s@127.0.0.1:2222" % user, "-t", "ssh://127.0.0.1:2222", "job.py",
                env={"HOME": str(tmp_path)}, timeout=60)
    assert done.returncode == 2
    assert "are one target, %s@127.0.0.1:2222" % user in done.stderr


# -- what a script gets -----------------------------------------------------------------

SHOW = ("import os, sys\nprint(sys.argv[1:])\nprint(os.environ.get('K'))\nprint(os.getcwd())\n"
        "print(open('d.txt').read())\n")


@pytest.mark.usefixtures("pelm_module")
def test_arguments_environment_working_directory_and_uploads_reach_the_script(
        script: Any, root: Path, tmp_path: Path) -> None:
    (root / "work").mkdir()
    data = tmp_path / "d.txt"
    data.write_text("data")
    done = pelm("run", "--root", str(root), "--env", "K=V=1", "--cwd", "/work", "--put", str(data),
                script(SHOW), "a", "-t", "--json")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["['a', '-t', '--json']", "V=1", str(root / "work"), "data"]


@pytest.mark.usefixtures("pelm_module")
@pytest.mark.parametrize("source, why", [
    ("missing", "No such file or directory"),
    ("FIFO", "not a regular file"),  # that nothing writes: opening it must not block
    ("directory", "not a regular file"),
])
def test_a_put_file_that_cannot_be_read_is_66(script: Any, tmp_path: Path, source: str, why: str) -> None:
    local = tmp_path / source
    if source == "FIFO":
        os.mkfifo(str(local))
    elif source == "directory":
        local.mkdir()
    done = pelm("run", "--put", str(local), script("pass\n"), timeout=20)
    assert done.returncode == 66
    # The words of the host's own check (see test_host_settings), before any run.
    assert done.stderr == "pelm: error: cannot read %s to upload it: %s\n" % (local, why)


@pytest.mark.usefixtures("pelm_module")
def test_the_password_variable_never_reaches_a_script(script: Any, root: Path) -> None:
    env: Dict[str, str] = {"PELM_TEST_PASSWORD": "s3cret", "PELM_TEST_OTHER": "kept"}
    done = pelm("run", "--root", str(root), "--password-env", "PELM_TEST_PASSWORD",
                script("import os\nprint(os.environ.get('PELM_TEST_PASSWORD'), os.environ.get('PELM_TEST_OTHER'))\n"),
                env=env)
    assert (done.returncode, done.stdout) == (0, "None kept\n"), done.stderr
