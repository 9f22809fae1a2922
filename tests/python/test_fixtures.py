"""brenvo's pytest plugin: its fixtures used directly, and in pytest sessions
of their own that find the plugin through its entry point alone."""

import socket
import subprocess
import sys
import textwrap

import pytest

import brenvo


def test_brenvo_board_is_a_virtual_board_by_default(brenvo_board):
    assert isinstance(brenvo_board, brenvo.Board)
    assert brenvo_board.where == "virtual:0"
    assert brenvo_board.add(2, 3) == 5


def test_brenvo_server_exports_one_board_by_default(brenvo_server):
    records = brenvo.boards(brenvo_server.setting)
    assert [record["where"] for record in records] == [brenvo_server.path(0)]
    assert brenvo_server.address == "127.0.0.1"
    assert brenvo_server.wait_for_line("board 1-1: 04d8:0011 exported")


@pytest.mark.brenvo_server(boards=3)
def test_brenvo_server_exports_as_many_boards_as_its_marker_asks(brenvo_server):
    records = brenvo.boards(brenvo_server.setting)
    assert [record["where"] for record in records] == [brenvo_server.path(n) for n in range(3)]
    assert [brenvo_server.board(n).add(n, 10) for n in range(3)] == [10, 11, 12]


def run_session(tmp_path, test_text, *options):
    """A pytest session of its own over one test file; its exit status and output."""
    test = tmp_path / "test_inner.py"
    test.write_text(textwrap.dedent(test_text))
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-q", str(test), *options],
        cwd=tmp_path, capture_output=True, text=True, timeout=120, check=False)
    return run.returncode, run.stdout + run.stderr


@pytest.fixture
def board_program(request):
    program = request.config.getoption("brenvo_board_program")
    assert program, "the ctest command names brenvo-board with --brenvo-board-program"
    return program


def test_the_plugin_is_found_through_its_entry_point(tmp_path):
    status, output = run_session(tmp_path, """
        def test_fixture(brenvo_board):
            assert brenvo_board.add(1, 2) == 3
        """)
    assert status == 0, output
    assert "1 passed" in output


def test_brenvo_boards_names_the_board_of_brenvo_board(tmp_path, brenvo_server):
    status, output = run_session(tmp_path, f"""
        def test_fixture(brenvo_board):
            assert brenvo_board.where == {brenvo_server.path(0)!r}
            brenvo_board.led("green")
        """, "--brenvo-boards", brenvo_server.setting)
    assert status == 0, output
    assert brenvo_server.wait_for_line("board 1-1: red LED off, green LED on")


def test_brenvo_server_is_stopped_after_the_test(tmp_path, board_program):
    record = tmp_path / "server"
    status, output = run_session(tmp_path, f"""
        def test_fixture(brenvo_server):
            with open({str(record)!r}, "w") as out:
                out.write(str(brenvo_server.port))
            assert brenvo_server.board().add(2, 2) == 4
        """, "--brenvo-board-program", board_program)
    assert status == 0, output
    port = int(record.read_text())
    with socket.socket() as probe:
        assert probe.connect_ex(("127.0.0.1", port)) != 0, "brenvo-board still listens after the test"


FIXTURE_FAILURES = [
    pytest.param("brenvo_server", lambda tmp_path: ["--brenvo-board-program", str(tmp_path / "missing")],
                 "brenvo_server needs brenvo-board", id="server-without-brenvo-board"),
    pytest.param("brenvo_board", lambda tmp_path: ["--brenvo-boards", "virtual virtual"],
                 "AmbiguousBoard", id="board-without-a-choice-among-several"),
]


@pytest.mark.parametrize("fixture,options,words", FIXTURE_FAILURES)
def test_a_fixture_that_cannot_be_made_fails_plainly(tmp_path, fixture, options, words):
    status, output = run_session(tmp_path, f"""
        def test_fixture({fixture}):
            pass
        """, *options(tmp_path))
    assert status == 1, output
    assert words in output


def test_brenvo_board_takes_its_choice_from_a_marker_or_an_option(tmp_path):
    status, output = run_session(tmp_path, """
        import pytest

        def test_by_option(brenvo_board):
            assert brenvo_board.where == "virtual:1"

        @pytest.mark.brenvo_board(index=2)
        def test_by_index(brenvo_board):
            assert brenvo_board.where == "virtual:2"

        @pytest.mark.brenvo_board(serial="BRENVO0001")
        def test_by_serial(brenvo_board):
            assert brenvo_board.where == "virtual:0"

        @pytest.mark.brenvo_board(path="virtual:2", index=2)
        def test_by_path_and_index(brenvo_board):
            assert brenvo_board.where == "virtual:2"
        """, "--brenvo-boards", "virtual virtual virtual", "--brenvo-board-path", "virtual:1")
    assert status == 0, output
    assert "4 passed" in output


@pytest.mark.brenvo_server(boards=2)
@pytest.mark.parametrize("option,number", [(("--brenvo-board-index", "0"), 0),
                                           (("--brenvo-board-serial", "BRENVO0002"), 1)],
                         ids=["index", "serial"])
def test_brenvo_board_chooses_by_option_among_the_boards_of_a_server(tmp_path, brenvo_server, option, number):
    status, output = run_session(tmp_path, f"""
        def test_fixture(brenvo_board):
            assert brenvo_board.where == {brenvo_server.path(number)!r}
            assert brenvo_board.add(1, 2) == 3
        """, "--brenvo-boards", brenvo_server.setting, *option)
    assert status == 0, output
