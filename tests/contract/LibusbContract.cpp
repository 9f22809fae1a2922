// The contract over the usb source: real libusb against boards emulated on
// usbfs by umockdev. Runs under umockdev-wrapper.

#include "SourceContract.h"

#include "sources/libusb/LibusbSource.h"
#include "UsbTestbed.h"

#include <chrono>

namespace brenvo::contract {
namespace {

class LibusbFixture final : public SourceFixture {
public:
    explicit LibusbFixture(std::unique_ptr<test::UsbTestbed> testbed) : testbed_(std::move(testbed)) {}

    // Ports count from 1 but boards_ from 0, so with two boards the one on port 2 is index 1 for
    // showsLeds().
    std::unique_ptr<UsbLibrary> start(int boards) override
    {
        for (int port = 1; port <= boards; ++port)
            boards_.push_back(&testbed_->addBoard(port));
        return std::make_unique<UsbLibrary>(makeLibusbSource());
    }

    bool showsLeds(int index, board::Leds expected) override
    {
        // Compares once, without waiting; at() throws for an index that start() did not plug.
        return boards_.at(static_cast<std::size_t>(index))->firmware().leds() == expected;
    }

    void unplug() override
    {
        // The pointers stay in boards_, so expectNothingHeld() can still read the counters of
        // vanished boards.
        for (auto* board : boards_)
            board->setFault(test::Fault::Vanished);
    }

    // Every claim of interface 0 released and every device node closed.
    void expectNothingHeld() override
    {
        for (const auto* board : boards_) {
            const auto counters = board->counters();
            // A board that was never claimed passes too, with 0 and 0.
            EXPECT_EQ(counters.releases, counters.claims);
            EXPECT_TRUE(board->waitUntilAllClosed(std::chrono::seconds(2)))
                << board->openNodes() << " of " << counters.opens << " opens not closed";
        }
    }

private:
    std::unique_ptr<test::UsbTestbed> testbed_;
    // Borrowed from testbed_ in port order and not deleted here.
    std::vector<test::EmulatedBoard*> boards_;
};

const SourceUnderTest kLibusb{"Libusb", [](std::string& problem) {
    auto testbed = test::makeTestbed(problem);
    if (!testbed)
        return std::unique_ptr<SourceFixture>();
    // Both returns spell out the base pointer type, since a lambda without a declared return type
    // must deduce the same one from each.
    return std::unique_ptr<SourceFixture>(std::make_unique<LibusbFixture>(std::move(testbed)));
}};
INSTANTIATE_TEST_SUITE_P(Libusb, SourceContract, testing::Values(kLibusb));
INSTANTIATE_TEST_SUITE_P(Libusb, RemovableSourceContract, testing::Values(kLibusb));

}  // namespace
}  // namespace brenvo::contract
