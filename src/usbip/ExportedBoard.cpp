/*
 * Answers USB requests as one simulated board. A submitted transfer is either finished at once,
 * which queues a return for the caller to collect, or, if it reads from the board's data endpoint,
 * kept waiting until there is a reply for it. Replies come from the firmware or, once a capture is
 * set, from its replayer, and writes go to the same place. Work on the data endpoint ends by
 * matching waiting reads with replies, oldest first, so a write can complete a read that was sent
 * before it.
 */
#include "ExportedBoard.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace brenvo::usbip {

namespace {

using board::kConfigurationValue;
using board::kMaxPacket;
// Reads a client may leave waiting on endpoint 1 at once.
constexpr std::size_t kMaxWaitingReads = 64;

using board::kFeatureEndpointHalt;
using board::kRequestClearFeature;
using board::kRequestGetConfiguration;
using board::kRequestGetDescriptor;
using board::kRequestGetInterface;
using board::kRequestGetStatus;
using board::kRequestSetAddress;
using board::kRequestSetConfiguration;
using board::kRequestSetInterface;

}  // namespace

std::string boardBusId(unsigned index)
{
    return std::to_string(index / kBoardsPerBus + 1) + "-" + std::to_string(index % kBoardsPerBus + 1);
}

ExportedBoard::ExportedBoard(unsigned index, bool muteReplies, Log log, Watch watch)
    : muteReplies_(muteReplies)
{
    serial_ = board::serialNumber(index);
    record_.busId = boardBusId(index);
    record_.busNum = index / kBoardsPerBus + 1;
    record_.path = "/sys/devices/platform/brenvo-board/usb" + std::to_string(record_.busNum) + "/" + record_.busId;
    // Index 125 gets 127, the last address of bus 1; index 126 starts again at 2 on bus 2.
    record_.devNum = index % kBoardsPerBus + 2;   // 1 is the root hub's
    record_.speed = kSpeedFull;
    record_.vendorId = board::kVendorId;
    record_.productId = board::kProductId;
    record_.bcdDevice = board::kBcdDevice;
    record_.configurationValue = kConfigurationValue;
    record_.numConfigurations = 1;
    record_.numInterfaces = 1;
    record_.interfaces = {
        Interface{board::kInterfaceClass, board::kInterfaceSubClass, board::kInterfaceProtocol}};

    // The listener holds its own copies of the bus id and the flag, so it does not refer back to
    // this object.
    firmware_.setListener([busId = record_.busId, muteReplies, log = std::move(log),
                           watch = std::move(watch)](const board::FirmwareEvent& e) {
        if (watch)
            watch(e);
        if (!log)
            return;
        // The log tells what the client was answered; a muted sum never is.
        if (muteReplies && e.kind == board::FirmwareEvent::Kind::Added) {
            log("board " + busId + ": " + std::to_string(e.a) + " + " + std::to_string(e.b) +
                " not answered (--mute-replies)");
            return;
        }
        if (auto line = board::eventLine(busId, e); !line.empty())
            log(line);
    });
}

void ExportedBoard::finish(const CmdSubmit& command, RetSubmit ret)
{
    // Recorded first, since the move below empties the data this reads.
    recordEnd(command, ret.status, ret.actualLength, ret.data.data());
    returns_.push_back(std::move(ret));
}

void ExportedBoard::submit(const CmdSubmit& command)
{
    recordSubmit(command);
    if (command.basic.ep == 0) {
        control(command);
        return;
    }
    if (command.basic.ep != board::kEndpointNumber) {
        finish(command, returnFor(command, kStatusStall));
        return;
    }
    if (command.basic.direction == kDirOut) {
        const auto& data = command.data;
        // The replayer gets the transfer whole, not cut into packets, and may find here that the
        // client has left the capture.
        if (replay_) {
            replay_->received(board::kEndpointOut, data.data(), data.size());
            noteDifference();
        } else {
            // A bulk transfer reaches the firmware one packet at a time.
            std::size_t offset = 0;
            // Runs at least once, so an empty transfer still reaches the firmware as one packet of
            // 0 bytes; kMaxPacket + 1 bytes arrive as a full packet and one of 1 byte.
            do {
                const auto size = std::min<std::size_t>(kMaxPacket, data.size() - offset);
                firmware_.receive(data.data() + offset, size);
                offset += size;
            } while (offset < data.size());
        }
        auto ret = returnFor(command, 0);
        ret.actualLength = static_cast<std::uint32_t>(data.size());
        // With muted replies nothing empties this queue but cancelling and release, so the limit
        // keeps it from growing without end: the 65th read is stalled.
        finish(command, std::move(ret));
    } else if (waitingReads_.size() >= kMaxWaitingReads) {
        finish(command, returnFor(command, kStatusStall));
    } else {
        waitingReads_.push_back(command);
    }
    // Needed after both directions: a write may have produced a reply for an older read, and a new
    // read may find a reply already there. The write's own return was queued first, so it stands
    // ahead of the read's.
    completeWaitingReads();
}

void ExportedBoard::completeWaitingReads()
{
    if (muteReplies_)
        return;
    // A reply is taken only when a read waits for it, so replies without a reader stay where they
    // are.
    while (!waitingReads_.empty()) {
        auto reply = replay_ ? replay_->answer(board::kEndpointIn) : firmware_.takeReply();
        if (!reply)
            return;
        const auto& command = waitingReads_.front();
        auto ret = returnFor(command, 0);
        // Like the virtual board: what was not asked for is dropped.
        const auto size = std::min<std::size_t>(reply->size(), command.transferLength);
        ret.data.assign(reply->begin(), reply->begin() + static_cast<std::ptrdiff_t>(size));
        ret.actualLength = static_cast<std::uint32_t>(size);
        // `command` refers to the front of the queue, so the entry may be removed only after its
        // return is queued.
        finish(command, std::move(ret));
        waitingReads_.pop_front();
    }
}

bool ExportedBoard::cancel(std::uint32_t seqnum)
{
    const auto it = std::find_if(waitingReads_.begin(), waitingReads_.end(),
                                 [seqnum](const CmdSubmit& c) { return c.basic.seqnum == seqnum; });
    if (it == waitingReads_.end())
        return false;
    // No return is queued for a withdrawn read; the caller learns of it from the result alone.
    recordEnd(*it, kStatusUnlinked, 0, nullptr);
    waitingReads_.erase(it);
    if (replay_) {
        replay_->cancelled(board::kEndpointIn);
        noteDifference();
    }
    return true;
}

std::vector<RetSubmit> ExportedBoard::takeReturns()
{
    return std::exchange(returns_, {});
}

void ExportedBoard::releaseBoard()
{
    waitingReads_.clear();
    returns_.clear();
    while (firmware_.takeReply()) {
    }
    // A client that leaves part way through the capture without differing from it is not reported.
    if (replay_ && replayEnded_ && (replay_->difference() || replay_->finished()))
        replayEnded_(!replay_->difference());
}

void ExportedBoard::noteDifference()
{
    if (differenceLogged_ || !replay_->difference())
        return;
    differenceLogged_ = true;
    if (replayLog_)
        replayLog_("board " + record_.busId + ": differs from the capture " + *replay_->difference());
}

void ExportedBoard::replay(capture::CapturedDevice device, Log log, ReplayEnded ended)
{
    // From here on, `replay_` being set is what turns transfers away from the firmware.
    replay_ = std::make_unique<capture::Replayer>(std::move(device.steps));
    replayLog_ = std::move(log);
    replayEnded_ = std::move(ended);
    describe(device.descriptors);
}

void ExportedBoard::control(const CmdSubmit& command)
{
    const auto setup = decodeSetup(command.setup);
    const bool in = (setup.requestType & 0x80) != 0;
    // An empty answer is not the same as none: empty Bytes acknowledge a request that returns no
    // data.
    std::optional<Bytes> answer;   // null: the request is refused with a stall
    // The direction in the setup packet must agree with that of the transfer carrying it.
    if (in != (command.basic.direction == kDirIn)) {
        finish(command, returnFor(command, kStatusStall));
        return;
    }
    switch (setup.requestType) {
    case board::kRequestTypeDeviceToHost:
        if (setup.request == kRequestGetDescriptor) {
            // The high byte is the type and the low byte the number: 0x0302 asks for type 3,
            // number 2.
            const auto type = static_cast<std::uint8_t>(setup.value >> 8);
            const auto number = static_cast<std::uint8_t>(setup.value);
            if (type == board::kDescriptorDevice)
                answer = descriptors_.device;
            else if (type == board::kDescriptorConfiguration && number == 0)
                answer = descriptors_.configuration;
            else if (type == board::kDescriptorString) {
                if (auto text = board::stringDescriptor(number, serial_); !text.empty())
                    answer = std::move(text);
            }
            // Anything else, the device qualifier included (a full-speed-only
            // device has none), is refused as the standard asks.
        } else if (setup.request == kRequestGetConfiguration) {
            answer = Bytes{configuration_};
        } else if (setup.request == kRequestGetStatus) {
            answer = Bytes{0, 0};
        }
        break;
    case 0x81:
        if (setup.request == kRequestGetStatus && setup.index == 0)
            answer = Bytes{0, 0};
        else if (setup.request == kRequestGetInterface && setup.index == 0)
            answer = Bytes{0};
        break;
    case 0x82:
        if (setup.request == kRequestGetStatus && (setup.index == 0x00 || setup.index == board::kEndpointOut ||
                                            setup.index == board::kEndpointIn))
            answer = Bytes{0, 0};
        break;
    case 0x00:
        if (setup.request == kRequestSetAddress)
            answer = Bytes{};
        else if (setup.request == kRequestSetConfiguration && setup.value <= kConfigurationValue) {
            // 0 takes the board back to unconfigured; kRequestGetConfiguration reports whatever
            // was set last.
            configuration_ = static_cast<std::uint8_t>(setup.value);
            answer = Bytes{};
        }
        break;
    case 0x01:
        if (setup.request == kRequestSetInterface && setup.index == board::kInterfaceNumber && setup.value == 0)
            answer = Bytes{};
        break;
    // No halt state is kept, so clearing a halt on either data endpoint needs no more than an
    // acknowledgement.
    case 0x02:
        if (setup.request == kRequestClearFeature && setup.value == kFeatureEndpointHalt &&
            (setup.index == board::kEndpointOut || setup.index == board::kEndpointIn))
            answer = Bytes{};
        break;
    default:
        break;
    }
    if (!answer) {
        finish(command, returnFor(command, kStatusStall));
        return;
    }
    finish(command, controlAnswer(command, *answer));
}

}  // namespace brenvo::usbip
