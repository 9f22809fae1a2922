#pragma once

// A scripted USB/IP server for tests of the client side: it accepts
// connections one after another on a free loopback port and runs the next
// script on each, so a test can misbehave on purpose.

#include "BoardProtocol.h"
#include "UsbipCodec.h"
#include "UsbipSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace brenvo::usbip::test {

class ScriptedServer {
public:
    using Script = std::function<void(const Socket&)>;

    explicit ScriptedServer(Script script) : ScriptedServer(std::vector<Script>{std::move(script)}) {}

    // With `overlapping`, each connection's script runs on a thread of its
    // own, so the next connection is taken while earlier ones are still open
    // (a client listing the boards while it holds an import).
    enum class Connections { OneAtATime, Overlapping };

    explicit ScriptedServer(std::vector<Script> scripts, Connections connections = Connections::OneAtATime)
    {
        std::string error;
        listener_ = listenTcp("127.0.0.1", 0, error);
        port_ = localPort(listener_);
        thread_ = std::thread([this, connections, scripts = std::move(scripts)] {
            for (const auto& script : scripts) {
                pollfd p{listener_.fd(), POLLIN, 0};
                if (::poll(&p, 1, 5000) != 1)
                    return;
                Socket client(::accept(listener_.fd(), nullptr, nullptr));
                prepareStream(client.fd());
                if (connections == Connections::OneAtATime)
                    script(client);
                else
                    overlapping_.emplace_back([script, client = std::move(client)] { script(client); });
            }
        });
    }

    // Runs `script` on every connection, each on a thread of its own, until
    // this object goes: a server that many clients (or one, many times) meet.
    struct EveryConnection {};
    ScriptedServer(EveryConnection, Script script)
    {
        std::string error;
        listener_ = listenTcp("127.0.0.1", 0, error);
        port_ = localPort(listener_);
        thread_ = std::thread([this, script = std::move(script)] {
            while (!stop_) {
                pollfd p{listener_.fd(), POLLIN, 0};
                if (::poll(&p, 1, 20) != 1)
                    continue;
                Socket client(::accept(listener_.fd(), nullptr, nullptr));
                if (!client)
                    continue;
                prepareStream(client.fd());
                overlapping_.emplace_back([script, client = std::move(client)] { script(client); });
            }
        });
    }

    ~ScriptedServer()
    {
        stop_ = true;
        thread_.join();
        for (auto& t : overlapping_)
            t.join();
    }

    std::uint16_t port() const { return port_; }

private:
    Socket listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};   // ends an EveryConnection server
    std::vector<std::thread> overlapping_;
};

inline void send(const Socket& socket, const Bytes& bytes)
{
    std::size_t sent = 0;
    sendAll(socket, bytes, deadlineAfter(std::chrono::seconds(1)), sent);
}

// Reads messages of the kind `decode` knows until one is whole.
template <typename Decode>
auto receive(const Socket& socket, Bytes& buffer, Decode decode)
{
    for (;;) {
        auto decoded = decode(ByteView(buffer));
        if (decoded.status == DecodeStatus::Ok) {
            buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(decoded.size));
            return decoded.message;
        }
        if (decoded.status == DecodeStatus::Malformed
            || receiveSome(socket, buffer, deadlineAfter(std::chrono::seconds(3))) != IoStatus::Ok) {
            ADD_FAILURE() << "the client sent nothing usable";
            return decltype(decoded.message){};
        }
    }
}

// Reads whatever the client still sends until it goes away.
inline void drain(const Socket& socket)
{
    Bytes rest;
    while (receiveSome(socket, rest, deadlineAfter(std::chrono::seconds(3))) == IoStatus::Ok) {
    }
}

// The board as the scripted server exports it: configured, as brenvo-board
// exports its boards.
inline Device board()
{
    Device d;
    d.busId = "1-1";
    d.busNum = 1;
    d.devNum = 2;
    d.vendorId = board::kVendorId;
    d.productId = board::kProductId;
    d.configurationValue = 1;
    return d;
}

}  // namespace brenvo::usbip::test
