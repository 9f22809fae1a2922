/*
 * Makes board commands as plain sequences of UsbApi calls. An addition packet is 0 and the two
 * operands, answered by one byte; an LED packet is 1 and the state, with no answer read. Each
 * command opens its pipes and closes them again.
 */
#include "WindowCalls.h"

namespace brenvo::bench {

std::uint32_t probeAttachedBoards(UsbApi& usb)
{
    const std::uint32_t count = usb.deviceCount(kSelector);
    std::uint32_t found = 0;
    // Tries up to 127 indexes and stops once as many boards have opened as were counted. If none
    // opens, all 127 are tried; with a count of 0, none is.
    for (std::uint32_t index = 0; count > 0 && index <= 126; ++index) {
        const PipeHandle probe = usb.open(index, kSelector, nullptr, kDirectionIn, 0);
        if (probe != INVALID_HANDLE_VALUE) {
            usb.close(probe);
            if (++found == count)
                break;
        }
    }
    return found;
}

BoardPipes::BoardPipes(UsbApi& usb)
    : usb_(usb),
      out_(usb.open(0, kSelector, kPipeName, kDirectionOut, 0)),
      in_(usb.open(0, kSelector, kPipeName, kDirectionIn, 0))
{
}

BoardPipes::~BoardPipes()
{
    usb_.close(out_);
    usb_.close(in_);
}

bool BoardPipes::add(std::uint8_t a, std::uint8_t b)
{
    const std::uint8_t packet[3] = {0, a, b};
    std::uint8_t answer = 0;
    std::uint32_t sent = 0, received = 0;
    // The sum wraps to one byte: 200 + 100 must be answered with 44.
    return usb_.write(out_, packet, sizeof packet, &sent, kTimeoutMs) != 0 &&
           usb_.read(in_, &answer, 1, &received, kTimeoutMs) != 0 && received == 1 &&
           answer == static_cast<std::uint8_t>(a + b);
}

bool additionCommand(UsbApi& usb, std::uint8_t a, std::uint8_t b)
{
    BoardPipes pipes(usb);
    return pipes.opened() && pipes.add(a, b);
}

bool ledCommand(UsbApi& usb, std::uint8_t state)
{
    const PipeHandle out = usb.open(0, kSelector, kPipeName, kDirectionOut, 0);
    if (out == INVALID_HANDLE_VALUE)
        return false;
    const std::uint8_t packet[2] = {1, state};
    std::uint32_t sent = 0;
    const bool ok = usb.write(out, packet, sizeof packet, &sent, kTimeoutMs) != 0 && sent == 2;
    usb.close(out);
    return ok;
}

}  // namespace brenvo::bench
