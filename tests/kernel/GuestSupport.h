#pragma once

// What a case in the kernel lane's guest needs around it: brenvo-board as a
// child process, the usbip tool, the kernel's view of attached boards in sysfs,
// the board's commands through the library, and the result line each case
// prints.

#include "BoardCommands.h"
#include "BoardProtocol.h"
#include "ChildProcess.h"
#include "UsbLibrary.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace brenvo::lane {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double millisecondsSince(Clock::time_point start);

// A program run to its end: its exit status (or -1 if it could not run or was
// killed) and what it wrote on stdout and stderr together.
struct RunResult {
    int status = -1;
    std::string output;
};
RunResult runProgram(const std::vector<std::string>& argv, milliseconds timeout = milliseconds(20000));

// A program started with its output (stdout and stderr) on a pipe, read line
// by line; killed and reaped when this goes.
class ChildProgram {
public:
    ChildProgram() = default;
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;
    ~ChildProgram();

    bool spawn(const std::vector<std::string>& argv);
    pid_t pid() const { return running() ? process_->pid() : -1; }
    bool running() const { return process_ && !ended_; }

    // Reads the next line, waiting until `deadline`; false at the end of the
    // output or the deadline.
    bool readLine(std::string& line, Clock::time_point deadline);
    // Waits up to `timeout` for a log line containing `text`; lines read on the
    // way (and the matching one) are taken off.
    bool waitForLine(const std::string& text, milliseconds timeout);
    // Drops the log lines that have arrived so far.
    void drainLines();

    // SIGKILL, then reaps it; the log pipe stays open until destruction.
    void kill();
    // Sends `signal` and waits up to `timeout` for the program to end: its exit
    // status, or -1 (then it is killed).
    int stop(int signal, milliseconds timeout);

private:
    std::unique_ptr<child::ChildProcess> process_;
    bool ended_ = false;   // killed or stopped; its output can still be read
};

class Outcome;

// brenvo-board, started with its own options.
class BoardServer : public ChildProgram {
public:
    // Starts it on a free loopback port and waits for its "listening on" line.
    bool start(unsigned boards, bool muteReplies, std::string& error,
               const std::vector<std::string>& more = {});
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0;
};

// stunnel in the foreground with one service (`service`: its section, in
// stunnel's own words), its configuration in `directory`; true once it says
// it is ready.
bool startStunnel(ChildProgram& stunnel, const std::string& directory, const std::string& service,
                  Outcome& outcome);

// The usbip tool against brenvo-board on `port`.
RunResult usbipAttach(std::uint16_t port, const std::string& busId);
RunResult usbipDetach(int vhciPort);

// vhci-hcd's ports in use now, as its sysfs status file lists them.
std::vector<int> vhciPortsInUse();
// Detaches every port in use and waits until the kernel has let the boards go.
void detachAll();

// Boards (the board's vendor and product id) the kernel has enumerated and whose device node exists,
// by sysfs name ("1-1", ...), sorted.
std::vector<std::string> attachedBoards();
bool waitForBoardCount(std::size_t count, milliseconds timeout);
// Interfaces of attached boards that usbfs has claimed for a program.
std::vector<std::string> claimedInterfaces();

// The first line of a file (a sysfs attribute), or "" if it cannot be read.
std::string firstLine(const std::string& path);

// This process's open file descriptors.
int openDescriptorCount();

// One case's outcome: the first failed check, and what was measured.
class Outcome {
public:
    // Records a failure with its reason unless `ok`; returns `ok`.
    bool check(bool ok, const std::string& what);
    void measured(const std::string& key, const std::string& value);
    void measured(const std::string& key, double value);
    bool passed() const { return failures_.empty(); }
    // "LANE-RESULT name PASS key=value ..." (values without spaces or quoted).
    std::string line(const std::string& name) const;

private:
    std::vector<std::string> failures_;
    std::vector<std::pair<std::string, std::string>> measured_;
};

// ---- the board through the library, as the window uses it ----

inline constexpr const char* kSelector = board::kDeviceSelector;
inline constexpr const char* kPipe = board::kPipeName;
inline constexpr std::uint32_t kTimeoutMs = 1000;
// Enumeration and hotplug on the emulated machine, and a board's log line.
inline constexpr milliseconds kEnumerationWait{15000};
inline constexpr milliseconds kLogWait{3000};
// What brenvo-board and brenvo-gadget log for each LED state, by its code.
inline constexpr const char* kLedLines[] = {"red LED off, green LED off", "red LED on, green LED off",
                                            "red LED off, green LED on"};

// One addition as the window makes it: both pipes opened, write 3, read 1,
// both closed.
struct Exchange {
    bool ok = false;
    std::uint8_t sum = 0;
    std::uint32_t error = 0;
    double ms = 0;
};
Exchange exchange(UsbLibrary& library, std::uint32_t instance, std::uint8_t a, std::uint8_t b);
// The sum, or "error" and the last-error value.
std::string text(const Exchange& e);

// An LED command on a pipe of its own: ERROR_SUCCESS, or the last-error value.
std::uint32_t writeLed(UsbLibrary& library, std::uint32_t instance, board::LedState state);

// Both pipes of instance 0, held open across several calls as a program may
// hold them between commands; closed when this goes.
class HeldPipes {
public:
    explicit HeldPipes(UsbLibrary& library) : library_(library), pipes_(library, 0) {}

    bool open() const { return pipes_.opened().ok(); }
    // ERROR_SUCCESS, or the last-error value the call left.
    std::uint32_t writeAddition(std::uint8_t a, std::uint8_t b);
    std::uint32_t readByte(std::uint32_t timeoutMs, std::uint8_t& byte);

private:
    UsbLibrary& library_;
    BoardPipes pipes_;
};

// The library counts `expected` boards by the board's selector, in either
// case, and none by another product's or a malformed one.
void checkCount(UsbLibrary& library, std::uint32_t expected, Outcome& outcome);

// A mute board: each read ends with 121 after its time-out, and the board
// still takes writes afterwards.
void checkMuteTimeouts(UsbLibrary& library, Outcome& outcome);

// `end` ends the board (a kill, a stop, the server withdrawn) 300 ms into a
// 5 s read: the read fails with 1167 promptly, and so does a write after it.
void checkEndedMidRead(UsbLibrary& library, Outcome& outcome, const std::function<void()>& end);

// A driver's main: `--list` names the cases of `table`; otherwise each case
// named in argv is run by `run` and prints its result line. 0 if all passed.
template <class Case, class Run>
int runNamedCases(int argc, char** argv, const char* program, const std::vector<Case>& table, Run run)
{
    const std::vector<std::string> names(argv + 1, argv + argc);
    if (names.size() == 1 && names.front() == "--list") {
        for (const auto& c : table)
            std::cout << c.name << '\n';
        return 0;
    }
    int failed = 0;
    for (const auto& name : names) {
        const Case* found = nullptr;
        for (const auto& c : table)
            if (name == c.name)
                found = &c;
        Outcome outcome;
        if (found)
            outcome = run(*found);
        else
            outcome.check(false, std::string(program) + " has no such case");
        std::cout << outcome.line(name) << std::endl;
        failed += outcome.passed() ? 0 : 1;
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace brenvo::lane
