#pragma once

// A loopback port nothing listens on, for tests of a server that cannot be
// reached: bound once to find it, then let go.

#include "UsbipSocket.h"

#include <cstdint>
#include <string>

namespace brenvo::test {

inline std::uint16_t closedPort()
{
    std::string error;
    auto socket = usbip::listenTcp("127.0.0.1", 0, error);
    const auto port = usbip::localPort(socket);
    socket.reset();
    return port;
}

}  // namespace brenvo::test
