// An independent replayer takes Brenvo's captures: umockdev-run plays a
// capture that the library wrote back into brenvo-cli's usb source, through
// unmodified libusb, as a golden trace.

#include "BoardCommands.h"
#include "ChildProcess.h"
#include "Replay.h"
#include "UsbLibrary.h"
#include "UsbTestbed.h"
#include "sources/virtual/VirtualSource.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <unistd.h>

namespace brenvo::test {
namespace {

using child::ChildProcess;

// Checks that a capture written by the library can stand in for the board it was taken from. Each
// case records a session on a virtual board, builds a umockdev device description from the
// descriptors and device number in that capture, then runs brenvo-cli under umockdev-run and
// compares exit status and output. Recording must come before the replay, which reads both files
// from the fixture's paths.
constexpr const char* kSysfsPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";

class UmockdevReplayTest : public testing::Test {
protected:
    void SetUp() override
    {
        // FAIL and GTEST_SKIP both return from here, so folder_ stays empty and TearDown has
        // nothing to remove.
        if (::access(UMOCKDEV_RUN, X_OK) != 0) {
            if (emulationRequired())
                FAIL() << "umockdev-run is not installed (scripts/deps test installs umockdev)";
            GTEST_SKIP() << "umockdev-run is not installed";
        }
        folder_ = std::filesystem::temp_directory_path() / ("brenvo-umockdev-replay-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        capture_ = (folder_ / "golden.pcap").string();
        device_ = (folder_ / "board.umockdev").string();
    }

    // Records the golden session on a virtual board, and describes the device
    // as umockdev shows it to libusb: the capture's own descriptors, at the
    // capture's device number.
    void record(const std::function<void(UsbApi&)>& session)
    {
        {
            // The inner block destroys the library before the capture file is read back.
            UsbLibrary library(std::make_unique<VirtualSource>(std::make_shared<board::BoardFirmware>(), 0));
            std::string error;
            ASSERT_TRUE(library.captureTo(capture_, error)) << error;
            session(library);
        }
        std::string error;
        const auto devices = capture::readCapture(capture_, error);
        ASSERT_TRUE(devices) << error;
        ASSERT_EQ(devices->size(), 1u);
        const auto& captured = devices->front();
        auto descriptors = captured.descriptors.device;
        // Device descriptor first, configuration after it: the order of the sysfs descriptors file
        // that libusb parses.
        descriptors.insert(descriptors.end(), captured.descriptors.configuration.begin(),
                           captured.descriptors.configuration.end());
        // The temporary stream closes at the end of this statement, so the description is written
        // out before umockdev-run opens it. A captured device number 2 becomes node 001/002 with
        // minor 1.
        std::ofstream(device_) << deviceDescription(kSysfsPath, captured.device, "04d8", "0011", descriptors, "12");
    }
    void TearDown() override
    {
        if (!folder_.empty())
            std::filesystem::remove_all(folder_);
    }

    struct Run {
        std::optional<int> status;
        std::string out;
        std::string err;
    };
    Run replay(const std::vector<std::string>& cli)
    {
        // The -p argument pairs the device's sysfs path with the capture, as in
        // /sys/devices/.../1-1=golden.pcap; what follows -- is the command to run inside the
        // testbed.
        std::vector<std::string> arguments{UMOCKDEV_RUN, "-d", device_, "-p",
                                           std::string("/sys") + kSysfsPath + "=" + capture_, "--",
                                           BRENVO_CLI, "--boards", "usb", "--timeout", "300"};
        arguments.insert(arguments.end(), cli.begin(), cli.end());
        ChildProcess process({arguments, {}});
        Run run;
        run.status = process.waitForExitStatus(std::chrono::seconds(30));
        run.out = process.output();
        run.err = process.errors();
        return run;
    }

    std::filesystem::path folder_;
    std::string capture_;
    std::string device_;
};

void goldenAddition(UsbApi& usb)
{
    ASSERT_EQ(additionCommand(usb, 0, 2, 3).sum, 5);
}

void goldenLed(UsbApi& usb)
{
    ASSERT_TRUE(ledCommand(usb, 0, board::LedState::Red).ok());
}

struct ReplayCase {
    const char* name;
    void (*golden)(UsbApi&);
    std::vector<std::string> cli;
    std::string out;
    int status;
};

TEST_F(UmockdevReplayTest, PlaysTheCaptureBackAsAGoldenTrace)
{
    // The last two cases replay something that was not recorded: a capture of 2 + 3 met with add 2
    // 4 must end in status 1 with nothing on standard output.
    const ReplayCase cases[] = {
        {"the captured addition is answered as captured", goldenAddition, {"add", "2", "3"}, "5\n", 0},
        {"the captured LED command", goldenLed, {"led", "red"}, "", 0},
        {"another operand is not in the capture", goldenAddition, {"add", "2", "4"}, "", 1},
        {"another command is not in the capture", goldenLed, {"add", "2", "3"}, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record(c.golden);
        const auto run = replay(c.cli);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(run.out, c.out);
        // Status 1 alone could come from another failure; the message ties it to the replay
        // finding no match.
        if (c.status != 0) {
            EXPECT_NE(run.err.find("Replay may be stuck"), std::string::npos) << run.err;
        }
    }
}

}  // namespace
}  // namespace brenvo::test
