/*
 * Carries out one board command per call: opens the pipes it needs, sends one packet and, for an
 * addition, reads the answer back. Each step that fails ends the command with a result naming that
 * step, and the pipes close themselves on every way out. No state outlives a call.
 */
#include "BoardCommand.h"

#include "LastError.h"

#include <array>

namespace brenvo::cli {

namespace {

// One pipe, closed when this goes.
class Pipe {
public:
    Pipe(UsbApi& usb, std::uint32_t instance, std::uint32_t direction)
        : usb_(usb),
          handle_(usb.open(instance, board::kDeviceSelector, board::kPipeName, direction, 0))
    {
    }
    // Runs on early returns too. Copying is ruled out below because two owners would close the
    // same handle twice.
    ~Pipe() { usb_.close(handle_); }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    PipeHandle handle() const { return handle_; }

private:
    UsbApi& usb_;
    PipeHandle handle_;
};

CommandResult failed(const char* step, std::string cause = {})
{
    // Has to be called straight after the failing call, before another one can replace the last
    // error. In a return statement it runs before the pipes are closed, so closing them cannot
    // change the value reported.
    return CommandResult{GetLastError(), step, std::move(cause), 0};
}

// Sends one whole packet; a board that takes only part of it has failed.
bool send(UsbApi& usb, const Pipe& out, const std::uint8_t* packet, std::uint32_t length,
          std::uint32_t timeoutMs, const char* step, CommandResult& result)
{
    std::uint32_t sent = 0;
    if (usb.write(out.handle(), packet, length, &sent, timeoutMs) == 0) {
        result = failed(step);
        return false;
    }
    // A short write counts as success for the call itself and leaves no error value of its own, so
    // a general one is set and the counts go into words.
    if (sent != length) {
        result = CommandResult{ERROR_GEN_FAILURE, step,
                               "the board took " + std::to_string(sent) + " of " +
                                   std::to_string(length) + " bytes",
                               0};
        return false;
    }
    return true;
}

}  // namespace

CommandResult switchLed(UsbApi& usb, std::uint32_t instance, board::LedState state,
                        std::uint32_t timeoutMs)
{
    const Pipe out(usb, instance, kDirectionOut);
    if (!out.ok())
        return failed("opening the OUT pipe");
    const auto packet = board::ledPacket(state);
    CommandResult result;
    // The return value is not needed: this is the last step, and `result` already holds the
    // failure, or error 0.
    send(usb, out, packet.data(), packet.size(), timeoutMs, "sending the LED command", result);
    return result;
}

CommandResult addNumbers(UsbApi& usb, std::uint32_t instance, std::uint8_t a, std::uint8_t b,
                         std::uint32_t timeoutMs)
{
    const Pipe out(usb, instance, kDirectionOut);
    if (!out.ok())
        return failed("opening the OUT pipe");
    // Opened before anything is sent, so that a board whose IN pipe cannot be opened is not given
    // the addition at all.
    const Pipe in(usb, instance, kDirectionIn);
    if (!in.ok())
        return failed("opening the IN pipe");
    const auto packet = board::additionPacket(a, b);
    CommandResult result;
    if (!send(usb, out, packet.data(), packet.size(), timeoutMs, "sending the addition", result))
        return result;
    std::array<std::uint8_t, board::kAdditionReplySize> reply{};
    std::uint32_t received = 0;
    if (usb.read(in.handle(), reply.data(), reply.size(), &received, timeoutMs) == 0)
        return failed("reading the answer");
    if (received != reply.size())
        return CommandResult{ERROR_GEN_FAILURE, "reading the answer", "the board's answer was empty", 0};
    result.sum = reply[0];
    return result;
}

}  // namespace brenvo::cli
