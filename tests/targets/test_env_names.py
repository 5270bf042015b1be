"""One rule for the names of environment variables: pelm run --env, the host, the local and the SSH target agree."""

import pytest

from machines import Machine
from varnik.cli import build_parser
from varnik.host.linux.linux import Linux

#: Names that a shell cannot set (or that would be shell syntax), and names that it can.
REFUSED = ["", "1A", "A-B", "A=B", "A B", "A;B", "$(touch pwned)", "Ä", "A\0B", "A\nB"]
ACCEPTED = ["A", "_", "a_1", "_9", "PELM_ENV_NAME"]
NAMES = [pytest.param(name, False, id="refused-%r" % name) for name in REFUSED] + \
        [pytest.param(name, True, id="accepted-%r" % name) for name in ACCEPTED]

MESSAGE = "is not a name of an environment variable"


def printed(name: str) -> list:
    return ["python", "-c", "import os; print(os.environ[%r])" % name]


@pytest.mark.parametrize("name, accepted", NAMES)
def test_pelm_run_env(name: str, accepted: bool, capsys: pytest.CaptureFixture) -> None:
    parser = build_parser()
    if "=" in name:  # NAME=VALUE cannot say it: the name ends at the first "="
        before, _, after = name.partition("=")
        assert parser.parse_args(["run", "--env", name + "=v", "job.py"]).env == [(before, after + "=v")]
        return
    if accepted:
        assert parser.parse_args(["run", "--env", name + "=v", "job.py"]).env == [(name, "v")]
        return
    with pytest.raises(SystemExit) as ended:
        parser.parse_args(["run", "--env", name + "=v", "job.py"])
    assert ended.value.code == 2 and MESSAGE in capsys.readouterr().err


@pytest.mark.parametrize("name, accepted", NAMES)
def test_the_host_and_the_target_below_it(machine: Machine, name: str, accepted: bool) -> None:
    if not accepted:
        with pytest.raises(ValueError, match=MESSAGE):
            Linux(machine.target, env={name: "v"})
        return
    host = Linux(machine.target, env={name: "v"})
    assert host.run({"command": printed(name)})["stdout"] == "v\n"


@pytest.mark.parametrize("name, accepted", NAMES)
def test_each_kind_of_target(machine: Machine, name: str, accepted: bool) -> None:
    if not accepted:
        with pytest.raises(ValueError, match=MESSAGE):
            machine.target.run(printed("A"), env={"A": "x", name: "v"})
        # The refusal came before anything ran: the target runs as before.
        assert machine.target.run(printed("A"), env={"A": "x"})["stdout"] == "x\n"
        return
    assert machine.target.run(printed(name), env={name: "v"})["stdout"] == "v\n"
