/*
 * Answers DNS questions over loopback UDP from one thread, so that look-ups can be tested with
 * chosen addresses, delays or silence. The constructor binds the socket, directs look-ups to its
 * port and starts the thread; the destructor joins the thread before it changes the name servers
 * again. The thread notes a well-formed question's type, then queues the reply with its due time
 * and sends it on a later turn of its loop. The counts are read from the test's thread, so both
 * sides take the same mutex.
 */
#pragma once

// A DNS server of the test's own on a loopback UDP port: it answers A and AAAA
// questions for any name with the addresses it was given (after a delay, if
// asked), or never answers. While it lives, the client's look-ups go to it.

#include "NameLookup.h"
#include "UsbipSocket.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace brenvo::usbip::test {

class TestDnsServer {
public:
    struct Answers {
        std::vector<std::string> v4{};   // A records
        std::vector<std::string> v6{};   // AAAA records
        std::chrono::milliseconds delay{0};
        bool silent = false;           // never answers at all
    };

    explicit TestDnsServer(Answers answers) : answers_(std::move(answers))
    {
        socket_ = Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        // The port stays 0, so the kernel picks a free one and getsockname reads it back.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t size = sizeof address;
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        useNameServers("127.0.0.1:" + std::to_string(port_));
        // Started last, when the port and the members declared after the thread are ready for
        // serve().
        thread_ = std::thread([this] { serve(); });
    }

    ~TestDnsServer()
    {
        stop_ = true;
        thread_.join();
        useNameServers("");
    }

    // Questions received so far of this type (1: A, 28: AAAA).
    int questions(std::uint16_t type) const
    {
        std::lock_guard lock(mutex_);
        int n = 0;
        for (const auto t : types_)
            n += t == type ? 1 : 0;
        return n;
    }
    // Counts types other than A and AAAA too.
    int questions() const
    {
        std::lock_guard lock(mutex_);
        return static_cast<int>(types_.size());
    }

    static constexpr std::uint16_t kA = 1;
    static constexpr std::uint16_t kAaaa = 28;

private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<std::uint8_t> reply;
        sockaddr_storage to;
        socklen_t toSize;
    };

    void serve()
    {
        std::vector<Pending> pending;
        while (!stop_) {
            // The 10 ms limit lets the loop see stop_ and send due replies while no question
            // comes. A reply without delay also waits for the next turn, so it may leave about 10
            // ms late.
            pollfd p{socket_.fd(), POLLIN, 0};
            ::poll(&p, 1, 10);
            const auto now = std::chrono::steady_clock::now();
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->due > now) {
                    ++it;
                    continue;
                }
                ::sendto(socket_.fd(), it->reply.data(), it->reply.size(), 0,
                         reinterpret_cast<sockaddr*>(&it->to), it->toSize);
                it = pending.erase(it);
            }
            if (!(p.revents & POLLIN))
                continue;
            std::uint8_t query[512];
            Pending reply{};
            // recvfrom takes this as the room for the address and overwrites it with the size
            // used, which sendto needs later.
            reply.toSize = sizeof reply.to;
            const auto n = ::recvfrom(socket_.fd(), query, sizeof query, 0,
                                      reinterpret_cast<sockaddr*>(&reply.to), &reply.toSize);
            // A DNS header has 12 bytes; the -1 of a failed receive is dropped here too.
            if (n < 12)
                continue;
            // The question: labels up to the empty one, then type and class.
            std::size_t end = 12;
            // A label is a length byte and that many bytes: a label of 3 at offset 12 moves end to
            // 16. A length that runs past the datagram ends the loop and fails the next check.
            while (end < static_cast<std::size_t>(n) && query[end] != 0)
                end += query[end] + 1u;
            if (end + 5 > static_cast<std::size_t>(n))
                continue;
            const std::uint16_t type = static_cast<std::uint16_t>(query[end + 1] << 8 | query[end + 2]);
            {
                std::lock_guard lock(mutex_);
                types_.push_back(type);
            }
            // The question is already counted, so a test can see that a silent server was asked.
            if (answers_.silent)
                continue;
            reply.reply = answer(query, end + 5, type);
            reply.due = now + answers_.delay;
            pending.push_back(std::move(reply));
        }
    }

    std::vector<std::uint8_t> answer(const std::uint8_t* query, std::size_t questionEnd, std::uint16_t type) const
    {
        std::vector<std::vector<std::uint8_t>> records;
        // Another type gets no records, but still a reply without error.
        const auto& texts = type == kA ? answers_.v4 : type == kAaaa ? answers_.v6 : std::vector<std::string>{};
        for (const auto& text : texts) {
            std::uint8_t bytes[16];
            if (::inet_pton(type == kA ? AF_INET : AF_INET6, text.c_str(), bytes) == 1)
                records.emplace_back(bytes, bytes + (type == kA ? 4 : 16));
        }
        // Keeps the client's ID and question, and cuts off anything after them, such as an EDNS
        // record; the counts in bytes 8 to 11 are zeroed to match.
        std::vector<std::uint8_t> out(query, query + questionEnd);
        out[2] = 0x81;   // a response, recursion desired
        out[3] = 0x80;   // recursion available, no error
        out[6] = 0;
        out[7] = static_cast<std::uint8_t>(records.size());
        out[8] = out[9] = out[10] = out[11] = 0;
        for (const auto& rdata : records) {
            // 0xc0 12 points back to the name at offset 12; then come type, class IN, a TTL of 60
            // s and the data's length, 4 or 16.
            const std::uint8_t head[] = {0xc0, 12, static_cast<std::uint8_t>(type >> 8),
                                         static_cast<std::uint8_t>(type), 0, 1, 0, 0, 0, 60, 0,
                                         static_cast<std::uint8_t>(rdata.size())};
            out.insert(out.end(), head, head + sizeof head);
            out.insert(out.end(), rdata.begin(), rdata.end());
        }
        return out;
    }

    Answers answers_;
    Socket socket_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::uint16_t> types_;
};

}  // namespace brenvo::usbip::test
