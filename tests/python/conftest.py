"""Helpers of the Python tests: servers that misbehave on purpose, and
brenvo-cli for comparison. The fixtures brenvo_board and brenvo_server come
from brenvo's own pytest plugin, loaded through its entry point."""

import os
import socket
import struct
import threading

import pytest

USBIP_VERSION = 0x0111
OP_REQ_DEVLIST, OP_REP_DEVLIST = 0x8005, 0x0005
OP_REQ_IMPORT, OP_REP_IMPORT = 0x8003, 0x0003
STATUS_NOT_AVAILABLE = 1


@pytest.fixture
def cli_program():
    """brenvo-cli of this build, which the ctest command names."""
    program = os.environ.get("BRENVO_CLI")
    if not program:
        pytest.fail("BRENVO_CLI must name brenvo-cli", pytrace=False)
    return program


@pytest.fixture
def closed_port():
    """A loopback port nothing listens on: connections are refused."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.fixture
def silent_server():
    """A loopback port whose listener completes the TCP handshake (the kernel
    does) and never reads or answers: a server gone silent."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    yield listener.getsockname()[1]
    listener.close()


def _receive(connection, size):
    data = b""
    while len(data) < size:
        chunk = connection.recv(size - len(data))
        if not chunk:
            raise ConnectionError("client went away")
        data += chunk
    return data


def _device_record(bus_id):
    """One exported device as USB/IP lists it: the board's ids, one
    vendor-specific interface."""
    path = f"/sys/devices/platform/fake/usb1/{bus_id}".encode()
    return (struct.pack(">256s32sIII", path, bus_id.encode(), 1, 2, 2)
            + struct.pack(">HHHBBBBBB", 0x04D8, 0x0011, 0x0100, 0, 0, 0, 1, 1, 1)
            + struct.pack(">BBBB", 0xFF, 0, 0, 0))


def _serve_refusing(connection):
    with connection:
        try:
            _, code, _ = struct.unpack(">HHI", _receive(connection, 8))
            if code == OP_REQ_DEVLIST:
                connection.sendall(struct.pack(">HHII", USBIP_VERSION, OP_REP_DEVLIST, 0, 1)
                                   + _device_record("1-1"))
            elif code == OP_REQ_IMPORT:
                _receive(connection, 32)
                connection.sendall(struct.pack(">HHI", USBIP_VERSION, OP_REP_IMPORT, STATUS_NOT_AVAILABLE))
        except (ConnectionError, OSError):
            pass


@pytest.fixture
def refusing_server():
    """A USB/IP server that lists one board and refuses every import of it as
    not available, for a reason of its own."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=_serve_refusing, args=(connection,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    yield listener.getsockname()[1]
    listener.shutdown(socket.SHUT_RDWR)
    listener.close()
