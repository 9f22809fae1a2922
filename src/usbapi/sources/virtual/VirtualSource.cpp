#include "VirtualSource.h"

#include "BoardDescriptors.h"
#include "LastError.h"

#include <algorithm>
#include <cstring>

namespace brenvo {

namespace {

using board::kEndpointIn;
using board::kEndpointOut;

class VirtualConnection final : public BoardConnection {
public:
    explicit VirtualConnection(std::shared_ptr<board::BoardFirmware> firmware)
        : firmware_(std::move(firmware))
    {
    }

    bool hasEndpoint(std::uint8_t endpoint) const override
    {
        return endpoint == kEndpointOut || endpoint == kEndpointIn;
    }

    std::uint32_t write(std::uint8_t, const std::uint8_t* data, std::uint32_t length,
                        std::uint32_t& sent, std::uint32_t) override
    {
        // The board takes at most one packet per transfer.
        const auto taken = std::min<std::uint32_t>(length, board::kMaxPacket);
        firmware_->receive(data, taken);
        sent = taken;
        return ERROR_SUCCESS;
    }

    // The firmware takes a packet at once; a read waits only for a reply not yet made.
    bool answersAtOnce(std::uint8_t endpoint) const override
    {
        return endpoint == kEndpointOut || firmware_->hasReply();
    }

private:
    std::uint32_t maxPacket(std::uint8_t) const override { return board::kMaxPacket; }

    std::uint32_t transferIn(std::uint8_t, std::uint8_t* buffer, std::uint32_t length,
                             std::uint32_t& actual, std::uint32_t timeoutMs) override
    {
        auto reply = firmware_->takeReply(std::chrono::milliseconds(timeoutMs));
        if (!reply)
            return ERROR_SEM_TIMEOUT;
        actual = std::min<std::uint32_t>(length, static_cast<std::uint32_t>(reply->size()));
        if (actual > 0)
            std::memcpy(buffer, reply->data(), actual);
        return ERROR_SUCCESS;
    }

    std::shared_ptr<board::BoardFirmware> firmware_;
};

}  // namespace

VirtualSource::VirtualSource(std::shared_ptr<board::BoardFirmware> firmware, unsigned index)
    : firmware_(std::move(firmware)), index_(index)
{
}

Enumeration VirtualSource::enumerate(const SetupTime&)
{
    return Enumeration{{BoardInfo{"virtual", board::kVendorId, board::kProductId,
                                  "virtual:" + std::to_string(index_), {}}},
                       std::nullopt};
}

std::optional<std::string> VirtualSource::serialNumber(const BoardInfo&)
{
    return board::serialNumber(index_);
}

std::unique_ptr<BoardConnection> VirtualSource::open(const BoardInfo&, const SetupTime&, Failure&)
{
    return std::make_unique<VirtualConnection>(firmware_);
}

}  // namespace brenvo
