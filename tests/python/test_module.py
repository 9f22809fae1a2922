"""The brenvo module against the virtual board and against brenvo-board:
listing, choosing, every command, and the exception each failure raises."""

import ast
import inspect
import json
import pathlib
import pickle
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import brenvo

# A time-out's bound: the time-out itself, and this much for the rest.
SLACK_SECONDS = 0.5


def cli_listing(cli_program, setting):
    run = subprocess.run([cli_program, "--boards", setting, "list", "--json"],
                         capture_output=True, text=True, timeout=30, check=False)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


@pytest.mark.parametrize("setting", ["virtual", "virtual virtual virtual"], ids=["one", "three"])
def test_boards_are_the_records_of_cli_list_json(cli_program, setting):
    assert brenvo.boards(setting) == cli_listing(cli_program, setting)


@pytest.mark.brenvo_server(boards=2)
def test_boards_over_usbip_are_the_records_of_cli_list_json(cli_program, brenvo_server):
    setting = f"{brenvo_server.setting} virtual"
    records = brenvo.boards(setting)
    assert [record["where"] for record in records] == [brenvo_server.path(0), brenvo_server.path(1), "virtual:0"]
    assert records == cli_listing(cli_program, setting)


def test_boards_reads_the_environment_when_no_setting_is_given(monkeypatch):
    monkeypatch.setenv("BRENVO_BOARDS", "virtual,virtual")
    assert [record["where"] for record in brenvo.boards()] == ["virtual:0", "virtual:1"]


def test_boards_warns_of_a_source_that_cannot_be_asked_when_another_answers(closed_port):
    with pytest.warns(RuntimeWarning, match=f"127.0.0.1:{closed_port}"):
        records = brenvo.boards(f"virtual usbip://127.0.0.1:{closed_port}")
    assert [record["where"] for record in records] == ["virtual:0"]


CHOICES = [
    pytest.param({}, "virtual:0", id="the-only-board"),
    pytest.param({"index": 1}, "virtual:1", id="by-index"),
    pytest.param({"serial": "BRENVO0003"}, "virtual:2", id="by-serial"),
    pytest.param({"path": "virtual:1"}, "virtual:1", id="by-path"),
    pytest.param({"index": 2, "serial": "BRENVO0003"}, "virtual:2", id="index-and-serial-agree"),
]


@pytest.mark.parametrize("choice,where", CHOICES)
def test_a_board_is_chosen_as_brenvo_cli_chooses(choice, where):
    setting = "virtual" if not choice else "virtual virtual virtual"
    board = brenvo.Board(setting=setting, **choice)
    assert board.where == where
    assert board.listing["where"] == where
    assert board.instance == int(where.rpartition(":")[2])


def test_several_boards_are_never_guessed_between():
    with pytest.raises(brenvo.AmbiguousBoard) as raised:
        brenvo.Board(setting="virtual virtual")
    error = raised.value
    assert (error.number, error.reason) == (87, "ambiguous")
    assert [board["serial"] for board in error.boards] == ["BRENVO0001", "BRENVO0002"]


@pytest.mark.parametrize("choice, named", [({"index": 3}, "index=3"), ({"serial": "NOPE"}, "serial=NOPE"),
                                           ({"path": "virtual:9"}, "path=virtual:9"),
                                           ({"index": 0, "serial": "BRENVO0002"}, "index=0 serial=BRENVO0002")],
                         ids=["index", "serial", "path", "index-and-serial-disagree"])
def test_a_choice_that_matches_nothing_raises_no_board(choice, named):
    with pytest.raises(brenvo.NoBoard) as raised:
        brenvo.Board(setting="virtual virtual", **choice)
    assert (raised.value.number, raised.value.reason) == (1167, "no_board")
    assert str(raised.value).startswith(f"no board matches {named} (boards from: ")


@pytest.mark.parametrize("setting", ["bogus", "usbip://", "usbip://host:99999"], ids=["word", "no-host", "port"])
def test_a_setting_that_does_not_parse_raises_invalid_setting(setting):
    with pytest.raises(brenvo.InvalidSetting) as raised:
        brenvo.boards(setting)
    assert isinstance(raised.value, ValueError)
    assert raised.value.number == 87


SUMS = [(2, 3, 5), (0, 0, 0), (255, 1, 0), (200, 100, 44), (255, 255, 254)]


@pytest.mark.parametrize("a,b,total", SUMS, ids=[f"{a}+{b}" for a, b, _ in SUMS])
def test_add_on_the_virtual_board(brenvo_board, a, b, total):
    assert brenvo_board.add(a, b) == total


@pytest.mark.parametrize("a,b,total", SUMS, ids=[f"{a}+{b}" for a, b, _ in SUMS])
def test_add_over_usbip(brenvo_server, a, b, total):
    assert brenvo_server.board().add(a, b) == total
    assert brenvo_server.wait_for_line(f"board 1-1: {a} + {b} = {total}")


LEDS = [("red", "red LED on, green LED off"), ("green", "red LED off, green LED on"),
        ("off", "red LED off, green LED off")]


@pytest.mark.parametrize("state,logged", LEDS, ids=[state for state, _ in LEDS])
def test_led_over_usbip_switches_the_board(brenvo_server, state, logged):
    board = brenvo_server.board()
    if state == "off":
        board.led("red")
    board.led(state)
    assert brenvo_server.wait_for_line(f"board 1-1: {logged}")


def test_version_is_the_library_version(brenvo_board):
    assert brenvo_board.version() == "1.0.0.0"


def test_a_with_block_holds_the_board_against_other_clients(brenvo_server):
    board = brenvo_server.board()
    with board as held:
        assert held is board
        assert board.add(2, 3) == 5
        with pytest.raises(brenvo.HeldByClient):
            brenvo_server.board().add(1, 1)
        assert board.add(4, 4) == 8
    # Released: another client gets it, once the library's short linger ends.
    assert brenvo_server.board().add(1, 1) == 2


BAD_OPERANDS = [(256, 1), (-1, 1), (1, 2**70), ("2", 3), (2.0, 3), (True, 1), (None, 1)]


@pytest.mark.parametrize("a,b", BAD_OPERANDS, ids=[repr(pair) for pair in BAD_OPERANDS])
def test_a_bad_operand_raises_invalid_operand_before_the_board_is_asked(brenvo_server, a, b):
    board = brenvo_server.board()
    with pytest.raises(brenvo.InvalidOperand) as raised:
        board.add(a, b)
    assert isinstance(raised.value, ValueError)
    assert (raised.value.number, raised.value.reason, raised.value.step) == (87, "invalid_operand", None)
    # An addition after it is the first the board logs.
    assert board.add(1, 1) == 2
    assert brenvo_server.wait_for_line("board 1-1: 1 + 1 = 2")
    additions = [line for line in brenvo_server.lines() if " = " in line]
    assert additions == ["board 1-1: 1 + 1 = 2"], "the board was asked"


def test_a_bad_led_state_raises_invalid_operand(brenvo_board):
    with pytest.raises(brenvo.InvalidOperand, match="'blue' is not off, red or green"):
        brenvo_board.led("blue")


@pytest.mark.brenvo_server(mute=True)
def test_a_mute_board_times_out_within_the_time_out(brenvo_server):
    board = brenvo_server.board(timeout_ms=300)
    started = time.monotonic()
    with pytest.raises(brenvo.Timeout) as raised:
        board.add(2, 3)
    elapsed = time.monotonic() - started
    error = raised.value
    assert isinstance(error, TimeoutError)
    assert (error.number, error.reason, error.step) == (121, "timed_out", "read")
    assert error.waited_ms == 300
    assert error.board == f"board 0 ({brenvo_server.path(0)})"
    assert 0.3 <= elapsed < 0.3 + SLACK_SECONDS


def test_a_silent_server_times_out_within_the_set_up_budget(silent_server):
    started = time.monotonic()
    with pytest.raises(brenvo.Timeout) as raised:
        brenvo.Board(setting=f"usbip://127.0.0.1:{silent_server}", timeout_ms=400)
    elapsed = time.monotonic() - started
    assert (raised.value.number, raised.value.step, raised.value.budget_ms) == (121, "device_list", 400)
    assert elapsed < 0.4 + SLACK_SECONDS


def test_an_unreachable_server_raises_unreachable(closed_port):
    with pytest.raises(brenvo.Unreachable) as raised:
        brenvo.boards(f"usbip://127.0.0.1:{closed_port}")
    error = raised.value
    assert (error.number, error.reason, error.step) == (1167, "unreachable", "connect")
    assert error.source == f"usbip://127.0.0.1:{closed_port}"


# The TLS part is loaded once a process, so each case runs in a python3 of its
# own: the module finds the part built beside it (a usbips:// entry then gets
# as far as the network), and one it cannot load is a TLS failure.
@pytest.mark.parametrize("part, says", [
    (None, "unreachable connect"),
    ("missing.so", "tls_failed handshake TLS support is not installed: {part}: cannot open shared object file"),
], ids=["built", "missing"])
def test_a_usbips_entry_loads_the_tls_part_or_fails_its_handshake(closed_port, tmp_path, monkeypatch, part, says):
    if part:
        part = str(tmp_path / part)
        monkeypatch.setenv("BRENVO_TLS_PART", part)
    code = f"""
import brenvo
try:
    brenvo.boards("usbips://127.0.0.1:{closed_port}")
except brenvo.Error as error:
    print(error.reason, error.step, error.detail or "")
"""
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30, check=False)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(says.format(part=part)), run.stdout


def test_a_board_whose_server_stops_is_gone(brenvo_server):
    board = brenvo_server.board()
    with board as held:
        assert held is board
        assert board.add(2, 3) == 5
        brenvo_server.stop()
        with pytest.raises(brenvo.Gone) as raised:
            board.add(2, 3)
    assert (raised.value.number, raised.value.reason) == (1167, "gone")


def test_a_held_board_raises_busy_held_by_client_within_the_time_out(brenvo_server):
    holder = brenvo_server.board()
    with holder:
        started = time.monotonic()
        with pytest.raises(brenvo.Busy) as raised:
            brenvo_server.board(timeout_ms=1000).led("red")
        elapsed = time.monotonic() - started
    error = raised.value
    assert isinstance(error, brenvo.HeldByClient)
    assert (error.number, error.reason, error.step) == (5, "held_by_client", "import")
    assert elapsed < 1.0 + SLACK_SECONDS


def test_a_failure_crosses_a_process_boundary_with_its_record(silent_server):
    with pytest.raises(brenvo.Timeout) as raised:
        brenvo.boards(f"usbip://127.0.0.1:{silent_server}", timeout_ms=100)
    copy = pickle.loads(pickle.dumps(raised.value))
    assert type(copy) is brenvo.Timeout
    assert str(copy) == str(raised.value)
    fields = ("number", "reason", "step", "source", "waited_ms", "budget_ms")
    assert [getattr(copy, name) for name in fields] == [getattr(raised.value, name) for name in fields]
    assert copy.budget_ms == 100


def test_every_reason_the_library_gives_has_a_class_of_its_own():
    named = brenvo._brenvo._reason_classes()
    reasons = [reason for reason, _ in named]
    classes = [brenvo._errors.class_for(reason) for reason in reasons]
    assert [cls.__name__ for cls in classes] == [name for _, name in named]
    assert brenvo.Error not in classes
    assert len(set(classes)) == len(reasons)
    assert all(issubclass(cls, brenvo.Error) for cls in classes)


@pytest.mark.brenvo_server(boards=2)
def test_two_threads_drive_two_boards_at_once(brenvo_server):
    boards = [brenvo_server.board(0), brenvo_server.board(1)]
    answers = [[], []]

    def drive(number):
        for a in range(50):
            answers[number].append(boards[number].add(a, number + 1))

    threads = [threading.Thread(target=drive, args=(number,)) for number in (0, 1)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert answers == [[a + 1 for a in range(50)], [a + 2 for a in range(50)]]
    # brenvo-board answers before it logs.
    assert brenvo_server.wait_for_line("board 1-1: 49 + 1 = 50")
    assert brenvo_server.wait_for_line("board 1-2: 49 + 2 = 51")


@pytest.mark.brenvo_server(boards=2, mute=True)
def test_waits_on_two_boards_overlap_and_python_runs_meanwhile(brenvo_server):
    """The GIL is released during an exchange: two boards that never answer
    cost one time-out, not two, and another thread keeps running."""
    boards = [brenvo_server.board(number, timeout_ms=600) for number in (0, 1)]
    # Each board opened once, so that the waits below are the reads alone.
    for board in boards:
        board.led("off")
    failures = []

    def wait_on(board):
        try:
            board.add(1, 1)
        except brenvo.Timeout as error:
            failures.append(error)

    def wait_on_both():
        threads = [threading.Thread(target=wait_on, args=(board,)) for board in boards]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()

    ticks, elapsed = _ticks_during(wait_on_both)
    assert len(failures) == 2
    assert elapsed < 2 * 0.6, f"the two waits took {elapsed:.2f} s: they did not overlap"
    _assert_python_ran(ticks, elapsed)


def _ticks_during(call):
    """How often another thread ran, 10 ms apart, while `call` ran; and how long it took."""
    ticks = 0
    done = threading.Event()

    def count():
        nonlocal ticks
        while not done.is_set():
            ticks += 1
            time.sleep(0.01)

    counter = threading.Thread(target=count)
    counter.start()
    started = time.monotonic()
    try:
        call()
    finally:
        elapsed = time.monotonic() - started
        done.set()
        counter.join()
    return ticks, elapsed


def _assert_python_ran(ticks, elapsed):
    # About 60 in 0.6 s at 10 ms a tick; a GIL held through the wait leaves one or two.
    assert ticks >= 10, f"another thread ran only {ticks} times in {elapsed:.2f} s"


LOOK_UPS = [pytest.param(lambda setting: brenvo.boards(setting, timeout_ms=600), id="boards"),
            pytest.param(lambda setting: brenvo.Board(setting=setting, timeout_ms=600), id="Board")]


@pytest.mark.parametrize("look_up", LOOK_UPS)
def test_a_look_up_waiting_on_a_silent_server_lets_python_run(silent_server, look_up):
    def wait():
        with pytest.raises(brenvo.Timeout):
            look_up(f"usbip://127.0.0.1:{silent_server}")

    _assert_python_ran(*_ticks_during(wait))


# A board that misbehaves once imported: the exception, its reason and step.
MISBEHAVING = [
    pytest.param("refuses-import", brenvo.Refused, "refused", "import", 5, id="refused-import"),
    pytest.param("stalls", brenvo.IoError, "io_error", "write", 31, id="stalled-endpoint"),
    pytest.param("answers-nothing", brenvo.IoError, "io_error", "read", 31, id="empty-answer"),
    pytest.param("no-endpoint-1", brenvo.NoSuchEndpoint, "no_such_endpoint", "open", 87, id="no-endpoint-1"),
    pytest.param("no-endpoints", brenvo.BadDescriptor, "bad_descriptor", "read_configuration", 31,
                 id="no-endpoints"),
    pytest.param("short-configuration", brenvo.BadDescriptor, "bad_descriptor", "read_configuration", 31,
                 id="short-configuration"),
]


@pytest.mark.parametrize("fake_board,cls,reason,step,number", MISBEHAVING, indirect=["fake_board"])
def test_a_board_that_misbehaves_raises_its_reason(fake_board, cls, reason, step, number):
    board = brenvo.Board(setting=fake_board)
    with pytest.raises(cls) as raised:
        board.add(2, 3)
    error = raised.value
    assert (error.reason, error.step, error.number) == (reason, step, number)


def test_the_choice_may_be_given_in_the_order_of_the_signature():
    board = brenvo.Board(1, None, None, "virtual virtual")
    assert board.where == "virtual:1"


def _stub_names(tree):
    return {node.name for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}


def _stub():
    return ast.parse(pathlib.Path(brenvo._brenvo.__file__).with_name("_brenvo.pyi").read_text())


def test_the_type_stub_names_what_the_compiled_module_has():
    stub = _stub()
    compiled = {name for name in dir(brenvo._brenvo) if not name.startswith("__")}
    assert _stub_names(stub) - {"BoardRecord"} == compiled
    board_stub = next(node for node in stub.body if isinstance(node, ast.ClassDef) and node.name == "Board")
    methods = {name for name in dir(brenvo.Board) if not name.startswith("_") or name in ("__enter__", "__exit__")}
    assert _stub_names(board_stub) == methods | {"__init__"}


# What the stub's more precise types say in pybind11's signatures: the
# record is a dict, a choice of words a str, typing's List and Tuple
# lower-case, the class without its module; `object` takes any type.
STUB_ERASURES = [(r"\bBoardRecord\b", "dict"), (r"\bLiteral\[[^]]*\]", "str"), (r"[\"']", "")]
COMPILED_ERASURES = [(r"\bList\[", "list["), (r"\bTuple\[", "tuple["), (r"\bbrenvo\._brenvo\.", "")]


def _erased(annotation, erasures):
    text = "" if annotation is None else ast.unparse(annotation)
    for pattern, replacement in erasures:
        text = re.sub(pattern, replacement, text)
    return text


def _signature(function, erasures, name):
    """A def's parameters after self, each (name, type, default), and its return type."""
    arguments = function.args
    defaults = [None] * (len(arguments.args) - len(arguments.defaults)) + arguments.defaults
    parameters = [(argument.arg, _erased(argument.annotation, erasures),
                   None if default is None else ast.literal_eval(default))
                  for argument, default in zip(arguments.args, defaults)]
    if parameters and parameters[0][0] in ("self", "arg0") and parameters[0][1] in ("", "Board"):
        parameters = parameters[1:]
    assert not (arguments.vararg or arguments.kwarg or arguments.kwonlyargs), name
    return parameters, _erased(function.returns, erasures)


def _compiled_signature(name, attribute):
    # pybind11 writes the signature as the docstring's first line; a
    # property's getter writes it without the name.
    text = (attribute.fget if isinstance(attribute, property) else attribute).__doc__.splitlines()[0]
    if text.startswith("("):
        text = name + text
    function = ast.parse(f"def {text}: ...").body[0]
    return _signature(function, COMPILED_ERASURES, name)


def _stub_functions():
    for node in _stub().body:
        if isinstance(node, ast.FunctionDef):
            yield node.name, node, getattr(brenvo._brenvo, node.name)
        elif isinstance(node, ast.ClassDef) and node.name == "Board":
            for method in node.body:
                if isinstance(method, ast.FunctionDef):
                    yield f"Board.{method.name}", method, inspect.getattr_static(brenvo.Board, method.name)


def _fits(stub_type, compiled_type):
    return compiled_type == "object" or stub_type == compiled_type


def test_the_type_stub_gives_each_name_the_compiled_signature():
    for name, stub_function, compiled in _stub_functions():
        is_property = any(ast.unparse(decorator) == "property" for decorator in stub_function.decorator_list)
        assert is_property == isinstance(compiled, property), name
        stub_parameters, stub_return = _signature(stub_function, STUB_ERASURES, name)
        compiled_parameters, compiled_return = _compiled_signature(stub_function.name, compiled)
        assert [(p, d) for p, _, d in stub_parameters] == [(p, d) for p, _, d in compiled_parameters], name
        for (parameter, stub_type, _), (_, compiled_type, _) in zip(stub_parameters, compiled_parameters):
            assert _fits(stub_type, compiled_type), f"{name}({parameter}): {stub_type} / {compiled_type}"
        assert _fits(stub_return, compiled_return), f"{name} -> {stub_return} / {compiled_return}"


def test_every_command_has_a_docstring():
    for function in (brenvo.boards, brenvo.Board, brenvo.Board.led, brenvo.Board.add, brenvo.Board.version):
        assert function.__doc__ and len(function.__doc__.strip()) > 20, function


@pytest.mark.brenvo_server(mute=True)
def test_ctrl_c_ends_a_long_wait_for_an_answer_at_once_and_holds_nothing(brenvo_server):
    board = brenvo_server.board(timeout_ms=20000)
    # SIGINT at the main thread 0.3 s into the wait, as Ctrl-C sends it.
    timer = threading.Timer(0.3, signal.raise_signal, (signal.SIGINT,))
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            board.add(2, 3)
    finally:
        timer.cancel()
    elapsed = time.monotonic() - started
    assert elapsed < 0.3 + 0.15, f"KeyboardInterrupt after {elapsed:.2f} s"
    # The import was let go with the pipes: another client can hold the
    # board (entering raises HeldByClient otherwise).
    with brenvo_server.board(timeout_ms=2000):
        pass


TIMEOUTS = [(0, ValueError, "needs at least 1 ms"), (-5, ValueError, "needs at least 1 ms"),
            (3600001, ValueError, "needs at most 3600000 ms"), (2**70, ValueError, "needs at most 3600000 ms"),
            (True, TypeError, "is not an integer"), (1.5, TypeError, "is not an integer")]


@pytest.mark.parametrize("timeout,kind,words", TIMEOUTS, ids=[repr(t) for t, _, _ in TIMEOUTS])
def test_timeout_ms_takes_the_rule_of_the_cli_timeout(timeout, kind, words):
    for make in (lambda: brenvo.Board(setting="virtual", timeout_ms=timeout),
                 lambda: brenvo.boards("virtual", timeout_ms=timeout)):
        with pytest.raises(kind, match=words):
            make()


def test_timeout_ms_of_an_hour_is_taken():
    assert brenvo.Board(setting="virtual", timeout_ms=3600000).add(2, 3) == 5


@pytest.mark.parametrize("setting", [None, "virtual"], ids=["environment", "setting"])
def test_brenvo_capture_holds_whichever_way_the_sources_are_named(monkeypatch, tmp_path, setting):
    monkeypatch.setenv("BRENVO_BOARDS", "virtual")
    capture = tmp_path / "board.pcap"
    monkeypatch.setenv("BRENVO_CAPTURE", str(capture))
    board = brenvo.Board(setting=setting)
    assert board.add(2, 3) == 5
    del board
    data = capture.read_bytes()
    assert data[:4] == bytes.fromhex("d4c3b2a1"), "a pcap file"
    assert bytes([0, 2, 3]) in data, "the addition's packet"


@pytest.mark.parametrize("setting", [None, "virtual"], ids=["environment", "setting"])
def test_brenvo_capture_that_cannot_be_written_is_refused_before_any_board_is_asked(monkeypatch, setting):
    monkeypatch.setenv("BRENVO_BOARDS", "virtual")
    monkeypatch.setenv("BRENVO_CAPTURE", "/nonexistent/x.pcap")
    for make in (lambda: brenvo.Board(setting=setting), lambda: brenvo.boards(setting)):
        with pytest.raises(brenvo.InvalidSetting, match="BRENVO_CAPTURE: .*/nonexistent/x.pcap"):
            make()


@pytest.mark.brenvo_server(boards=2)
def test_a_serial_number_chooses_a_usbip_board_and_one_serial_twice_is_ambiguous(brenvo_server):
    board = brenvo.Board(setting=brenvo_server.setting, serial="BRENVO0002")
    assert (board.where, board.serial) == (brenvo_server.path(1), "BRENVO0002")
    assert board.add(2, 3) == 5
    with pytest.raises(brenvo.AmbiguousBoard, match="choose one with index or path$") as raised:
        brenvo.Board(setting=f"virtual {brenvo_server.setting}", serial="BRENVO0001")
    assert [record["where"] for record in raised.value.boards] == ["virtual:0", brenvo_server.path(0)]
