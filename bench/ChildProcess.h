#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brenvo::bench {

// A file descriptor, closed when this goes.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd();
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    int get() const { return fd_; }
    int release() { const int fd = fd_; fd_ = -1; return fd; }

private:
    int fd_;
};

// A program the benchmarks start: killed and reaped when this goes, and killed
// by the kernel if the benchmark process dies first. Its standard output and
// error go to memory files, so a chatty child never blocks on a full pipe; its
// output can be read line by line and its errors quoted when it fails.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments;           // program first
        std::map<std::string, std::string> environment;  // added to or replacing ours
        bool extraPipe = false;                        // a pipe, as the child's fd 3
        // On every CPU but the benchmark's, for programs whose figure is how
        // well they use several (otherwise all children share one CPU).
        bool spread = false;
    };

    explicit ChildProcess(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output (or of the extra pipe), without its
    // end; none if nothing came within the wait.
    std::optional<std::string> readLine(std::chrono::milliseconds wait);
    std::optional<std::string> readExtraLine(std::chrono::milliseconds wait);

    // What the child wrote on standard error so far, trimmed to a few lines.
    std::string errorOutput() const;

    // Waits for the child to end by itself; false if it did not within the wait
    // or ended with a failure status.
    bool waitForExit(std::chrono::milliseconds wait);

    // Waits for the child to end, woken the moment it does (not polled, so
    // short runs can be timed), and returns its exit status; none if it did
    // not end within the wait or was killed.
    std::optional<int> waitForExitStatus(std::chrono::milliseconds wait);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    UniqueFd output_;
    off_t outputRead_ = 0;
    UniqueFd extra_;
    std::string extraBuffer_;
    UniqueFd error_;
};

}  // namespace brenvo::bench
