"""The targets that pelm run's command line names: by --target, --targets-file and --inventory."""

import argparse
import logging
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

from varnik.cli.options import CliError
from varnik.cli.output import Outcome
from varnik.exit_status import ExitStatus
from varnik.targets import one_target_twice
from varnik.targets_file import TargetsFileError, read_targets, source_name


def _refuse_duplicates(parser: argparse.ArgumentParser, named: Sequence[Tuple[str, Tuple[str, ...]]]) -> None:
    why = one_target_twice(named)
    if why is not None:
        parser.error(why)


class _Named(NamedTuple):
    """A target of the command line: the name shown for it, its target text, and where it was named."""

    name: str
    text: str
    where: str


def _inventory_targets(args: argparse.Namespace, parser: argparse.ArgumentParser) -> List[_Named]:
    """The hosts of --inventory that --limit chooses, named by their inventory names."""
    if args.limit is not None and not args.inventory:
        parser.error("--limit chooses among the hosts of an inventory: give --inventory FILE")
    if not args.inventory:
        return []
    if len(args.inventory) > 1:
        parser.error("--inventory is given %d times: give one inventory" % len(args.inventory))
    from varnik.inventory import InventoryError, read_inventory

    path = args.inventory[0]
    try:
        inventory = read_inventory(path)
        warning = inventory.warning()
        if warning is not None:
            logging.getLogger("varnik.inventory").warning("%s", warning)
        if not inventory.hosts:
            parser.error("no target to run on: inventory %s names no host" % path)
        hosts = inventory.select(args.limit)
    except InventoryError as exc:
        message = str(exc) if args.limit is None or exc.exit_status != ExitStatus.EX_USAGE else "--limit: %s" % exc
        raise CliError(message, exc.exit_status) from None
    return [_Named(host.name, host.target, "inventory %s" % path) for host in hosts]


def _collect_targets(args: argparse.Namespace, parser: argparse.ArgumentParser) -> List[_Named]:
    """The targets that --target, --targets-file and --inventory name, in order; local when none is named.

    A target of the first two is named by its text, a host of an inventory
    by its name there; a name or a text given twice is refused.
    """
    named: List[Tuple[str, str]] = [(text, "--target") for text in args.target or []]
    if args.targets_file.count("-") > 1:
        parser.error("--targets-file - is given twice: standard input can be read once")
    if "-" in args.targets_file and args.script == "-":
        parser.error("the script and --targets-file cannot both be read from standard input")
    for path in args.targets_file:
        try:
            found = read_targets(path)
        except TargetsFileError as exc:
            if exc.exit_status is None:  # a target named twice in the file
                parser.error(str(exc))
            raise CliError(str(exc), exc.exit_status) from None
        named += [(text, "%s:%d" % (source_name(path), number)) for number, text in found]
    first: Dict[str, str] = {}
    for text, where in named:
        if text in first:
            if first[text] == where == "--target":
                parser.error("target %s given twice (both runs would write the same script file)" % text)
            parser.error("target %s given twice, by %s and by %s (both runs would write the same script file)"
                         % (text, first[text], where))
        first[text] = where
    if not named and args.targets_file and not args.inventory:
        files = [source_name(path) for path in args.targets_file]
        parser.error("no target to run on: %s name%s none" % (", ".join(files), "" if len(files) > 1 else "s"))
    targets = [_Named(text, text, where) for text, where in named] + _inventory_targets(args, parser)
    by_name: Dict[str, _Named] = {}
    by_text: Dict[str, _Named] = {}
    for target in targets:
        earlier = by_text.get(target.text)
        if earlier is not None and earlier.where != target.where:
            parser.error("target %s given twice, by %s and by %s (both runs would write the same script file)"
                         % (target.text, _named_by(earlier), _named_by(target)))
        earlier = by_name.get(target.name)
        if earlier is not None and earlier.where != target.where:
            parser.error("two targets are named %s: by %s (%s) and by %s (%s); rename the inventory's host"
                         % (target.name, _named_by(earlier), earlier.text, _named_by(target), target.text))
        by_name[target.name] = by_text[target.text] = target
    return targets or [_Named("local", "local", "")]


def _named_by(target: _Named) -> str:
    """Where ``target`` was named, as messages say it: the option, the file's line, the inventory's host."""
    return target.where if target.name == target.text else "%s, host %s" % (target.where, target.name)


def _refuse_unusable_files(targets: Sequence[_Named], outcomes: Sequence[Optional[Outcome]]) -> None:
    """Refuse the run when a text of a targets file or inventory cannot be used: those files are used whole.

    Only a text refused as such (64, such as what the SSH config makes of
    it) refuses the file; a target that cannot be reached, or whose local
    root is not a directory, fails on its own while the others run.
    """
    refused = [(target, outcome) for target, outcome in zip(targets, outcomes)
               if outcome is not None and target.where not in ("", "--target")
               and outcome.status == ExitStatus.EX_USAGE]
    if refused:
        shown = ["%s: %s" % (_named_by(target), outcome.error) for target, outcome in refused[:5]]
        if len(refused) > 5:
            shown.append("and %d more" % (len(refused) - 5))
        raise CliError("no target runs, a target of a file cannot be used: " + "; ".join(shown), ExitStatus.EX_USAGE)
