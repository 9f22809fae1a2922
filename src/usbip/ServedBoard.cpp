/*
 * Turns submits into returns, raw descriptors into the device list record, and both ends of a
 * transfer into capture records. The two free functions build returns from the command alone and
 * touch no board. The methods share record_ and descriptors_: describe() fills them, and capture()
 * hands descriptors_ to the recorder at once, so a board describes itself first if the capture is
 * to open with its own descriptors. Without a recorder, the record methods do nothing.
 */
#include "ServedBoard.h"

#include <algorithm>

namespace brenvo::usbip {

RetSubmit returnFor(const CmdSubmit& command, std::int32_t status)
{
    RetSubmit ret;
    ret.basic.seqnum = command.basic.seqnum;   // devid, direction and ep stay 0 in returns
    ret.status = status;
    // As the kernel's server does: the client's own "not isochronous" comes back.
    ret.numberOfPackets = command.numberOfPackets;
    return ret;
}

RetSubmit controlAnswer(const CmdSubmit& command, const Bytes& answer)
{
    auto ret = returnFor(command, 0);
    // IN data is cut to the smallest of three sizes: an 18-byte answer to a setup length of 8 with
    // a transferLength of 64 returns 8 bytes. For OUT, `answer` is ignored and the bytes received
    // are counted as transferred.
    if (command.basic.direction == kDirIn) {
        const auto setup = decodeSetup(command.setup);
        const auto size =
            std::min<std::size_t>(answer.size(), std::min<std::uint32_t>(setup.length, command.transferLength));
        ret.data.assign(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(size));
        ret.actualLength = static_cast<std::uint32_t>(size);
    } else {
        ret.actualLength = static_cast<std::uint32_t>(command.data.size());
    }
    return ret;
}

capture::Urb ServedBoard::captured(const CmdSubmit& command) const
{
    const bool in = command.basic.direction == kDirIn;
    // The importer count fills the id's upper half: importer 2 with seqnum 5 gives 0x200000005.
    // Endpoint 1 IN becomes 0x81.
    return capture::Urb{importer_ << 32 | command.basic.seqnum, static_cast<std::uint16_t>(record_.busNum),
                        static_cast<std::uint8_t>(record_.devNum),
                        static_cast<std::uint8_t>(command.basic.ep | (in ? 0x80 : 0x00)),
                        command.basic.ep == 0 ? capture::TransferType::Control : dataTransfer_};
}

void ServedBoard::describe(const board::DescriptorSet& descriptors)
{
    const auto& d = descriptors.device;
    if (d.size() >= board::kDeviceDescriptorSize) {
        descriptors_.device = d;
        record_.deviceClass = d[4];
        record_.deviceSubClass = d[5];
        record_.deviceProtocol = d[6];
        // Descriptor words are little-endian: bytes 0x34, 0x12 give 0x1234.
        record_.vendorId = static_cast<std::uint16_t>(d[8] | d[9] << 8);
        record_.productId = static_cast<std::uint16_t>(d[10] | d[11] << 8);
        record_.bcdDevice = static_cast<std::uint16_t>(d[12] | d[13] << 8);
        record_.numConfigurations = d[17];
    }
    const auto& c = descriptors.configuration;
    if (c.size() >= board::kConfigurationDescriptorSize) {
        descriptors_.configuration = c;
        record_.configurationValue = c[5];
        record_.numInterfaces = c[4];
        // The device list carries each interface's class, from its
        // descriptors in the configuration (alternate settings 0).
        record_.interfaces.clear();
        // Each descriptor starts with its own length, which is the step to the next; a zero length
        // ends the walk, which would otherwise never advance.
        for (std::size_t at = 0; at + 1 < c.size() && c[at] > 0; at += c[at]) {
            if (c[at + 1] == board::kDescriptorInterface && at + 7 < c.size() && c[at + 3] == 0)
                record_.interfaces.push_back(Interface{c[at + 5], c[at + 6], c[at + 7]});
        }
    }
}

void ServedBoard::capture(std::shared_ptr<capture::Recorder> recorder)
{
    recorder_ = std::move(recorder);
    recorder_->described(static_cast<std::uint16_t>(record_.busNum), static_cast<std::uint8_t>(record_.devNum),
                         descriptors_);
}

void ServedBoard::recordSubmit(const CmdSubmit& command) const
{
    if (!recorder_)
        return;
    const bool in = command.basic.direction == kDirIn;
    // An IN submit has no data yet, so the requested length goes with a null pointer.
    recorder_->submitted(captured(command), in ? command.transferLength : static_cast<std::uint32_t>(command.data.size()),
                         in ? nullptr : command.data.data(),
                         command.basic.ep == 0 ? std::optional(command.setup) : std::nullopt);
}

void ServedBoard::recordEnd(const CmdSubmit& command, std::int32_t status, std::uint32_t actual,
                            const std::uint8_t* data) const
{
    // The id is rebuilt from the command, and matches the submit's because release() raises
    // importer_ only after releaseBoard().
    if (recorder_)
        recorder_->completed(captured(command), status, actual, data);
}

}  // namespace brenvo::usbip
