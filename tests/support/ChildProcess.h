#pragma once

// Programs that tests and benchmarks start: brenvo-board, the benchmarks'
// floors, the program whose start-up is timed.

#include "UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brenvo::child {

using brenvo::UniqueFd;

// A started program: killed and reaped when this goes, and killed by the
// kernel if the starting process dies first. Its standard output and error go
// to memory files, so a chatty child never blocks on a full pipe; its output
// can be read line by line or searched, and its errors quoted when it fails.
class ChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments = {};         // program first, a path or looked up in PATH
        std::map<std::string, std::string> environment = {};  // added to or replacing ours
        bool extraPipe = false;                          // a pipe, as the child's fd 3
        // Called in the child just before exec, which shares our memory until
        // then: async-signal-safe calls only, and nothing of ours changed.
        void (*inChild)() = nullptr;
        // Standard output a pipe of the smallest size instead of a memory
        // file, read only while not held (holdOutput): a child that writes
        // more than the pipe takes then blocks, as on a paused terminal.
        bool outputPipe = false;
        // Standard error into standard output, in the order written, for
        // programs whose log goes to either.
        bool errorsToOutput = false;
    };

    // Throws std::runtime_error when the child cannot be started.
    explicit ChildProcess(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next line of standard output (or of the extra pipe), without its
    // end; none if nothing came within the wait, or (standard output) once the
    // child has ended without writing one.
    std::optional<std::string> readLine(std::chrono::milliseconds wait);
    std::optional<std::string> readExtraLine(std::chrono::milliseconds wait);

    // Every whole line of standard output so far, and whether one of them
    // contains `text` by the end of the wait.
    std::vector<std::string> lines() const;
    bool waitForLine(const std::string& text, std::chrono::milliseconds wait);

    // What the child wrote on standard error so far, trimmed to a few lines.
    std::string errorOutput() const;

    // Waits for the child to end by itself; false if it did not within the wait
    // or ended with a failure status.
    bool waitForExit(std::chrono::milliseconds wait);

    // Waits for the child to end, woken the moment it does (not polled, so
    // short runs can be timed), and returns its exit status; none if it did
    // not end within the wait or was killed.
    std::optional<int> waitForExitStatus(std::chrono::milliseconds wait);
    // The same wait, for a child that may end by a signal: whether it ended
    // (terminate() then gives its wait status).
    bool waitForEnd(std::chrono::milliseconds wait);

    // All the child wrote so far on standard output, and on standard error.
    std::string output() const;
    std::string errors() const;

    // SIGKILL, as if it crashed; or another signal, then the wait status.
    void kill();
    int terminate(int signal);

    // With outputPipe: stops (true) or resumes reading the child's output.
    void holdOutput(bool hold) { holding_ = hold; }

private:
    // Whether the child has ended, reaping it if it just did.
    bool hasEnded();
    // With outputPipe and not held: moves what the pipe has into the memory file.
    void takeFromPipe() const;

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    UniqueFd output_;
    off_t outputRead_ = 0;
    UniqueFd extra_;
    std::string extraBuffer_;
    UniqueFd error_;
    UniqueFd pipe_;
    bool holding_ = false;
    mutable off_t outputSize_ = 0;
};

// The port a server announces: the number that ends the first of its lines
// that ends in one (a bare "40321" or "listening on 127.0.0.1:40321").
std::optional<std::uint16_t> announcedPort(ChildProcess& process, std::chrono::milliseconds wait);

// brenvo-board on 127.0.0.1, on `port` (0: one it picks), with these extra
// arguments; ready once it listens.
class BoardServerProcess {
public:
    // Read: its output is read as it comes. Unread: once it listens, nobody
    // reads its output (a pipe of the smallest size) until resumeReading().
    enum class Output { Read, Unread };

    // With `descriptorLimit`, it runs with at most that many open files (soft
    // and hard limit, as `ulimit -n` sets them).
    explicit BoardServerProcess(std::vector<std::string> arguments = {}, std::uint16_t port = 0,
                                Output output = Output::Read, unsigned long descriptorLimit = 0);

    bool running() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }

    bool waitForLine(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(5));
    std::vector<std::string> lines() const;
    // What it wrote on standard error so far.
    std::string errors() const { return process_->errors(); }
    void kill() { process_->kill(); }
    int terminate(int signal) { return process_->terminate(signal); }
    void resumeReading() { process_->holdOutput(false); }

private:
    std::unique_ptr<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

// A loopback port that brenvo-board can listen on and nobody does now: one it
// picked, let go again.
std::uint16_t freeBoardPort();

// "usbip://127.0.0.1:PORT", the source of a brenvo-board on this machine.
std::string boardUrl(std::uint16_t port);

// A shell command's standard output, read to its end, and its status as
// pclose() gives it (-1 when it could not be started).
struct ShellResult {
    std::string output;
    int status = -1;
};
ShellResult runShell(const std::string& command);

}  // namespace brenvo::child
