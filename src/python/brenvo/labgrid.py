"""labgrid support for Brenvo's board: the resource BrenvoBoard and the driver
BrenvoDriver, registered with labgrid's target factory when this module is
imported, as an environment file's ``imports:`` key does::

    imports:
      - brenvo.labgrid
    targets:
      main:
        resources:
          BrenvoBoard:
            url: usbip://127.0.0.1:3240/1-1
        drivers:
          BrenvoDriver: {}

and then, in a test, ``target.get_driver("BrenvoDriver").add(2, 3) == 5``.
"""

from __future__ import annotations

from typing import Optional, Tuple

import attr
from labgrid.driver.common import Driver
from labgrid.factory import target_factory
from labgrid.resource.common import Resource
from labgrid.step import step

import brenvo
from brenvo._brenvo import _check_setting


def _split_url(url: str) -> Tuple[str, Optional[str]]:
    """The BRENVO_BOARDS entry a resource's url names, and the USB/IP bus id
    in it, if any: "usbip://HOST:PORT/1-1" is ("usbip://HOST:PORT", "1-1"),
    "usbips://HOST:PORT/1-1?ca=FILE" is ("usbips://HOST:PORT?ca=FILE", "1-1").
    The entry is checked as the library checks it, without asking the server."""
    for scheme in ("usbip://", "usbips://"):
        if not url.lower().startswith(scheme):
            continue
        rest, question, query = url[len(scheme):].partition("?")
        authority, slash, bus_id = rest.partition("/")
        if slash and not bus_id:
            raise ValueError(f"BrenvoBoard url {url!r}: the bus id after '/' is empty")
        entry = scheme + authority + question + query
        if any(c.isspace() or c == "," for c in entry):
            raise ValueError(f"BrenvoBoard url {url!r}: names one source, without spaces or commas")
        try:
            _check_setting(entry)
        except brenvo.InvalidSetting as error:
            raise ValueError(f"BrenvoBoard url {url!r}: {error}") from None
        return entry, bus_id or None
    if url.lower() in ("usb", "virtual"):
        return url.lower(), None
    raise ValueError(f"BrenvoBoard url {url!r}: expected usb, virtual, usbip://HOST[:PORT][/BUSID] or "
                     "usbips://HOST[:PORT][/BUSID][?ca=FILE&cert=FILE&key=FILE]")


def _url_is_valid(instance, attribute, value) -> None:  # pylint: disable=unused-argument
    _split_url(value)


@target_factory.reg_resource
@attr.s(eq=False)
class BrenvoBoard(Resource):
    """A Brenvo board.

    Args:
        url (str): "usb" (this machine's USB buses), "virtual" (a simulated
            board), "usbip://HOST[:PORT][/BUSID]" (a brenvo-board or Linux's
            usbipd; the bus id picks one of several boards it exports) or
            "usbips://HOST[:PORT][/BUSID][?ca=FILE&cert=FILE&key=FILE]" (the
            same over TLS, the query as the library's entry takes it)
        serial (str): the board's serial number, to pick one of several
        timeout_ms (int): each command's set-up and transfer time-out
    """
    url = attr.ib(validator=[attr.validators.instance_of(str), _url_is_valid])
    serial = attr.ib(default=None, validator=attr.validators.optional(attr.validators.instance_of(str)))
    timeout_ms = attr.ib(default=1000, validator=attr.validators.instance_of(int))


@target_factory.reg_driver
@attr.s(eq=False)
class BrenvoDriver(Driver):
    """Drives a BrenvoBoard: its LEDs, its addition and the library's version.

    The board is chosen when the driver is activated, and the driver holds its
    pipes open while active, so that no other client takes the board meanwhile.
    Failures raise brenvo.Error's subclasses.
    """
    bindings = {"board": "BrenvoBoard"}

    def __attrs_post_init__(self):
        super().__attrs_post_init__()
        self._board: Optional[brenvo.Board] = None

    def _choose(self) -> brenvo.Board:
        setting, bus_id = _split_url(self.board.url)
        options = {"setting": setting, "serial": self.board.serial, "timeout_ms": self.board.timeout_ms}
        if bus_id is None:
            return brenvo.Board(**options)
        # The listing names the server as it resolved it ("HOST:PORT"), so
        # the bus id is matched within that.
        wanted = [record for record in brenvo.boards(setting, self.board.timeout_ms)
                  if record["where"].rpartition("/")[2] == bus_id]
        if not wanted:
            raise brenvo.NoBoard(f"{self.board.url}: no board with bus id {bus_id}",
                                 number=1167, reason="no_board", source=setting)
        return brenvo.Board(path=wanted[0]["where"], **options)

    def on_activate(self):
        board = self._choose()
        board.__enter__()
        self._board = board

    def on_deactivate(self):
        if self._board is not None:
            self._board.close()
            self._board = None

    @Driver.check_active
    @step(args=["state"])
    def led(self, state: str) -> None:
        """Switches the LEDs: "off", "red" or "green"."""
        self._board.led(state)

    @Driver.check_active
    @step(args=["a", "b"], result=True)
    def add(self, a: int, b: int) -> int:
        """The board's sum of two bytes, as its low byte."""
        return self._board.add(a, b)

    @Driver.check_active
    @step(result=True)
    def version(self) -> str:
        """The USB access library's version, "1.0.0.0"."""
        return self._board.version()
