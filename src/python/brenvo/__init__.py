"""Brenvo's board (USB id 04d8:0011) from Python: its red and green LED and its
addition, on a board on this machine, behind a USB/IP server, or simulated.

    import brenvo
    print(brenvo.boards("virtual"))
    board = brenvo.Board(setting="virtual")
    board.led("red")
    assert board.add(2, 3) == 5

Failures raise subclasses of brenvo.Error that carry the library's record.
brenvo.pytest_plugin gives pytest the fixtures brenvo_board and brenvo_server;
brenvo.labgrid gives labgrid the resource BrenvoBoard and the driver BrenvoDriver.
"""

from ._brenvo import Board, boards
from ._errors import (
    AccessDenied,
    AmbiguousBoard,
    BadDescriptor,
    Busy,
    ClaimedByProgram,
    Error,
    Gone,
    HeldByClient,
    InvalidHandle,
    InvalidOperand,
    InvalidRequest,
    InvalidSetting,
    IoError,
    NoBoard,
    NoSuchEndpoint,
    Refused,
    Timeout,
    TlsFailed,
    Unreachable,
    Untrusted,
)
from ._version import __version__

__all__ = [
    "Board", "boards", "Error", "AccessDenied", "AmbiguousBoard", "BadDescriptor", "Busy",
    "ClaimedByProgram", "Gone", "HeldByClient", "InvalidHandle", "InvalidOperand", "InvalidRequest",
    "InvalidSetting", "IoError", "NoBoard", "NoSuchEndpoint", "Refused", "Timeout", "TlsFailed", "Unreachable",
    "Untrusted",
    "__version__",
]
