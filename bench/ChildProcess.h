#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brenvo::bench {

// A program the benchmarks start: killed and reaped when this goes, and killed
// by the kernel if the benchmark process dies first. Its standard output is a
// pipe that can be read line by line; its standard error is kept in memory so a
// failure can be explained.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments;           // program first
        std::map<std::string, std::string> environment;  // added to or replacing ours
        bool extraPipe = false;                        // a second pipe, as the child's fd 3
    };

    explicit ChildProcess(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // One line from standard output (or the extra pipe), without its end; none
    // if the child closed it or nothing came within the wait.
    std::optional<std::string> readLine(std::chrono::milliseconds wait);
    std::optional<std::string> readExtraLine(std::chrono::milliseconds wait);

    // What the child wrote on standard error so far, trimmed to a few lines.
    std::string errorOutput() const;

    // Waits for the child to end by itself; false if it did not within the wait
    // or ended with a failure status.
    bool waitForExit(std::chrono::milliseconds wait);

private:
    struct LineReader {
        int fd = -1;
        std::string buffer;
        std::optional<std::string> next(std::chrono::milliseconds wait);
    };

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    LineReader output_;
    LineReader extra_;
    int errorFd_ = -1;
};

}  // namespace brenvo::bench
