#pragma once

// A plain HTTP/1.1 client for brenvo-board's web side, over the USB/IP layer's
// streams (so the same code speaks HTTPS through the TLS part): one request
// as bytes, the answer read to the server's close.

#include "UsbipSocket.h"
#include "Tls.h"

#include <chrono>
#include <optional>
#include <string>

namespace brenvo::server::test {

struct HttpAnswer {
    int status = 0;          // 0: closed without a status line
    std::string head;        // status line and headers
    std::string body;
    bool timedOut = false;   // the server neither answered nor closed in time
};

inline HttpAnswer parseAnswer(const std::string& text)
{
    HttpAnswer answer;
    const auto end = text.find("\r\n\r\n");
    answer.head = text.substr(0, end);
    answer.body = end == std::string::npos ? std::string() : text.substr(end + 4);
    if (text.starts_with("HTTP/1.1 ") && text.size() >= 12)
        answer.status = std::stoi(text.substr(9, 3));
    return answer;
}

// Sends `request` as it is and reads until the server closes or `wait` passes.
inline HttpAnswer exchange(std::uint16_t port, const std::string& request,
                           std::chrono::milliseconds wait = std::chrono::seconds(5),
                           const std::shared_ptr<const usbip::TlsContext>& tls = nullptr)
{
    using namespace brenvo::usbip;
    const auto deadline = deadlineAfter(wait);
    std::string error;
    auto socket = connectTcp("127.0.0.1", port, deadline, error);
    if (!socket)
        return {};
    std::unique_ptr<Stream> stream;
    if (tls) {
        stream = tls->connect(std::move(socket), "127.0.0.1");
        if (!stream || completeHandshake(*stream, deadline) != IoStatus::Ok)
            return {};
    } else {
        stream = std::make_unique<PlainStream>(std::move(socket));
    }
    std::size_t sent = 0;
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    // A server that refuses early may close before it has all: what came back still counts.
    sendAll(*stream, bytes, deadline, sent);
    Bytes received;
    IoStatus status = IoStatus::Ok;
    while (status == IoStatus::Ok)
        status = receiveSome(*stream, received, deadline, ReceiveStart::Wait);
    auto answer = parseAnswer(std::string(received.begin(), received.end()));
    answer.timedOut = status == IoStatus::TimedOut;
    return answer;
}

inline HttpAnswer get(std::uint16_t port, const std::string& path,
                      const std::shared_ptr<const usbip::TlsContext>& tls = nullptr)
{
    return exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::chrono::seconds(5), tls);
}

}  // namespace brenvo::server::test
