/*
 * Runs a program through fork and execve, with its standard output on a pipe, its standard error
 * in a memory file and, if asked for, a second pipe as its fd 3. The constructor prepares
 * arguments, environment and descriptors before the fork, so the child has nothing to allocate.
 * Lines are then read from each pipe through a buffer of its own. Waiting for the exit records
 * that the child was reaped, and the destructor kills and reaps it only if that has not happened.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brenvo::bench {

namespace {

std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& changes)
{
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Inherited entries that are about to be replaced are left out, so no name appears twice:
        // with PATH among the changes, the old PATH=... is dropped and the new one appended below.
        if (!changes.contains(text.substr(0, text.find('='))))
            result.push_back(text);
    }
    for (const auto& [name, value] : changes)
        result.push_back(name + "=" + value);
    return result;
}

// The result points into the given strings, which must outlive it unchanged; execve needs the
// closing null.
std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> result;
    for (auto& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

// Close-on-exec keeps these ends out of other children, where a stray write end would hold off end
// of file. The copies dup2 makes do not carry the flag.
void makePipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
}

}  // namespace

ChildProcess::ChildProcess(const Options& options)
{
    auto arguments = options.arguments;
    auto environment = mergedEnvironment(options.environment);
    const auto argv = pointers(arguments);
    const auto envp = pointers(environment);

    int output[2];
    int extra[2] = {-1, -1};
    makePipe(output);
    if (options.extraPipe)
        makePipe(extra);
    errorFd_ = memfd_create("child-stderr", MFD_CLOEXEC);
    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no signal would come; a
        // changed parent id reveals that.
        if (getppid() != parent)
            _exit(127);
        dup2(devNull, 0);
        dup2(output[1], 1);
        if (errorFd_ >= 0)
            dup2(errorFd_, 2);
        if (extra[1] >= 0)
            dup2(extra[1], 3);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(devNull);
    // While the parent held a write end, reading would never reach end of file.
    close(output[1]);
    output_.fd = output[0];
    if (extra[1] >= 0) {
        close(extra[1]);
        extra_.fd = extra[0];
    }
}

ChildProcess::~ChildProcess()
{
    // Once reaped, the process id may belong to another process, so it must not be signalled
    // again.
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    for (int fd : {output_.fd, extra_.fd, errorFd_})
        if (fd >= 0)
            close(fd);
}

std::optional<std::string> ChildProcess::LineReader::next(std::chrono::milliseconds wait)
{
    // Fixed once, so output arriving in pieces does not prolong the wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (fd >= 0) {
        // Buffered text is served first: after reading "a\nbc" this returns "a" and keeps "bc" for
        // the next call.
        if (const auto end = buffer.find('\n'); end != std::string::npos) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        pollfd entry{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, where the deadline check decides.
        if (poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char chunk[512];
        const auto got = read(fd, chunk, sizeof chunk);
        if (got <= 0)
            return std::nullopt;
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    return std::nullopt;
}

std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds wait)
{
    return output_.next(wait);
}

std::optional<std::string> ChildProcess::readExtraLine(std::chrono::milliseconds wait)
{
    return extra_.next(wait);
}

std::string ChildProcess::errorOutput() const
{
    if (errorFd_ < 0)
        return {};
    std::string text(600, '\0');
    // The child writes through the same file offset, which pread leaves alone; read with lseek
    // would misplace its next write.
    const auto got = pread(errorFd_, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0'))
        text.pop_back();
    return text;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!reaped_) {
        const pid_t done = waitpid(pid_, &status_, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
            break;
        }
        // Checked after waitpid, so even a wait of zero notices a child that has already ended.
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        usleep(1000);
    }
    return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
}

}  // namespace brenvo::bench
