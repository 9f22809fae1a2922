# Type hints for the compiled module brenvo._brenvo.
from types import TracebackType
from typing import Literal, Optional, TypedDict

class BoardRecord(TypedDict):
    """One board as brenvo.boards() and `brenvo-cli list --json` give it."""
    instance: int
    source: str
    where: str
    serial: Optional[str]
    vendor_id: str
    product_id: str

def boards(setting: Optional[str] = None, timeout_ms: int = 1000) -> list[BoardRecord]:
    """The matching boards of every source that `setting` names (None: BRENVO_BOARDS)."""

def _reason_classes() -> list[tuple[str, str]]: ...

def _check_setting(setting: str) -> None:
    """Raises InvalidSetting where the library cannot use `setting`; asks no source."""

class Board:
    """One board, chosen by index, serial or path, refusing to guess between several."""
    def __init__(
        self,
        index: Optional[int] = None,
        serial: Optional[str] = None,
        path: Optional[str] = None,
        setting: Optional[str] = None,
        timeout_ms: int = 1000,
    ) -> None: ...
    def led(self, state: Literal["off", "red", "green"]) -> None:
        """Switches the LEDs: all off, red on or green on."""
    def add(self, a: int, b: int) -> int:
        """The board's sum of two bytes (0 to 255 each), as its low byte."""
    def version(self) -> str:
        """The USB access library's version, "1.0.0.0"."""
    def close(self) -> None:
        """Closes the pipes a `with` block holds."""
    def __enter__(self) -> "Board": ...
    def __exit__(
        self,
        exc_type: Optional[type[BaseException]],
        exc: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None: ...
    @property
    def listing(self) -> BoardRecord: ...
    @property
    def instance(self) -> int: ...
    @property
    def where(self) -> str: ...
    @property
    def serial(self) -> Optional[str]: ...
    @property
    def timeout_ms(self) -> int: ...
