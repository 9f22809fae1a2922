#pragma once

// A program's log on its way to standard output (brenvo-board's, brenvo-gadget's).
// The program must never wait on it: a paused terminal, a pipe nobody reads or
// a slow ssh session would otherwise stop every client or host. Lines wait in a
// bounded queue and a thread of their own writes them out; when the queue is
// full, lines are dropped and a line saying how many follows once output moves
// again.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brenvo {

class LogQueue {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;   // lines

    explicit LogQueue(int fd, std::size_t capacity = kDefaultCapacity);
    // Waits a moment for the queue to drain; output that stays blocked is given up.
    ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Queues a line (without its newline); never waits on the output.
    void push(std::string line);
    // Hands the lines queued so far to the writer. A server calls it once its
    // answers are sent, so a log line never goes out before the reply it tells of.
    void publish();
    // Publishes and waits until all is written or `wait` has passed; false if
    // the output is still blocked.
    bool drain(std::chrono::milliseconds wait);

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> lines;
        std::size_t published = 0;   // lines at the front the writer may take
        std::size_t dropped = 0;     // since the writer last took lines
        bool writing = false;        // the writer holds lines it has not written yet
        bool closing = false;
    };
    static void write(int fd, std::shared_ptr<State> state);

    std::size_t capacity_;
    // Shared with the writer, which may outlive this object if the output
    // never unblocks.
    std::shared_ptr<State> state_;
    std::thread writer_;
};

}  // namespace brenvo
