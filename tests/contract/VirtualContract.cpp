// The contract over the in-process virtual board.

#include "SourceContract.h"

#include "sources/virtual/VirtualSource.h"

#include <chrono>
#include <thread>

namespace brenvo::contract {
namespace {

class VirtualFixture final : public SourceFixture {
public:
    std::unique_ptr<UsbLibrary> start(int boards) override
    {
        std::vector<std::unique_ptr<BoardSource>> sources;
        for (int i = 0; i < boards; ++i) {
            firmware_.push_back(std::make_shared<board::BoardFirmware>());
            sources.push_back(std::make_unique<VirtualSource>(firmware_.back()));
        }
        return std::make_unique<UsbLibrary>(std::move(sources));
    }

    bool showsLeds(int index, board::Leds expected) override
    {
        return firmware_.at(static_cast<std::size_t>(index))->leds() == expected;
    }

    // A board in process is there as long as the program runs: this source
    // takes no part in RemovableSourceContract.
    void unplug() override { ADD_FAILURE() << "a virtual board cannot be unplugged"; }

private:
    std::vector<std::shared_ptr<board::BoardFirmware>> firmware_;
};

INSTANTIATE_TEST_SUITE_P(Virtual, SourceContract,
                         testing::Values(SourceUnderTest{"Virtual", [](std::string&) {
                             return std::unique_ptr<SourceFixture>(std::make_unique<VirtualFixture>());
                         }}));

}  // namespace
}  // namespace brenvo::contract
