/*
 * Keeps a set number of silent loopback connections open against a server and counts how often
 * they had to be replaced. The constructor fills the sockets before starting the thread, which
 * alone touches them afterwards; the stop flag and the counter are atomic because both threads use
 * them.
 */
#pragma once

#include "UsbipSocket.h"

#include <atomic>
#include <chrono>
#include <poll.h>
#include <thread>
#include <vector>

namespace brenvo::usbip::test {

// Connections that never send a thing, each reopened as soon as the server
// drops it, from a thread of their own.
class IdleCrowd {
public:
    IdleCrowd(std::uint16_t port, std::size_t size) : port_(port), sockets_(size)
    {
        for (auto& socket : sockets_)
            socket = open();
        thread_ = std::thread([this] { hold(); });
    }
    ~IdleCrowd()
    {
        stop_ = true;
        thread_.join();
    }
    int reopened() const { return reopened_; }

private:
    Socket open() const
    {
        std::string error;
        return connectTcp("127.0.0.1", port_, deadlineAfter(std::chrono::seconds(2)), error);
    }
    void hold()
    {
        std::vector<pollfd> fds(sockets_.size());
        while (!stop_) {
            for (std::size_t i = 0; i < sockets_.size(); ++i)
                fds[i] = {sockets_[i].fd(), POLLIN, 0};
            ::poll(fds.data(), fds.size(), 20);
            for (std::size_t i = 0; i < sockets_.size(); ++i) {
                // A quiet, open socket is kept. An empty one, left by a failed open, is tried
                // again.
                if (fds[i].revents == 0 && sockets_[i])
                    continue;
                sockets_[i] = open();
                // Counts attempts, successful or not; the constructor's first opens are not
                // included.
                ++reopened_;
            }
        }
    }

    std::uint16_t port_;
    std::vector<Socket> sockets_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::thread thread_;
};

}  // namespace brenvo::usbip::test
