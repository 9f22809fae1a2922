"""The exceptions of brenvo: one class per reason the library gives for a
failure, under brenvo.Error, each carrying the library's failure record."""

from __future__ import annotations

from ._brenvo import _reason_classes


class Error(Exception):
    """A board command that failed, with the library's record of why.

    number is the last-error value (5 access denied, 31 I/O error, 121 time-out,
    1167 not connected, 87 invalid parameter), reason says more than the number
    ("held_by_client", "timed_out", ...), step where it happened ("import",
    "read", ...; None when no board was reached), board the chosen board's
    label ("board 0 (usbip://127.0.0.1:3240/1-1)"), source and node where it
    is, detail the lower layer's own words. Time-outs carry waited_ms and
    budget_ms (0: a transfer's own time-out rather than the set-up's).
    """

    _FIELDS = ("number", "reason", "step", "board", "source", "node", "detail", "waited_ms", "budget_ms",
               "boards")

    def __init__(self, message, *, number=0, reason=None, step=None, board=None, source=None,
                 node=None, detail=None, waited_ms=None, budget_ms=None, boards=()):
        super().__init__(message)
        self.message = message
        self.number = number
        self.reason = reason
        self.step = step
        self.board = board
        self.source = source
        self.node = node
        self.detail = detail
        self.waited_ms = waited_ms
        self.budget_ms = budget_ms
        self.boards = list(boards)

    def __reduce__(self):
        # The record is keyword-only, which Exception's own pickling cannot
        # give back; failures cross process boundaries (multiprocessing,
        # pytest-xdist) with it.
        return _restore, (type(self), self.message, {name: getattr(self, name) for name in self._FIELDS})


class AccessDenied(Error, PermissionError):
    """The system refused access to the board's device node (no udev rule)."""


class Busy(Error):
    """The board is in use by someone else."""


class ClaimedByProgram(Busy):
    """Another program on this machine has claimed the board's interface."""


class HeldByClient(Busy):
    """The USB/IP server lends the board to another client."""


class Refused(Error):
    """The server would not hand the board over, for a reason of its own."""


class Timeout(Error, TimeoutError):
    """No answer within the time-out: a silent server or a mute board."""


class Gone(Error):
    """The board was unplugged, is no longer exported, or its connection dropped."""


class Unreachable(Error):
    """The server's name or address led nowhere."""


class Untrusted(Error):
    """TLS: the server's certificate was not accepted (unknown CA, expired, wrong name)."""


class TlsFailed(Error):
    """TLS: the handshake failed otherwise (refused, or no TLS at the other end)."""


class BadDescriptor(Error):
    """The board described itself in a way that cannot be used."""


class NoSuchEndpoint(Error):
    """The board has no data endpoint at the pipe's address."""


class InvalidRequest(Error):
    """The library refused the request as invalid."""


class InvalidHandle(Error):
    """A pipe that was not open."""


class IoError(Error):
    """A stall or another I/O error, or a transfer that moved too few bytes."""


class InvalidOperand(Error, ValueError):
    """An LED state other than "off", "red" or "green", or an addend outside 0 to 255."""


class InvalidSetting(Error, ValueError):
    """A board setting with an entry that cannot be parsed."""


class NoBoard(Error, LookupError):
    """No board matches the choice."""


class AmbiguousBoard(Error, LookupError):
    """Several boards match the choice; boards lists them."""


def _restore(cls, message, fields):
    return cls(message, **fields)


# The library's reasons name their classes (Failure.cpp's table); the rest are
# this package's own, for what it refuses before asking the library.
_BY_REASON = {reason: globals()[name] for reason, name in _reason_classes()}
_BY_REASON.update(
    invalid_operand=InvalidOperand,
    invalid_setting=InvalidSetting,
    no_board=NoBoard,
    ambiguous=AmbiguousBoard,
)


def class_for(reason: str) -> type[Error]:
    """The exception class for a reason's name; Error for one it does not know."""
    return _BY_REASON.get(reason, Error)
