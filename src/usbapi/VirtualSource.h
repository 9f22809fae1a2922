#pragma once

#include "BoardFirmware.h"
#include "BoardSource.h"

#include <memory>

namespace brenvo {

// One simulated board, in process, driven by the board firmware model. Tests
// hand in their own firmware to watch its LEDs.
class VirtualSource final : public BoardSource {
public:
    explicit VirtualSource(std::shared_ptr<board::BoardFirmware> firmware =
                               std::make_shared<board::BoardFirmware>());

    std::string name() const override { return "virtual"; }
    std::vector<BoardInfo> enumerate() override;
    std::unique_ptr<BoardConnection> open(const BoardInfo& board, std::uint32_t& error) override;

private:
    std::shared_ptr<board::BoardFirmware> firmware_;
};

}  // namespace brenvo
