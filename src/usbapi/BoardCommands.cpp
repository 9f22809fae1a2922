#include "BoardCommands.h"

#include "Deadline.h"

#include <algorithm>

namespace brenvo {

namespace {


CommandResult failed(CommandResult::Failure failure)
{
    return CommandResult{failure, ERROR_SUCCESS, {}, 0};
}

// A failed library call, with what the library says of it.
CommandResult failedCall(CommandResult::Failure failure)
{
    const std::uint32_t error = GetLastError();
    // A library other than ours may leave no record of its own.
    brenvo::Failure why = lastFailure().error == error ? lastFailure() : brenvo::Failure{error};
    return CommandResult{failure, error, std::move(why), 0};
}

// Writes one packet on `out`.
template <std::size_t N>
CommandResult send(UsbApi& usb, PipeHandle out, const std::array<std::uint8_t, N>& packet,
                   std::uint32_t timeoutMs)
{
    std::uint32_t sent = 0;
    if (usb.write(out, packet.data(), N, &sent, timeoutMs) == 0)
        return failedCall(CommandResult::Failure::Write);
    if (sent != N)
        return failed(CommandResult::Failure::ShortTransfer);
    return {};
}

// Waits on for the answer in slices, until `timeouts.readMs` after `started`,
// asking between them whether to give the command up; its first slice has
// been waited already. False with the library's record of the last read.
bool awaitAnswer(UsbApi& usb, PipeHandle in, std::uint8_t* reply, std::uint32_t length, std::uint32_t& received,
                 const CommandTimeouts& timeouts, Clock::time_point started, bool& abandoned)
{
    const auto until = started + std::chrono::milliseconds(timeouts.readMs);
    while (Clock::now() < until) {
        if (timeouts.abandon()) {
            abandoned = true;
            return false;
        }
        const auto slice = std::clamp(timeLeft(until), std::chrono::milliseconds(1), kAnswerSlice);
        if (usb.read(in, reply, length, &received, static_cast<std::uint32_t>(slice.count())) != 0)
            return true;
        if (GetLastError() != ERROR_SEM_TIMEOUT)
            return false;
    }
    // The record tells of the whole wait, not of its last slice.
    brenvo::Failure why = lastFailure();
    why.waited = std::chrono::milliseconds(timeouts.readMs);
    setLastFailure(std::move(why));
    return false;
}

}  // namespace

std::vector<std::uint32_t> attachedInstances(UsbApi& usb)
{
    const std::uint32_t count = usb.deviceCount(board::kDeviceSelector);
    std::vector<std::uint32_t> found;
    // With a count of 2 and boards opening at 0 and 3, indices 0 to 3 are tried; a count of 0
    // opens nothing.
    for (std::uint32_t index = 0; found.size() < count && index < board::kProbeIndexLimit; ++index) {
        const PipeHandle probe = usb.open(index, board::kDeviceSelector, nullptr, kDirectionIn, 0);
        if (probe != INVALID_HANDLE_VALUE) {
            usb.close(probe);
            found.push_back(index);
        }
    }
    return found;
}

BoardPipes::BoardPipes(UsbApi& usb, std::uint32_t instance)
    : usb_(usb),
      out_(usb.open(instance, board::kDeviceSelector, board::kPipeName, kDirectionOut, 0))
{
    if (out_ == INVALID_HANDLE_VALUE)
        opened_ = failedCall(CommandResult::Failure::Open);
    in_ = usb.open(instance, board::kDeviceSelector, board::kPipeName, kDirectionIn, 0);
    // A failure of the out pipe stays in opened_; this one is recorded only when the out pipe did
    // open.
    if (in_ == INVALID_HANDLE_VALUE && opened_.ok())
        opened_ = failedCall(CommandResult::Failure::Open);
}

BoardPipes::~BoardPipes()
{
    usb_.close(out_);
    usb_.close(in_);
}

CommandResult BoardPipes::setLeds(board::LedState state, CommandTimeouts timeouts)
{
    // Tests the out handle rather than opened_, so a failed in pipe does not stop a LED command,
    // which reads nothing.
    if (out_ == INVALID_HANDLE_VALUE)
        return opened_;
    return send(usb_, out_, board::ledPacket(state), timeouts.writeMs);
}

CommandResult BoardPipes::add(std::uint8_t a, std::uint8_t b, CommandTimeouts timeouts)
{
    if (!opened_.ok())
        return opened_;
    const auto packet = board::additionPacket(a, b);
    std::uint8_t reply[board::kAdditionReplySize] = {};
    std::uint32_t sent = 0;
    std::uint32_t received = 0;
    bool readFailed = false;
    // Packet and answer in one go. A command that may be abandoned waits so
    // for the first slice of its answer only, and for the rest in slices: a
    // read that timed out has taken nothing off the board.
    const auto started = Clock::now();
    const auto firstWait = timeouts.abandon ? std::min<std::uint32_t>(timeouts.readMs, kAnswerSlice.count())
                                            : timeouts.readMs;
    const bool answered = usb_.writeThenRead(out_, packet.data(), packet.size(), &sent, timeouts.writeMs, in_, reply,
                                             sizeof reply, &received, firstWait, &readFailed) != 0;
    if (!answered && !readFailed)
        return failedCall(CommandResult::Failure::Write);
    if (sent != packet.size())
        return failed(CommandResult::Failure::ShortTransfer);
    if (!answered) {
        bool abandoned = false;
        const bool waitOn = timeouts.abandon && GetLastError() == ERROR_SEM_TIMEOUT;
        if (!waitOn || !awaitAnswer(usb_, in_, reply, sizeof reply, received, timeouts, started, abandoned)) {
            auto result = failedCall(CommandResult::Failure::Read);
            result.abandoned = abandoned;
            return result;
        }
    }
    if (received != sizeof reply)
        return failed(CommandResult::Failure::ShortTransfer);
    CommandResult result;
    result.sum = reply[0];
    return result;
}

CommandResult ledCommand(UsbApi& usb, std::uint32_t instance, board::LedState state,
                         CommandTimeouts timeouts)
{
    const PipeHandle out = usb.open(instance, board::kDeviceSelector, board::kPipeName, kDirectionOut, 0);
    if (out == INVALID_HANDLE_VALUE)
        return failedCall(CommandResult::Failure::Open);
    const auto result = send(usb, out, board::ledPacket(state), timeouts.writeMs);
    // Closed after the result is built, so closing cannot disturb the last error recorded in it.
    usb.close(out);
    return result;
}

CommandResult additionCommand(UsbApi& usb, std::uint32_t instance, std::uint8_t a, std::uint8_t b,
                              CommandTimeouts timeouts)
{
    // The destructor closes both pipes once the result is formed, also when add returns early.
    BoardPipes pipes(usb, instance);
    return pipes.add(a, b, timeouts);
}

}  // namespace brenvo
