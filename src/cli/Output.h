#pragma once

// brenvo-cli's standard output and error, and the signals that end a watch:
// how a write that did not get through, or a reader that went away, is seen.

#include <csignal>
#include <string>

namespace brenvo::cli {

void writeOut(const std::string& text);
void writeErr(const std::string& text);

// Written at once, past stdio's buffer, so that each event is out when it
// happens and a reader that went away is seen at that write; false with
// errno set when it failed.
bool writeNow(const std::string& text);

// Whether standard output is a pipe or socket whose reader has gone: found
// between events too, so a watch whose reader is done ends without waiting
// for a board to come or go first.
bool readerGone();

// "brenvo-cli: cannot write to standard output: " and errno's words.
void cannotWrite();

// What was written must have reached standard output: a full disk or a
// closed pipe is a failure, as coreutils have it. The exit code to end with.
int finish(int exitCode);

// While one lives: an interrupt or a termination sets stopRequested() (a
// second one ends the program at once, as it would without this), and a
// closed pipe is an error of the write, not a signal that kills.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

private:
    struct sigaction interrupt_ {};
    struct sigaction terminate_ {};
    struct sigaction pipe_ {};
};

bool stopRequested();

}  // namespace brenvo::cli
