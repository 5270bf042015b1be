"""``pelm close [TARGET…]``: end the SSH connections (control masters) that runs left open for their next run."""

import argparse
import os
import sys
from typing import List

from varnik.exit_status import ExitStatus
from varnik.targets.errors import TargetError


def close_command(args: argparse.Namespace) -> int:
    """End the master of each target of ``args`` (every master of ours without one); 0, or 64 for a bad text.

    A target without an open connection is no error: there is nothing to
    end.  Each master that was ended is named on standard output.
    """
    from varnik.targets.openssh.command import SSHCommand
    from varnik.targets.openssh.master import control_directory, end_master, masters
    from varnik.targets.options import SSHOptions

    try:
        directory = control_directory()
    except TargetError as exc:
        sys.stderr.write("pelm: error: %s\n" % exc.message)
        return exc.exit_status
    status = 0
    ended: List[str] = []
    if not args.close_targets:
        for socket in masters(directory):
            if end_master(SSHCommand("pelm-close", SSHOptions()), socket):  # ssh asks the master at ControlPath alone
                ended.append(os.path.basename(socket))
    for text in args.close_targets:
        try:
            command = SSHCommand(text, SSHOptions(ssh_config=args.ssh_config))
        except TargetError as exc:
            sys.stderr.write("pelm: error: %s\n" % exc.message)
            status = ExitStatus.EX_USAGE
            continue
        if end_master(command, os.path.join(directory, command.key())):
            ended.append(text)
    for name in ended:
        sys.stdout.write("closed %s\n" % name)
    return status
