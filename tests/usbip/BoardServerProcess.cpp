/*
 * Runs the board server as a child whose standard output goes into a pipe, which a reader thread
 * splits into lines. The constructor waits for the first line and takes the port from it. The
 * lines and the end-of-output flag are guarded by one mutex, and a condition variable wakes those
 * waiting for them. Stopping signals the child, waits for its exit and only then joins the reader,
 * whose pipe ends with the child.
 */
#include "BoardServerProcess.h"

#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace brenvo::testing {

BoardServerProcess::BoardServerProcess(std::vector<std::string> arguments, std::uint16_t port)
{
    int out[2];
    // Close-on-exec keeps the original pipe ends out of the new program; the copy dup2 makes as
    // standard output does not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> argv{BRENVO_BOARD_PATH, "--port", std::to_string(port)};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
        ::close(out[0]);
        return;
    }
    reader_ = std::thread([this, fd = out[0]] { collect(fd); });
    std::unique_lock lock(mutex_);
    // Also ends when the output does, for instance after a failed exec, or after ten seconds.
    // Without the expected first line port_ stays 0 and running() is false.
    changed_.wait_for(lock, std::chrono::seconds(10), [this] { return ended_ || !lines_.empty(); });
    const std::string prefix = "listening on 127.0.0.1:";
    if (!lines_.empty() && lines_.front().rfind(prefix, 0) == 0)
        port_ = static_cast<std::uint16_t>(std::atoi(lines_.front().c_str() + prefix.size()));
}

BoardServerProcess::~BoardServerProcess()
{
    kill();
}

void BoardServerProcess::collect(int fd)
{
    std::string partial;
    char chunk[4096];
    for (;;) {
        const auto n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        partial.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        // One read may bring several lines or part of one; an unfinished tail waits in partial for
        // the next read.
        while ((end = partial.find('\n')) != std::string::npos) {
            std::lock_guard lock(mutex_);
            lines_.push_back(partial.substr(0, end));
            partial.erase(0, end + 1);
            changed_.notify_all();
        }
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

bool BoardServerProcess::waitForLine(const std::string& text, std::chrono::milliseconds wait)
{
    std::unique_lock lock(mutex_);
    // Scans from the first line each time, so text printed before the call counts too.
    return changed_.wait_for(lock, wait, [&] {
        for (const auto& line : lines_)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    });
}

std::vector<std::string> BoardServerProcess::lines() const
{
    std::lock_guard lock(mutex_);
    return lines_;
}

void BoardServerProcess::reap()
{
    if (pid_ > 0) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
        // Makes a second reap harmless and stops a later kill from signalling a process number
        // that may have been reused.
        pid_ = -1;
    }
    if (reader_.joinable())
        reader_.join();
}

void BoardServerProcess::kill()
{
    if (pid_ > 0)
        ::kill(pid_, SIGKILL);
    reap();
}

int BoardServerProcess::terminate(int signal)
{
    if (pid_ > 0)
        ::kill(pid_, signal);
    reap();
    // This is the raw waitpid status, to be read with WIFEXITED and the like, or -1 if no child
    // was started.
    return status_;
}

}  // namespace brenvo::testing
