#pragma once

// The board's commands as the window gives them, in library calls: for
// programs and tests that drive a board without the window (brenvo-cli, the
// benchmarks, the source contract tests).

#include "BoardProtocol.h"
#include "Failure.h"
#include "LastError.h"
#include "UsbApi.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace brenvo {

struct CommandTimeouts {
    std::uint32_t writeMs = 1000;
    std::uint32_t readMs = 1000;
    // When given, the wait for an answer is cut into reads of kAnswerSlice at
    // most, and this is asked between them: true gives the command up there
    // (Python's Ctrl-C), its pipes closed as after any failure. A read that
    // timed out has taken nothing off the board, so the next slice loses no
    // answer.
    std::function<bool()> abandon = {};
};
inline constexpr std::chrono::milliseconds kAnswerSlice{50};

// How a command ended: done, or at which call it failed, with which
// last-error value and the library's record of why. A transfer that moved
// fewer bytes than the command needs fails with ShortTransfer and no
// last-error value of its own.
//
// The set-up of a command (its opens) draws on the caller's CommandScope, if
// there is one; transfers keep the time-outs given here.
struct CommandResult {
    enum class Failure { None, Open, Write, Read, ShortTransfer };
    Failure failure = Failure::None;
    std::uint32_t lastError = ERROR_SUCCESS;
    brenvo::Failure why;    // the library's record, for Open, Write and Read
    std::uint8_t sum = 0;   // the addition's answer, when it succeeded
    bool abandoned = false; // given up at CommandTimeouts::abandon's word

    bool ok() const { return failure == Failure::None; }
};

// The instances that probe handles open, after a device count ("Get Summary"):
// indices 0 to 126 are tried until as many opened as were counted.
std::vector<std::uint32_t> attachedInstances(UsbApi& usb);

// Both pipes of one board instance, closed when this goes. Several commands
// can run over them.
class BoardPipes {
public:
    BoardPipes(UsbApi& usb, std::uint32_t instance);
    ~BoardPipes();
    BoardPipes(const BoardPipes&) = delete;
    BoardPipes& operator=(const BoardPipes&) = delete;

    // Failure::Open and its last-error value if a pipe did not open.
    const CommandResult& opened() const { return opened_; }
    PipeHandle out() const { return out_; }
    PipeHandle in() const { return in_; }

    CommandResult setLeds(board::LedState state, CommandTimeouts timeouts = {});
    CommandResult add(std::uint8_t a, std::uint8_t b, CommandTimeouts timeouts = {});

private:
    UsbApi& usb_;
    PipeHandle out_;
    PipeHandle in_;
    CommandResult opened_;
};

// One command as the window runs it: the pipes it needs are opened, one packet
// goes (and for the addition one byte comes back), the pipes are closed.
CommandResult ledCommand(UsbApi& usb, std::uint32_t instance, board::LedState state,
                         CommandTimeouts timeouts = {});
CommandResult additionCommand(UsbApi& usb, std::uint32_t instance, std::uint8_t a, std::uint8_t b,
                              CommandTimeouts timeouts = {});

}  // namespace brenvo
