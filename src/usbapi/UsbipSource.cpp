// Placeholder until the USB/IP source lands: sees no boards.
#include "UsbipSource.h"

namespace brenvo {
namespace {
class NoUsbipSource final : public BoardSource {
public:
    std::string name() const override { return "usbip"; }
    std::vector<BoardInfo> enumerate() override { return {}; }
    std::unique_ptr<BoardConnection> open(const BoardInfo&, std::uint32_t& error) override
    {
        error = 1167;
        return nullptr;
    }
};
}  // namespace
std::unique_ptr<BoardSource> makeUsbipSource(const std::string&, std::uint16_t) { return std::make_unique<NoUsbipSource>(); }
}  // namespace brenvo
