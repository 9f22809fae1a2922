#include "LogQueue.h"

#include <cerrno>
#include <iterator>
#include <utility>
#include <vector>
#include <unistd.h>

namespace brenvo {

namespace {

// Blocking writes: only the writer thread waits on the output. False once the
// output is gone (closed pipe, error).
bool writeAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return false;
    }
    return true;
}

}  // namespace

LogQueue::LogQueue(int fd, std::size_t capacity)
    : capacity_(capacity), state_(std::make_shared<State>())
{
    writer_ = std::thread(&LogQueue::write, fd, state_);
}

LogQueue::~LogQueue()
{
    const bool drained = drain(std::chrono::seconds(1));
    {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
    }
    state_->changed.notify_all();
    if (drained)
        writer_.join();
    else
        writer_.detach();   // stuck in write(); it holds the state it needs
}

void LogQueue::push(std::string line)
{
    std::lock_guard lock(state_->mutex);
    if (state_->lines.size() >= capacity_) {
        ++state_->dropped;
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
    bool outputGone = false;
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->published > 0 || state->closing; });
        if (state->published == 0)
            return;
        // The lines are moved out under the lock and joined outside it, so
        // the server's push() seldom has to wait for the writer.
        std::vector<std::string> taken(std::make_move_iterator(state->lines.begin()),
                                       std::make_move_iterator(state->lines.begin() +
                                                               static_cast<std::ptrdiff_t>(state->published)));
        state->lines.erase(state->lines.begin(),
                           state->lines.begin() + static_cast<std::ptrdiff_t>(state->published));
        state->published = 0;
        // Lines were dropped while the queue was full, after those taken here.
        const std::size_t dropped = std::exchange(state->dropped, 0);
        state->writing = true;
        lock.unlock();
        std::string text;
        for (const auto& line : taken)
            text += line;
        if (dropped > 0)
            text += "... " + std::to_string(dropped) + " log lines dropped\n";
        if (!outputGone)
            outputGone = !writeAll(fd, text);
        lock.lock();
        state->writing = false;
        state->changed.notify_all();
    }
}

}  // namespace brenvo
