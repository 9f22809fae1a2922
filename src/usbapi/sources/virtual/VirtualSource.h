#pragma once

#include "BoardFirmware.h"
#include "BoardSource.h"

#include <memory>

namespace brenvo {

// One simulated board, in process, driven by the board firmware model. Tests
// hand in their own firmware to watch its LEDs. `index` counts the virtual
// boards of one setting from 0; it names the board ("virtual:N") and gives
// its serial number.
class VirtualSource final : public BoardSource {
public:
    explicit VirtualSource(std::shared_ptr<board::BoardFirmware> firmware =
                               std::make_shared<board::BoardFirmware>(),
                           unsigned index = 0);

    std::string name() const override { return "virtual"; }
    Enumeration enumerate(const SetupTime& time) override;
    std::unique_ptr<BoardConnection> open(const BoardInfo& board, const SetupTime& time,
                                          Failure& failure) override;
    bool opensConcurrently() const override { return true; }
    std::optional<std::string> serialNumber(const BoardInfo& board) override;

private:
    std::shared_ptr<board::BoardFirmware> firmware_;
    unsigned index_;
};

}  // namespace brenvo
