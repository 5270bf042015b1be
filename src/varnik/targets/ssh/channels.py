"""What paramiko does not do for us on a command's channel: hear the signal that ended it, and kill it."""

import weakref
from typing import Callable, cast

from varnik.targets._paramiko import paramiko  # isort: split

from paramiko.common import MSG_CHANNEL_REQUEST, cMSG_CHANNEL_REQUEST  # after the deferral above

#: Linux's signal numbers under the names that the exit-signal message of
#: SSH uses (without "SIG").  The board is Linux whatever this machine is.
_SIGNALS = {
    "HUP": 1, "INT": 2, "QUIT": 3, "ILL": 4, "TRAP": 5, "ABRT": 6, "IOT": 6, "BUS": 7, "FPE": 8, "KILL": 9,
    "USR1": 10, "SEGV": 11, "USR2": 12, "PIPE": 13, "ALRM": 14, "TERM": 15, "STKFLT": 16, "CHLD": 17,
    "CONT": 18, "STOP": 19, "TSTP": 20, "TTIN": 21, "TTOU": 22, "URG": 23, "XCPU": 24, "XFSZ": 25,
    "VTALRM": 26, "PROF": 27, "WINCH": 28, "IO": 29, "POLL": 29, "PWR": 30, "SYS": 31,
}


# paramiko keeps a command's exit status but drops the exit-signal message
# that a server sends instead when a signal ended the command, and it has
# no call that asks the server to signal a command.  Both use private parts
# of paramiko, named beside its version pin in pyproject.toml, and both
# fall back to paramiko's own behaviour where those parts are missing.

#: The exit-signal names heard on channels, until the channels go away.
_exit_signals: "weakref.WeakKeyDictionary[paramiko.Channel, str]" = weakref.WeakKeyDictionary()


def _note_exit_signal(channel: paramiko.Channel, message: paramiko.Message) -> None:
    """Keep the signal name of an exit-signal request on ``channel``; ``message`` is left unread."""
    try:
        request = paramiko.Message(message.get_remainder())
        if request.get_text() == "exit-signal":
            request.get_boolean()  # want-reply
            _exit_signals[channel] = request.get_text()
            channel.status_event.set()
    except Exception:  # a request we cannot read: paramiko's handler deals with it
        pass


def _hear_exit_signals(transport: paramiko.Transport) -> None:
    """Make the channels of ``transport`` note exit-signal messages (see :func:`_exit_status`).

    paramiko looks up the handler of each channel message in the
    transport's ``_channel_handler_table`` (private), where channel requests
    go to ``Channel._handle_request`` (private); this transport gets a copy
    of the table whose handler notes the signal, then calls paramiko's.
    """
    table = getattr(transport, "_channel_handler_table", None)
    handle_request = getattr(paramiko.Channel, "_handle_request", None)
    if handle_request is None or not isinstance(table, dict) or table.get(MSG_CHANNEL_REQUEST) is not handle_request:
        return  # done already; or another paramiko, where a command killed by a signal gives rc -1
    paramikos = cast(Callable[[paramiko.Channel, paramiko.Message], None], handle_request)

    def on_request(channel: paramiko.Channel, message: paramiko.Message) -> None:
        _note_exit_signal(channel, message)
        paramikos(channel, message)

    own = dict(table)  # a copy for this transport alone
    own[MSG_CHANNEL_REQUEST] = on_request
    setattr(transport, "_channel_handler_table", own)  # noqa: B010  (private: paramiko's stubs leave it out)


def _has_status(channel: paramiko.Channel) -> bool:
    """Whether the server has said how the command of ``channel`` ended."""
    return channel.exit_status != -1 or channel in _exit_signals


def _exit_status(channel: paramiko.Channel) -> int:
    """The exit status of ``channel``'s command: its own, 128 + N for signal N, or -1 without either."""
    if channel.status_event.is_set() and channel.exit_status != -1:
        return int(channel.exit_status)
    name = _exit_signals.get(channel, "").upper()
    number = _SIGNALS.get(name[3:] if name.startswith("SIG") else name)
    return 128 + number if number else -1


def _kill(channel: paramiko.Channel, name: str = "KILL") -> None:
    """Ask the server to kill the command of ``channel`` and what it started (with signal ``name``).

    OpenSSH's server sends the signal to the command's process group, for
    logins other than root.  A command that runs as another user through
    sudo is out of the login user's reach: sudo passes on a TERM to it,
    where a KILL would end sudo alone and leave the command running.  paramiko has no call for a "signal" request:
    the message is sent with the transport's private ``_send_user_message``.
    """
    transport = channel.get_transport()
    send = getattr(transport, "_send_user_message", None)
    if send is None or channel.closed:
        return
    message = paramiko.Message()
    message.add_byte(cMSG_CHANNEL_REQUEST)
    message.add_int(channel.remote_chanid)
    message.add_string("signal")
    message.add_boolean(False)
    message.add_string(name)
    try:
        send(message)
    except Exception:  # the connection is gone: so is the channel
        pass
