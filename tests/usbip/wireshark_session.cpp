// One whole session between the library and brenvo-board, for the capture
// that Wireshark's USB/IP dissector reads: device list, import, LED, addition,
// and a read that times out and is unlinked. Exits 0 if the session went as
// expected. Usage: wireshark_session PORT

#include "BoardProtocol.h"
#include "LastError.h"
#include "UsbLibrary.h"

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

namespace board = brenvo::board;

bool fail(const std::string& what)
{
    std::cerr << "wireshark_session: " << what << " (last error " << brenvo::GetLastError() << ")\n";
    return false;
}

bool session(brenvo::UsbLibrary& library)
{
    using brenvo::INVALID_HANDLE_VALUE;
    if (library.deviceCount(board::kDeviceSelector) != 1)
        return fail("brenvo-board's one board was not listed");
    const auto out = library.open(0, board::kDeviceSelector, board::kPipeName, brenvo::kDirectionOut, 0);
    const auto in = library.open(0, board::kDeviceSelector, board::kPipeName, brenvo::kDirectionIn, 0);
    if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE)
        return fail("the board was not imported");
    std::uint32_t moved = 0;
    const auto led = board::ledPacket(board::LedState::Green);
    if (library.write(out, led.data(), led.size(), &moved, 1000) == 0)
        return fail("LED write failed");
    const auto add = board::additionPacket(200, 100);
    std::uint8_t reply[board::kMaxPacket] = {};
    if (library.write(out, add.data(), add.size(), &moved, 1000) == 0 ||
        library.read(in, reply, board::kAdditionReplySize, &moved, 1000) == 0 || reply[0] != 44)
        return fail("addition failed");
    // Nothing to read: the read times out and the client unlinks it.
    if (library.read(in, reply, board::kAdditionReplySize, &moved, 200) != 0 ||
        brenvo::GetLastError() != brenvo::ERROR_SEM_TIMEOUT)
        return fail("a read with nothing to read did not time out");
    library.close(out);
    library.close(in);
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: wireshark_session PORT\n";
        return 2;
    }
    setenv("BRENVO_BOARDS", (std::string("usbip://127.0.0.1:") + argv[1]).c_str(), 1);
    auto library = brenvo::UsbLibrary::fromEnvironment();
    return session(*library) ? 0 : 1;
}
