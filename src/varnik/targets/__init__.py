"""Targets: the machines that hosts drive.

:func:`open_target` makes a target from the text a user writes for it:

``local`` (or None)
    this machine, below the default root directory
    (:func:`varnik.targets.local.default_root`);
``local:DIR``
    this machine, below the directory DIR;
``ssh://[user@]host[:port]``
    a machine reached over SSH;
any other word
    a host alias of the user's ``~/.ssh/config`` (or a plain host name),
    reached over SSH.
"""

from typing import Any, Optional

from varnik.targets.base import RunResult, Target
from varnik.targets.errors import TargetError

__all__ = ["RunResult", "Target", "TargetError", "open_target", "LOCAL_OPTIONS"]

#: Options that only the local target takes; every other option goes to SSH targets.
LOCAL_OPTIONS = frozenset({"root", "python"})


def open_target(text: Optional[str], **options: Any) -> Target:
    """Make the target that ``text`` names (see the module documentation).

    ``options`` are settings of the target.  The local target takes
    ``root`` (used unless the text names a root), ``python`` and
    ``timeout`` (seconds a command may run), and leaves any other option
    aside, so that one set of options can serve a list of targets of mixed
    kinds.  An SSH target takes every option but ``root`` and ``python``
    (see :data:`varnik.targets.ssh_config.OPTIONS`: ``identity``,
    ``password_env``, ``connect_timeout``, ``accept_new_host_key``,
    ``timeout``, ...) and refuses one it does not know with TypeError.
    """
    if text is not None and not isinstance(text, str):
        raise TypeError("a target is named by a str, not %s" % type(text).__name__)
    if text is None or text == "local" or text.startswith("local:"):
        from varnik.targets.local import LocalTarget

        root = options.get("root")
        if text is not None and text.startswith("local:"):
            root = text[len("local:"):]
            if not root:
                raise ValueError("target %r names no root directory after 'local:'" % text)
        return LocalTarget(root=root, python=options.get("python"), timeout=options.get("timeout"),
                           name=text or "local")
    if not text or text.isspace():
        raise ValueError("an empty target name")
    from varnik.targets.ssh import SSHTarget

    ssh_options = {k: v for k, v in options.items() if k not in LOCAL_OPTIONS}
    return SSHTarget.from_text(text, **ssh_options)
