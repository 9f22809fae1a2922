#include "ExportedBoard.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace brenvo::usbip {

namespace {

constexpr std::uint8_t kMaxPacket = board::BoardFirmware::kMaxPacket;
constexpr std::uint8_t kConfigurationValue = 1;
// Reads a client may leave waiting on endpoint 1 at once.
constexpr std::size_t kMaxWaitingReads = 64;

// Standard requests and descriptor types of the USB 2.0 standard, chapter 9.
constexpr std::uint8_t kGetStatus = 0;
constexpr std::uint8_t kClearFeature = 1;
constexpr std::uint8_t kSetAddress = 5;
constexpr std::uint8_t kGetDescriptor = 6;
constexpr std::uint8_t kGetConfiguration = 8;
constexpr std::uint8_t kSetConfiguration = 9;
constexpr std::uint8_t kGetInterface = 10;
constexpr std::uint8_t kSetInterface = 11;
constexpr std::uint8_t kDescriptorDevice = 1;
constexpr std::uint8_t kDescriptorConfiguration = 2;
constexpr std::uint8_t kDescriptorString = 3;
constexpr std::uint16_t kFeatureEndpointHalt = 0;

const char* const kManufacturer = "Brenvo";
const char* const kProduct = "Brenvo virtual board";

RetSubmit returnFor(const CmdSubmit& command, std::int32_t status)
{
    RetSubmit ret;
    ret.basic.seqnum = command.basic.seqnum;   // devid, direction and ep stay 0 in returns
    ret.status = status;
    return ret;
}

std::string ledText(bool on)
{
    return on ? "on" : "off";
}

}  // namespace

std::string boardBusId(unsigned index)
{
    return "1-" + std::to_string(index + 1);
}

ExportedBoard::ExportedBoard(unsigned index, bool muteReplies, Log log)
    : index_(index), muteReplies_(muteReplies)
{
    record_.busId = boardBusId(index);
    record_.path = "/sys/devices/platform/brenvo-board/usb1/" + record_.busId;
    record_.busNum = 1;
    record_.devNum = index + 2;   // 1 is the root hub's
    record_.speed = kSpeedFull;
    record_.vendorId = kBoardVendorId;
    record_.productId = kBoardProductId;
    record_.bcdDevice = 0x0100;
    record_.configurationValue = kConfigurationValue;
    record_.numConfigurations = 1;
    record_.numInterfaces = 1;
    record_.interfaces = {Interface{0xff, 0x00, 0x00}};

    firmware_.setListener([busId = record_.busId, log = std::move(log)](const board::FirmwareEvent& e) {
        if (!log)
            return;
        switch (e.kind) {
        case board::FirmwareEvent::Kind::LedChanged:
            log("board " + busId + ": red LED " + ledText(e.leds.red) + ", green LED " +
                ledText(e.leds.green));
            break;
        case board::FirmwareEvent::Kind::Added:
            log("board " + busId + ": " + std::to_string(e.a) + " + " + std::to_string(e.b) + " = " +
                std::to_string(e.sum));
            break;
        case board::FirmwareEvent::Kind::Ignored:
            break;
        }
    });
}

Bytes ExportedBoard::deviceDescriptor()
{
    return {18, kDescriptorDevice,
            0x00, 0x02,               // USB 2.0
            0x00, 0x00, 0x00,         // class given by the interface
            kMaxPacket,
            kBoardVendorId & 0xff, kBoardVendorId >> 8,
            kBoardProductId & 0xff, kBoardProductId >> 8,
            0x00, 0x01,               // device release 1.00
            1, 2, 3,                  // manufacturer, product, serial strings
            1};                       // one configuration
}

Bytes ExportedBoard::configurationDescriptor()
{
    return {// configuration: 32 bytes in all, one interface, bus powered, 100 mA
            9, kDescriptorConfiguration, 32, 0, 1, kConfigurationValue, 0, 0x80, 50,
            // interface 0: two endpoints, vendor-specific class
            9, 4, 0, 0, 2, 0xff, 0x00, 0x00, 0,
            // bulk OUT 0x01 and bulk IN 0x81, 64-byte packets
            7, 5, 0x01, 0x02, kMaxPacket, 0, 0,
            7, 5, 0x81, 0x02, kMaxPacket, 0, 0};
}

Bytes ExportedBoard::stringDescriptor(std::uint8_t index) const
{
    std::string text;
    switch (index) {
    case 0:
        return {4, kDescriptorString, 0x09, 0x04};   // US English
    case 1:
        text = kManufacturer;
        break;
    case 2:
        text = kProduct;
        break;
    case 3: {
        text = std::to_string(index_ + 1);
        text = "BRENVO" + std::string(4 - std::min<std::size_t>(4, text.size()), '0') + text;
        break;
    }
    default:
        return {};
    }
    Bytes descriptor{static_cast<std::uint8_t>(2 + 2 * text.size()), kDescriptorString};
    for (const char c : text) {
        descriptor.push_back(static_cast<std::uint8_t>(c));
        descriptor.push_back(0);
    }
    return descriptor;
}

void ExportedBoard::submit(const CmdSubmit& command)
{
    if (command.basic.ep == 0) {
        control(command);
        return;
    }
    if (command.basic.ep != 1) {
        returns_.push_back(returnFor(command, kStatusStall));
        return;
    }
    if (command.basic.direction == kDirOut) {
        // A bulk transfer reaches the firmware one packet at a time.
        const auto& data = command.data;
        std::size_t offset = 0;
        do {
            const auto size = std::min<std::size_t>(kMaxPacket, data.size() - offset);
            firmware_.receive(data.data() + offset, size);
            offset += size;
        } while (offset < data.size());
        auto ret = returnFor(command, 0);
        ret.actualLength = static_cast<std::uint32_t>(data.size());
        returns_.push_back(std::move(ret));
    } else if (waitingReads_.size() >= kMaxWaitingReads) {
        returns_.push_back(returnFor(command, kStatusStall));
    } else {
        waitingReads_.push_back(command);
    }
    completeWaitingReads();
}

void ExportedBoard::completeWaitingReads()
{
    if (muteReplies_)
        return;
    while (!waitingReads_.empty()) {
        auto reply = firmware_.takeReply();
        if (!reply)
            return;
        const auto& command = waitingReads_.front();
        auto ret = returnFor(command, 0);
        // Like the virtual board: what was not asked for is dropped.
        const auto size = std::min<std::size_t>(reply->size(), command.transferLength);
        ret.data.assign(reply->begin(), reply->begin() + static_cast<std::ptrdiff_t>(size));
        ret.actualLength = static_cast<std::uint32_t>(size);
        returns_.push_back(std::move(ret));
        waitingReads_.pop_front();
    }
}

bool ExportedBoard::cancel(std::uint32_t seqnum)
{
    const auto it = std::find_if(waitingReads_.begin(), waitingReads_.end(),
                                 [seqnum](const CmdSubmit& c) { return c.basic.seqnum == seqnum; });
    if (it == waitingReads_.end())
        return false;
    waitingReads_.erase(it);
    return true;
}

std::vector<RetSubmit> ExportedBoard::takeReturns()
{
    return std::exchange(returns_, {});
}

void ExportedBoard::release()
{
    waitingReads_.clear();
    returns_.clear();
    while (firmware_.takeReply()) {
    }
}

void ExportedBoard::control(const CmdSubmit& command)
{
    const auto setup = decodeSetup(command.setup);
    const bool in = (setup.requestType & 0x80) != 0;
    std::optional<Bytes> answer;   // null: the request is refused with a stall
    if (in != (command.basic.direction == kDirIn)) {
        returns_.push_back(returnFor(command, kStatusStall));
        return;
    }
    switch (setup.requestType) {
    case 0x80:
        if (setup.request == kGetDescriptor) {
            const auto type = static_cast<std::uint8_t>(setup.value >> 8);
            const auto number = static_cast<std::uint8_t>(setup.value);
            if (type == kDescriptorDevice)
                answer = deviceDescriptor();
            else if (type == kDescriptorConfiguration && number == 0)
                answer = configurationDescriptor();
            else if (type == kDescriptorString) {
                if (auto text = stringDescriptor(number); !text.empty())
                    answer = std::move(text);
            }
            // Anything else, the device qualifier included (a full-speed-only
            // device has none), is refused as the standard asks.
        } else if (setup.request == kGetConfiguration) {
            answer = Bytes{configuration_};
        } else if (setup.request == kGetStatus) {
            answer = Bytes{0, 0};
        }
        break;
    case 0x81:
        if (setup.request == kGetStatus && setup.index == 0)
            answer = Bytes{0, 0};
        else if (setup.request == kGetInterface && setup.index == 0)
            answer = Bytes{0};
        break;
    case 0x82:
        if (setup.request == kGetStatus && (setup.index == 0x00 || setup.index == 0x01 || setup.index == 0x81))
            answer = Bytes{0, 0};
        break;
    case 0x00:
        if (setup.request == kSetAddress)
            answer = Bytes{};
        else if (setup.request == kSetConfiguration && setup.value <= kConfigurationValue) {
            configuration_ = static_cast<std::uint8_t>(setup.value);
            answer = Bytes{};
        }
        break;
    case 0x01:
        if (setup.request == kSetInterface && setup.index == 0 && setup.value == 0)
            answer = Bytes{};
        break;
    case 0x02:
        if (setup.request == kClearFeature && setup.value == kFeatureEndpointHalt &&
            (setup.index == 0x01 || setup.index == 0x81))
            answer = Bytes{};
        break;
    default:
        break;
    }
    if (!answer) {
        returns_.push_back(returnFor(command, kStatusStall));
        return;
    }
    auto ret = returnFor(command, 0);
    if (in) {
        const auto size = std::min<std::size_t>(
            answer->size(), std::min<std::uint32_t>(setup.length, command.transferLength));
        ret.data.assign(answer->begin(), answer->begin() + static_cast<std::ptrdiff_t>(size));
        ret.actualLength = static_cast<std::uint32_t>(size);
    } else {
        ret.actualLength = static_cast<std::uint32_t>(command.data.size());
    }
    returns_.push_back(std::move(ret));
}

}  // namespace brenvo::usbip
