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

// Reads the answer within `timeouts.readMs`, in slices when the command may
// be abandoned; false with the library's record of the last read otherwise.
bool readAnswer(UsbApi& usb, PipeHandle in, std::uint8_t* reply, std::uint32_t length, std::uint32_t& received,
                const CommandTimeouts& timeouts, bool& abandoned)
{
    if (!timeouts.abandon)
        return usb.read(in, reply, length, &received, timeouts.readMs) != 0;
    const auto until = Clock::now() + std::chrono::milliseconds(timeouts.readMs);
    for (;;) {
        const auto slice = std::clamp(timeLeft(until), std::chrono::milliseconds(1), kAnswerSlice);
        if (usb.read(in, reply, length, &received, static_cast<std::uint32_t>(slice.count())) != 0)
            return true;
        if (GetLastError() != ERROR_SEM_TIMEOUT || Clock::now() >= until)
            break;
        if (timeouts.abandon()) {
            abandoned = true;
            break;
        }
    }
    if (GetLastError() == ERROR_SEM_TIMEOUT && !abandoned) {
        // The record tells of the whole wait, not of its last slice.
        brenvo::Failure why = lastFailure();
        why.waited = std::chrono::milliseconds(timeouts.readMs);
        setLastFailure(std::move(why));
    }
    return false;
}

}  // namespace

std::vector<std::uint32_t> attachedInstances(UsbApi& usb)
{
    const std::uint32_t count = usb.deviceCount(board::kDeviceSelector);
    std::vector<std::uint32_t> found;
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
    std::uint32_t received = 0;
    if (!timeouts.abandon) {
        // Packet and answer in one go: a command that cannot be abandoned
        // has no slices to wait in.
        std::uint32_t sent = 0;
        bool readFailed = false;
        if (usb_.writeThenRead(out_, packet.data(), packet.size(), &sent, timeouts.writeMs, in_, reply, sizeof reply,
                               &received, timeouts.readMs, &readFailed) == 0)
            return failedCall(readFailed ? CommandResult::Failure::Read : CommandResult::Failure::Write);
        if (sent != packet.size() || received != sizeof reply)
            return failed(CommandResult::Failure::ShortTransfer);
        CommandResult result;
        result.sum = reply[0];
        return result;
    }
    auto result = send(usb_, out_, packet, timeouts.writeMs);
    if (!result.ok())
        return result;
    bool abandoned = false;
    if (!readAnswer(usb_, in_, reply, sizeof reply, received, timeouts, abandoned)) {
        result = failedCall(CommandResult::Failure::Read);
        result.abandoned = abandoned;
        return result;
    }
    if (received != sizeof reply)
        return failed(CommandResult::Failure::ShortTransfer);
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
    usb.close(out);
    return result;
}

CommandResult additionCommand(UsbApi& usb, std::uint32_t instance, std::uint8_t a, std::uint8_t b,
                              CommandTimeouts timeouts)
{
    BoardPipes pipes(usb, instance);
    return pipes.add(a, b, timeouts);
}

}  // namespace brenvo
