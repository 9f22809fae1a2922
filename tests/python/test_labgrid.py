"""brenvo.labgrid in labgrid's own pytest plugin: environment files whose
imports load the resource BrenvoBoard and the driver BrenvoDriver, run by
`pytest --lg-env`."""

import os
import pathlib
import subprocess
import sys

import pytest

HERE = pathlib.Path(__file__).parent / "lg"


def lg_session(tmp_path, environment, test, extra_env=None):
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "no:cacheprovider", "-v",
         "--lg-env", str(HERE / environment), str(HERE / test)],
        cwd=tmp_path, capture_output=True, text=True, timeout=120, check=False,
        env={**os.environ, **(extra_env or {})})
    return run.returncode, run.stdout + run.stderr


def test_one_virtual_board(tmp_path):
    status, output = lg_session(tmp_path, "one-board.yaml", "test_one_board.py")
    assert status == 0, output
    assert "2 passed" in output


@pytest.mark.brenvo_server(boards=2)
def test_two_boards_of_a_brenvo_board(tmp_path, brenvo_server):
    status, output = lg_session(tmp_path, "two-boards.yaml", "test_two_boards.py",
                                {"LG_BRENVO_PORT": str(brenvo_server.port)})
    assert status == 0, output
    assert "2 passed" in output
    for line in ("board 1-1: 2 + 3 = 5", "board 1-2: 20 + 30 = 50",
                 "board 1-1: red LED on, green LED off", "board 1-2: red LED off, green LED on"):
        assert brenvo_server.wait_for_line(line), f"brenvo-board did not log {line!r}"


BAD_URLS = ["usbip://127.0.0.1:1/", "serial:///dev/ttyUSB0", "usb:1-4", "usbips://127.0.0.1:1/1-1?bogus=1",
            "usbip://127.0.0.1:99999", "usbips://127.0.0.1:1/"]


@pytest.mark.parametrize("url", BAD_URLS, ids=["empty-bus-id", "other-scheme", "usb-with-a-place",
                                               "tls-unknown-query", "port", "tls-empty-bus-id"])
def test_a_resource_with_a_url_it_cannot_use_is_refused(url):
    from brenvo.labgrid import BrenvoBoard
    from labgrid import Target

    with pytest.raises(ValueError, match="BrenvoBoard url"):
        BrenvoBoard(Target("main"), "board", url=url)


def test_a_bus_id_the_server_does_not_export_raises_no_board(brenvo_server):
    import brenvo
    from brenvo.labgrid import BrenvoBoard, BrenvoDriver
    from labgrid import Target

    target = Target("main")
    BrenvoBoard(target, "board", url=f"{brenvo_server.setting}/1-9")
    driver = BrenvoDriver(target, "driver")
    with pytest.raises(brenvo.NoBoard, match="no board with bus id 1-9"):
        target.activate(driver)


@pytest.fixture
def tls_server(request, tmp_path):
    """A brenvo-board of two boards serving TLS with a self-signed
    certificate for 127.0.0.1, and that certificate's file."""
    from brenvo.pytest_plugin import BrenvoServer

    cert, key = tmp_path / "server.pem", tmp_path / "server.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True, timeout=60)
    server = BrenvoServer(request.config.getoption("brenvo_board_program"), boards=2,
                          arguments=["--tls-cert", str(cert), "--tls-key", str(key)])
    try:
        yield server, cert
    finally:
        server.stop()


def test_a_usbips_url_with_a_bus_id_and_a_query_drives_its_board_over_tls(tls_server):
    from brenvo.labgrid import BrenvoBoard, BrenvoDriver
    from labgrid import Target

    server, cert = tls_server
    target = Target("main")
    BrenvoBoard(target, "board", url=f"usbips://127.0.0.1:{server.port}/1-2?ca={cert}")
    driver = BrenvoDriver(target, "driver")
    target.activate(driver)
    assert driver.add(20, 30) == 50
    target.deactivate(driver)
    assert server.wait_for_line("board 1-2: 20 + 30 = 50")
