#pragma once

// A program's log on its way to standard output (brenvo-board's, brenvo-gadget's).
// The program must never wait on it: a paused terminal, a pipe nobody reads or
// a slow ssh session would otherwise stop every client or host. Lines wait in a
// bounded queue and a thread of their own writes them out; when the queue is
// full, lines are dropped and a line saying how many follows once output moves
// again. When the queue goes, what can still be written within a moment is,
// and a last line tells how many were dropped: none vanish silently.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brenvo {

class LogQueue {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;   // lines
    // How long the queue's end waits for the output to take what is left.
    static constexpr std::chrono::milliseconds kFinalWait{1000};

    explicit LogQueue(int fd, std::size_t capacity = kDefaultCapacity);
    // Writes what the output takes within kFinalWait, then the count of the
    // lines it had to drop.
    ~LogQueue();
    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

    // Queues a line (without its newline); never waits on the output.
    void push(std::string line);
    // The same for several lines at once, in order; empties `lines`.
    void push(std::vector<std::string>& lines);
    // Hands the lines queued so far to the writer. A server calls it once its
    // answers are sent, so a log line never goes out before the reply it tells of.
    void publish();
    // Publishes and waits until all is written or `wait` has passed; false if
    // the output is still blocked.
    bool drain(std::chrono::milliseconds wait);
    // Lines dropped since the queue was made, whether the queue was full or
    // the output did not take them; safe from any thread.
    std::uint64_t dropped() const { return state_->droppedTotal.load(std::memory_order_relaxed); }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> lines;
        std::size_t published = 0;   // lines at the front the writer may take
        std::size_t dropped = 0;     // since the writer last took lines
        std::atomic<std::uint64_t> droppedTotal{0};
        bool writing = false;        // the writer holds lines it has not written yet
        bool closing = false;
        std::chrono::steady_clock::time_point giveUp;   // once closing
        bool finished = false;       // the writer has returned
    };
    static void write(int fd, std::shared_ptr<State> state);
    // Queues a line, or counts it dropped; with the state's lock held.
    void add(std::string line);

    std::size_t capacity_;
    // Shared with the writer, which may outlive this object if the output
    // blocks even a write it was told would not.
    std::shared_ptr<State> state_;
    std::thread writer_;
};

}  // namespace brenvo
