// Placeholder until the libusb source lands: sees no boards.
#include "LibusbSource.h"

namespace brenvo {
namespace {
class NoUsbSource final : public BoardSource {
public:
    std::string name() const override { return "usb"; }
    std::vector<BoardInfo> enumerate() override { return {}; }
    std::unique_ptr<BoardConnection> open(const BoardInfo&, std::uint32_t& error) override
    {
        error = 1167;
        return nullptr;
    }
};
}  // namespace
std::unique_ptr<BoardSource> makeLibusbSource() { return std::make_unique<NoUsbSource>(); }
}  // namespace brenvo
