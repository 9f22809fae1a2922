"""pytest fixtures for Brenvo's board, loaded through the package's pytest11
entry point whenever brenvo is installed:

brenvo_board
    A brenvo.Board: the board that ``--brenvo-boards SETTING`` names, or a
    virtual board without it. Where the setting has several, one is chosen
    as brenvo.Board chooses, by ``@pytest.mark.brenvo_board(index=N,
    serial=TEXT, path=WHERE)`` or, for the whole session,
    ``--brenvo-board-index``, ``--brenvo-board-serial`` and
    ``--brenvo-board-path`` (a test's marker, where it has one, instead).
brenvo_server
    A brenvo-board on a free loopback port, stopped after the test. It exports
    one board, or as many as ``@pytest.mark.brenvo_server(boards=N)`` asks;
    ``mute=True`` starts it with --mute-replies (additions never answered).
    brenvo-board is looked for on PATH unless ``--brenvo-board-program`` names it.
"""

from __future__ import annotations

import os
import shutil
import signal
import subprocess
import threading
from typing import Iterator, List, Optional, Sequence

import pytest

import brenvo


def pytest_addoption(parser: pytest.Parser) -> None:
    group = parser.getgroup("brenvo")
    group.addoption("--brenvo-boards", metavar="SETTING", default=None,
                    help="where brenvo_board's board is, as BRENVO_BOARDS names it "
                         "(default: a virtual board)")
    group.addoption("--brenvo-board-index", metavar="N", type=int, default=None,
                    help="brenvo_board's board by its instance index, where the setting has several")
    group.addoption("--brenvo-board-serial", metavar="TEXT", default=None,
                    help="brenvo_board's board by its serial number")
    group.addoption("--brenvo-board-path", metavar="WHERE", default=None,
                    help="brenvo_board's board by its place, as brenvo-cli list shows it")
    group.addoption("--brenvo-board-program", metavar="PATH", default=None,
                    help="the brenvo-board that brenvo_server starts (default: brenvo-board on PATH)")


def pytest_configure(config: pytest.Config) -> None:
    config.addinivalue_line(
        "markers", "brenvo_server(boards=1, mute=False): how brenvo_server starts brenvo-board")
    config.addinivalue_line(
        "markers", "brenvo_board(index=None, serial=None, path=None): which board brenvo_board chooses")


class BrenvoServer:
    """A running brenvo-board: its address, port and boards, and what it has logged."""

    #: How long brenvo-board may take to start listening, or to stop.
    START_SECONDS = 10.0
    STOP_SECONDS = 5.0

    def __init__(self, program: str, boards: int = 1, mute: bool = False, arguments: Sequence[str] = ()) -> None:
        command = [program, "--boards", str(boards), "--address", "127.0.0.1", "--port", "0", *arguments]
        if mute:
            command.append("--mute-replies")
        self.boards = boards
        self._lines: List[str] = []
        self._changed = threading.Condition()
        self._process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True, bufsize=1)
        first = self._first_line()
        # "listening on 127.0.0.1:PORT"
        if not first.startswith("listening on "):
            self.stop()
            raise RuntimeError(f"{program} did not start listening: {first!r}")
        self.address, _, port = first[len("listening on "):].rpartition(":")
        self.port = int(port)
        # The rest of its log is read as it comes, so that it never fills a pipe.
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _first_line(self) -> str:
        result: List[str] = []
        reader = threading.Thread(target=lambda: result.append(self._process.stdout.readline()),
                                  daemon=True)
        reader.start()
        reader.join(self.START_SECONDS)
        return result[0].rstrip("\n") if result else ""

    def _read(self) -> None:
        for line in self._process.stdout:
            with self._changed:
                self._lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    @property
    def pid(self) -> int:
        """brenvo-board's process id."""
        return self._process.pid

    @property
    def setting(self) -> str:
        """The BRENVO_BOARDS entry for this server: "usbip://127.0.0.1:PORT"."""
        return f"usbip://{self.address}:{self.port}"

    def bus_id(self, number: int) -> str:
        """The bus id of board `number` (0 for the first): "1-1", "1-2", ..."""
        return f"1-{number + 1}"

    def path(self, number: int) -> str:
        """Where brenvo lists board `number`: "usbip://127.0.0.1:PORT/1-1"."""
        return f"{self.setting}/{self.bus_id(number)}"

    def board(self, number: int = 0, timeout_ms: int = 1000) -> brenvo.Board:
        """A brenvo.Board for one of this server's boards."""
        return brenvo.Board(setting=self.setting, path=self.path(number), timeout_ms=timeout_ms)

    def lines(self) -> List[str]:
        """What brenvo-board has logged so far, after its listening line."""
        with self._changed:
            return list(self._lines)

    def wait_for_line(self, line: str, timeout: float = 5.0) -> bool:
        """Whether brenvo-board logs `line` within `timeout` seconds."""
        with self._changed:
            return self._changed.wait_for(lambda: line in self._lines, timeout)

    def stop(self) -> Optional[int]:
        """Stops it as Ctrl-C does; its exit status."""
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGINT)
            try:
                self._process.wait(self.STOP_SECONDS)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        return self._process.returncode


def _board_program(config: pytest.Config) -> str:
    program = config.getoption("brenvo_board_program") or shutil.which("brenvo-board")
    if not program or not os.access(program, os.X_OK):
        pytest.fail("brenvo_server needs brenvo-board: install it or pass --brenvo-board-program PATH",
                    pytrace=False)
    return program


@pytest.fixture
def brenvo_server(request: pytest.FixtureRequest) -> Iterator[BrenvoServer]:
    """A brenvo-board on a free loopback port (see the module's help)."""
    marker = request.node.get_closest_marker("brenvo_server")
    options = dict(marker.kwargs) if marker else {}
    server = BrenvoServer(_board_program(request.config), **options)
    try:
        yield server
    finally:
        server.stop()


@pytest.fixture
def brenvo_board(request: pytest.FixtureRequest) -> Iterator[brenvo.Board]:
    """The board that --brenvo-boards names, or a virtual board; chosen by
    the brenvo_board marker or the --brenvo-board-* options (see the module's help)."""
    setting = request.config.getoption("brenvo_boards") or "virtual"
    parts = ("index", "serial", "path")
    marker = request.node.get_closest_marker("brenvo_board")
    if marker:
        unknown = set(marker.kwargs) - set(parts)
        if unknown or marker.args:
            pytest.fail(f"brenvo_board takes index=, serial= and path=, not {sorted(unknown) or marker.args}",
                        pytrace=False)
        choice = dict(marker.kwargs)
    else:
        choice = {part: request.config.getoption(f"brenvo_board_{part}") for part in parts}
    board = brenvo.Board(setting=setting, **choice)
    try:
        yield board
    finally:
        board.close()
