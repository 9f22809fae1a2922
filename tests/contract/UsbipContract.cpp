// The contract over USB/IP, against brenvo-board running as its own process.

#include "SourceContract.h"

#include "ChildProcess.h"
#include "ExportedBoard.h"
#include "UsbipSource.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace brenvo::contract {
namespace {

std::string onOff(bool on)
{
    return on ? "on" : "off";
}

std::size_t linesWith(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    }));
}

class UsbipFixture final : public SourceFixture {
public:
    std::unique_ptr<UsbLibrary> start(int boards) override
    {
        server_ = std::make_unique<child::BoardServerProcess>(
            std::vector<std::string>{"--boards", std::to_string(boards)});
        EXPECT_TRUE(server_->running());
        return std::make_unique<UsbLibrary>(makeUsbipSource("127.0.0.1", server_->port()));
    }

    // The server prints each LED change of each board.
    bool showsLeds(int index, board::Leds expected) override
    {
        return server_->waitForLine("board " + usbip::boardBusId(static_cast<unsigned>(index)) +
                                    ": red LED " + onOff(expected.red) + ", green LED " +
                                    onOff(expected.green));
    }

    void unplug() override
    {
        server_->kill();
        gone_ = true;
    }

    // Every import the library made has been given back.
    void expectNothingHeld() override
    {
        if (gone_)
            return;
        const auto settled = [&] {
            const auto lines = server_->lines();
            return linesWith(lines, ": imported by ") == linesWith(lines, ": released by ");
        };
        for (int wait = 0; wait < 500 && !settled(); ++wait)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(settled()) << "an import was not released";
    }

private:
    std::unique_ptr<child::BoardServerProcess> server_;
    bool gone_ = false;
};

const SourceUnderTest kUsbip{"Usbip", [](std::string&) {
    return std::unique_ptr<SourceFixture>(std::make_unique<UsbipFixture>());
}};
INSTANTIATE_TEST_SUITE_P(Usbip, SourceContract, ::testing::Values(kUsbip));
INSTANTIATE_TEST_SUITE_P(Usbip, RemovableSourceContract, ::testing::Values(kUsbip));

}  // namespace
}  // namespace brenvo::contract
