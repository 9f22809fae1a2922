#include "LogQueue.h"

#include "Deadline.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <utility>
#include <vector>
#include <unistd.h>

namespace brenvo {

namespace {

// How often a writer waiting for the output looks whether the queue is ending.
constexpr auto kClosingCheck = std::chrono::milliseconds(50);

std::string droppedLine(std::size_t dropped)
{
    return "... " + std::to_string(dropped) + " log lines dropped\n";
}

// The writer's side of the output. It writes only once poll() says the output
// takes more, at most PIPE_BUF bytes at a time: a pipe then takes each write
// whole without blocking, so the writer can always give up when the queue
// ends, and the output is never cut inside a line.
class Output {
public:
    // Until when to wait for the output; none: for as long as it takes.
    using Limit = std::function<std::optional<Clock::time_point>()>;

    Output(int fd, Limit limit) : fd_(fd), limit_(std::move(limit)) {}

    bool gone() const { return gone_; }

    // Writes lines from the front; how many went out whole.
    std::size_t writeLines(const std::vector<std::string>& lines)
    {
        std::size_t done = 0;
        while (done < lines.size() && !gone_) {
            std::string chunk = lines[done];
            std::size_t count = 1;
            while (done + count < lines.size() && chunk.size() + lines[done + count].size() <= PIPE_BUF)
                chunk += lines[done + count++];
            const auto written = writeChunk(chunk);
            if (written < chunk.size()) {
                // Whole lines only count; a line cut short is ended, so the
                // count that follows stands on a line of its own.
                for (std::size_t bytes = 0; bytes + lines[done].size() <= written; ++done)
                    bytes += lines[done].size();
                if (written > 0 && chunk[written - 1] != '\n')
                    cut_ = true;
                return done;
            }
            done += count;
        }
        return done;
    }

    // The last line: if the output has no room for it in time and is a pipe,
    // the pipe is made larger for it.
    void writeLast(const std::string& line)
    {
        if (gone_)
            return;
        const std::string text = cut_ ? "\n" + line : line;
        if (writeChunk(text) == text.size() || gone_)
            return;
        struct stat status{};
        if (::fstat(fd_, &status) != 0 || !S_ISFIFO(status.st_mode))
            return;
        const int size = ::fcntl(fd_, F_GETPIPE_SZ);
        if (size > 0 && ::fcntl(fd_, F_SETPIPE_SZ, size * 2) > size) {
            limit_ = [] { return std::optional(Clock::now()); };
            writeChunk(text);
        }
    }

private:
    // Whether the output takes more now, or before the limit.
    bool waitWritable()
    {
        for (;;) {
            pollfd ready{fd_, POLLOUT, 0};
            const auto limit = limit_();
            const int wait = limit ? pollWait(*limit, kClosingCheck) : static_cast<int>(kClosingCheck.count());
            const int n = ::poll(&ready, 1, wait);
            if (n < 0 && errno != EINTR) {
                gone_ = true;
                return false;
            }
            if (n > 0 && (ready.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                gone_ = true;
                return false;
            }
            if (n > 0 && (ready.revents & POLLOUT))
                return true;
            if (limit && Clock::now() >= *limit)
                return false;
        }
    }

    // Bytes of `text` written before the output went away or the limit passed.
    std::size_t writeChunk(const std::string& text)
    {
        std::size_t done = 0;
        while (done < text.size()) {
            if (!waitWritable())
                return done;
            const auto n = ::write(fd_, text.data() + done, std::min<std::size_t>(text.size() - done, PIPE_BUF));
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            } else {
                gone_ = true;
                return done;
            }
        }
        return done;
    }

    int fd_;
    Limit limit_;
    bool gone_ = false;
    bool cut_ = false;
};

}  // namespace

LogQueue::LogQueue(int fd, std::size_t capacity)
    : capacity_(capacity), state_(std::make_shared<State>())
{
    writer_ = std::thread(&LogQueue::write, fd, state_);
}

LogQueue::~LogQueue()
{
    publish();
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->giveUp = Clock::now() + kFinalWait;
    state_->changed.notify_all();
    // The writer gives up by itself at giveUp; only an output that blocks a
    // write poll() said it would take holds it longer.
    const bool finished = state_->changed.wait_for(lock, kFinalWait + std::chrono::seconds(1),
                                                   [this] { return state_->finished; });
    lock.unlock();
    if (finished)
        writer_.join();
    else
        writer_.detach();   // it holds the state it needs
}

void LogQueue::push(std::string line)
{
    std::lock_guard lock(state_->mutex);
    add(std::move(line));
}

void LogQueue::push(std::vector<std::string>& lines)
{
    {
        std::lock_guard lock(state_->mutex);
        for (auto& line : lines)
            add(std::move(line));
    }
    lines.clear();
}

void LogQueue::add(std::string line)
{
    if (state_->lines.size() >= capacity_) {
        ++state_->dropped;
        state_->droppedTotal.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    line += '\n';
    state_->lines.push_back(std::move(line));
}

void LogQueue::publish()
{
    {
        std::lock_guard lock(state_->mutex);
        if (state_->published == state_->lines.size())
            return;
        state_->published = state_->lines.size();
    }
    state_->changed.notify_all();
}

bool LogQueue::drain(std::chrono::milliseconds wait)
{
    publish();
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, wait, [this] {
        return state_->lines.empty() && state_->dropped == 0 && !state_->writing;
    });
}

void LogQueue::write(int fd, std::shared_ptr<State> state)
{
    Output output(fd, [&state]() -> std::optional<Clock::time_point> {
        std::lock_guard lock(state->mutex);
        if (state->closing)
            return state->giveUp;
        return std::nullopt;
    });
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->published > 0 || state->closing; });
        if (state->published == 0)
            break;
        // The lines are moved out under the lock and joined outside it, so
        // the server's push() seldom has to wait for the writer.
        std::vector<std::string> taken(std::make_move_iterator(state->lines.begin()),
                                       std::make_move_iterator(state->lines.begin() +
                                                               static_cast<std::ptrdiff_t>(state->published)));
        state->lines.erase(state->lines.begin(),
                           state->lines.begin() + static_cast<std::ptrdiff_t>(state->published));
        state->published = 0;
        // Lines were dropped while the queue was full, after those taken here.
        std::size_t dropped = std::exchange(state->dropped, 0);
        state->writing = true;
        lock.unlock();
        const auto written = output.writeLines(taken);
        if (written == taken.size() && dropped > 0 && output.writeLines({droppedLine(dropped)}) == 1)
            dropped = 0;
        lock.lock();
        // What did not go out is told of with the next count, or the last.
        state->dropped += dropped + (taken.size() - written);
        state->droppedTotal.fetch_add(taken.size() - written, std::memory_order_relaxed);
        state->writing = false;
        state->changed.notify_all();
    }
    const auto dropped = std::exchange(state->dropped, 0);
    lock.unlock();
    if (dropped > 0)
        output.writeLast(droppedLine(dropped));
    lock.lock();
    state->finished = true;
    state->changed.notify_all();
}

}  // namespace brenvo
