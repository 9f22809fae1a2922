"""Helpers of the Python tests: servers that misbehave on purpose, and
brenvo-cli for comparison. The fixtures brenvo_board and brenvo_server come
from brenvo's own pytest plugin, loaded through its entry point."""

import contextlib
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


@contextlib.contextmanager
def _serving(handler, *arguments):
    """A loopback USB/IP server that runs handler(connection, *arguments) for
    each client, in a thread of its own; its port."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def serve():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=handler, args=(connection, *arguments), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    try:
        yield listener.getsockname()[1]
    finally:
        listener.shutdown(socket.SHUT_RDWR)
        listener.close()

USBIP_CMD_SUBMIT, USBIP_CMD_UNLINK, USBIP_RET_SUBMIT, USBIP_RET_UNLINK = 1, 2, 3, 4
STATUS_STALL = -32
GET_DESCRIPTOR, SET_CONFIGURATION = 6, 9
DESCRIPTOR_DEVICE, DESCRIPTOR_CONFIGURATION = 1, 2


def _endpoint(address):
    return struct.pack("<BBBBHB", 7, 5, address, 2, 64, 0)


def _configuration(endpoints=(0x01, 0x81), total=None):
    """The board's configuration as it describes it: one vendor-specific
    interface with bulk endpoints; `total` overrides wTotalLength."""
    body = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, len(endpoints), 0xFF, 0, 0, 0)
    body += b"".join(_endpoint(address) for address in endpoints)
    length = 9 + len(body) if total is None else total
    return struct.pack("<BBHBBBBB", 9, 2, length, 1, 1, 0, 0x80, 50) + body


DEVICE_DESCRIPTOR = struct.pack("<BBHBBBBHHHBBBB", 18, 1, 0x0200, 0, 0, 0, 64, 0x04D8, 0x0011, 0x0100, 0, 0, 0, 1)

# How a fake board misbehaves: the status its import gets, its configuration
# descriptor, and the status of every transfer on endpoint 1, whose reads
# never carry data.
FAKE_BOARDS = {
    "refuses-import": (STATUS_NOT_AVAILABLE, _configuration(), 0),
    "stalls": (0, _configuration(), STATUS_STALL),
    "answers-nothing": (0, _configuration(), 0),
    "no-endpoint-1": (0, _configuration(endpoints=(0x02, 0x82)), 0),
    "no-endpoints": (0, _configuration(endpoints=()), 0),
    "short-configuration": (0, _configuration(total=4)[:4], 0),
}


def _serve_fake_board(connection, behaviour):
    import_status, configuration, data_status = FAKE_BOARDS[behaviour]
    with connection:
        try:
            _, code, _ = struct.unpack(">HHI", _receive(connection, 8))
            if code == OP_REQ_DEVLIST:
                connection.sendall(struct.pack(">HHII", USBIP_VERSION, OP_REP_DEVLIST, 0, 1)
                                   + _device_record("1-1"))
                return
            if code != OP_REQ_IMPORT:
                return
            _receive(connection, 32)
            if import_status != 0:
                connection.sendall(struct.pack(">HHI", USBIP_VERSION, OP_REP_IMPORT, import_status))
                return
            connection.sendall(struct.pack(">HHI", USBIP_VERSION, OP_REP_IMPORT, 0)
                               + _device_record("1-1")[:312])
            while True:
                header = _receive(connection, 48)
                command, seqnum, _, direction, endpoint = struct.unpack(">IIIII", header[:20])
                if command == USBIP_CMD_UNLINK:
                    connection.sendall(struct.pack(">IIIIIi", USBIP_RET_UNLINK, seqnum, 0, 0, 0, 0) + bytes(24))
                    continue
                length = struct.unpack(">I", header[24:28])[0]
                if direction == 0 and length:
                    _receive(connection, length)
                status, data = 0, b""
                if endpoint == 0:
                    _, request, value, _, wanted = struct.unpack("<BBHHH", header[40:48])
                    if request == GET_DESCRIPTOR and value >> 8 == DESCRIPTOR_CONFIGURATION:
                        data = configuration[:wanted]
                    elif request == GET_DESCRIPTOR and value >> 8 == DESCRIPTOR_DEVICE:
                        data = DEVICE_DESCRIPTOR[:wanted]
                    elif request != SET_CONFIGURATION:
                        status = STATUS_STALL
                else:
                    status = data_status
                actual = len(data) if direction == 1 else (length if status == 0 else 0)
                connection.sendall(struct.pack(">IIIIIiIIII", USBIP_RET_SUBMIT, seqnum, 0, 0, 0, status, actual,
                                               0, 0, 0) + bytes(8) + data)
        except (ConnectionError, OSError):
            pass


@pytest.fixture
def fake_board(request):
    """A USB/IP server exporting one board that misbehaves as
    FAKE_BOARDS[request.param] says; its BRENVO_BOARDS entry."""
    with _serving(_serve_fake_board, request.param) as port:
        yield f"usbip://127.0.0.1:{port}"
