// The usbip:// source against a scripted server, for what brenvo-board never
// does: a board that answers with a whole packet when one byte was asked for.

#include "LastError.h"
#include "UsbLibrary.h"
#include "UsbipCodec.h"
#include "UsbipSocket.h"
#include "UsbipSource.h"

#include <gtest/gtest.h>

#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

namespace brenvo::usbip {
namespace {

using namespace std::chrono_literals;

// Accepts connections one after another on a free loopback port and runs the
// next script on each.
class ScriptedServer {
public:
    using Script = std::function<void(const Socket&, Bytes&)>;

    explicit ScriptedServer(std::vector<Script> scripts)
    {
        std::string error;
        listener_ = listenTcp("127.0.0.1", 0, error);
        port_ = localPort(listener_);
        thread_ = std::thread([this, scripts = std::move(scripts)] {
            for (const auto& script : scripts) {
                pollfd p{listener_.fd(), POLLIN, 0};
                if (::poll(&p, 1, 5000) != 1)
                    return;
                Socket client(::accept(listener_.fd(), nullptr, nullptr));
                prepareStream(client.fd());
                Bytes buffer;
                script(client, buffer);
            }
        });
    }
    ~ScriptedServer() { thread_.join(); }

    std::uint16_t port() const { return port_; }

private:
    Socket listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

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
            || receiveSome(socket, buffer, deadlineAfter(3s)) != IoStatus::Ok) {
            ADD_FAILURE() << "the client sent nothing usable";
            return decltype(decoded.message){};
        }
    }
}

void send(const Socket& socket, const Bytes& bytes)
{
    std::size_t sent = 0;
    sendAll(socket, bytes, deadlineAfter(1s), sent);
}

Device board()
{
    Device d;
    d.path = "/sys/devices/scripted/usb1/1-1";
    d.busId = "1-1";
    d.busNum = 1;
    d.devNum = 2;
    d.vendorId = 0x04d8;
    d.productId = 0x0011;
    d.numConfigurations = 1;
    d.numInterfaces = 1;
    d.interfaces = {Interface{0xff, 0, 0}};
    return d;
}

TEST(UsbipSource, AReplyLongerThanAskedIsReadThroughAWholePacket)
{
    std::uint32_t askedLength = 0;
    ScriptedServer server({
        [](const Socket& socket, Bytes& buffer) {
            receive(socket, buffer, decodeOpRequest);
            DevlistReply list;
            list.devices = {board()};
            send(socket, encode(list));
        },
        [&](const Socket& socket, Bytes& buffer) {
            receive(socket, buffer, decodeOpRequest);
            ImportReply reply;
            reply.device = board();
            reply.device->interfaces.clear();
            send(socket, encode(reply));
            const auto read = std::get<CmdSubmit>(receive(socket, buffer, decodeClientUrb));
            askedLength = read.transferLength;
            // The board answers with a whole packet; only its first byte was asked for.
            RetSubmit ret;
            ret.basic.seqnum = read.basic.seqnum;
            ret.data = Bytes(std::min<std::uint32_t>(read.transferLength, 64), 9);
            ret.data[0] = 5;
            ret.actualLength = static_cast<std::uint32_t>(ret.data.size());
            send(socket, encode(ret));
            Bytes rest;
            while (receiveSome(socket, rest, deadlineAfter(3s)) == IoStatus::Ok) {
            }
        },
    });

    std::vector<std::unique_ptr<BoardSource>> sources;
    sources.push_back(makeUsbipSource("127.0.0.1", server.port()));
    UsbLibrary library(std::move(sources));
    ASSERT_EQ(library.deviceCount("vid_04d8&pid_0011"), 1u);
    const auto in = library.open(0, "vid_04d8&pid_0011", "\\MCHP_EP1", kDirectionIn, 0);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    std::uint8_t reply[64] = {};
    std::uint32_t received = 0;
    ASSERT_NE(library.read(in, reply, 1, &received, 1000), 0u) << "last error " << GetLastError();
    EXPECT_EQ(received, 1u);
    EXPECT_EQ(reply[0], 5);
    EXPECT_EQ(reply[1], 0) << "nothing past what was asked for is copied";
    library.close(in);
    EXPECT_EQ(askedLength, 64u);
}

}  // namespace
}  // namespace brenvo::usbip
