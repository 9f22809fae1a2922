#pragma once

// Runs build/brenvo-board as a child process on a free loopback port and
// collects what it prints. The process is killed when this object goes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace brenvo::testing {

class BoardServerProcess {
public:
    // Starts the server with these extra arguments, on `port` (0: a free one),
    // and waits until it listens.
    explicit BoardServerProcess(std::vector<std::string> arguments = {}, std::uint16_t port = 0);
    ~BoardServerProcess();
    BoardServerProcess(const BoardServerProcess&) = delete;
    BoardServerProcess& operator=(const BoardServerProcess&) = delete;

    bool running() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    std::string url() const { return "usbip://127.0.0.1:" + std::to_string(port_); }

    // Waits until a printed line contains `text`.
    bool waitForLine(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(5));
    std::vector<std::string> lines() const;

    void kill();                 // SIGKILL, as if it crashed
    int terminate(int signal);   // a signal, then its exit status

private:
    void collect(int fd);
    void reap();

    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
    int status_ = -1;
};

}  // namespace brenvo::testing
