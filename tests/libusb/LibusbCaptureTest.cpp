// The usb source's capture: the board's descriptors as libusb read them, and
// its transfers, through real libusb against boards emulated on usbfs.
#include "UmockdevTest.h"

#include "BoardCommands.h"
#include "CaptureFiles.h"
#include "sources/libusb/LibusbSource.h"
#include "Tshark.h"
#include "UsbLibrary.h"
#include "UsbmonRecord.h"

#include <filesystem>
#include <optional>

using namespace brenvo;
using namespace brenvo::test;

namespace {

// One way to build the board, with the transfer type its captured data records must then carry.
struct BoardKind {
    const char* name;
    bool interruptEndpoints;
    capture::TransferType transfer;
};

const BoardKind kKinds[] = {
    {"bulk endpoints", false, capture::TransferType::Bulk},
    {"interrupt endpoints", true, capture::TransferType::Interrupt},
};

class LibusbCaptureTest : public UmockdevTest {};

TEST_F(LibusbCaptureTest, HoldsTheBoardsOwnDescriptorsAndItsTransfers)
{
    int port = 1;
    for (const auto& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        auto& board = testbed().addBoard(port++, kind.interruptEndpoints);
        const auto path = capturetest::tempCapturePath("usb-capture");
        {
            // The library is destroyed at the end of this scope, before the capture is read back.
            UsbLibrary library(makeLibusbSource());
            std::string error;
            ASSERT_TRUE(library.captureTo(path, error)) << error;
            ASSERT_EQ(library.deviceCount(board::kDeviceSelector), 1u);
            EXPECT_TRUE(ledCommand(library, 0, board::LedState::Green).ok());
            EXPECT_EQ(additionCommand(library, 0, 7, 8).sum, 15);
        }
        // Otherwise the next round would count two boards where it expects one.
        testbed().removeBoard(board);

        const auto packets = std::optional(capturetest::packetsIn(path));
        // Asserted, not just expected, because the checks below index up to record 9. Each
        // transfer takes two records, so the LED write is 4 and 5, the addition's write 6 and 7,
        // and its read 8 and 9.
        ASSERT_EQ(packets->size(), 4u + 6u) << "descriptors, then three transfers";
        // What sysfs holds: the device descriptor, then the configuration.
        auto both = (*packets)[1].data;
        both.insert(both.end(), (*packets)[3].data.begin(), (*packets)[3].data.end());
        EXPECT_EQ(both, board.descriptors());
        // The descriptor records before index 4 are left out, as they do not travel over the
        // board's data endpoints.
        for (std::size_t i = 4; i < packets->size(); ++i)
            EXPECT_EQ((*packets)[i].transfer, kind.transfer) << "record " << i;
        EXPECT_EQ((*packets)[4].data, (capture::Bytes{1, 2}));
        EXPECT_EQ((*packets)[6].data, (capture::Bytes{0, 7, 8}));
        // The sum, 7 + 8, is in the second record of the read, where the data has arrived.
        EXPECT_EQ((*packets)[9].data, capture::Bytes{15});

        if (capturetest::haveTshark() || emulationRequired()) {
            EXPECT_EQ(capturetest::tsharkProblems(path), std::vector<std::string>{});
            // One tab-separated row for each packet with brenvo fields, with absent fields left
            // empty. The last row's 7 points to the addition's request: tshark numbers frames from
            // 1, so record 6 above is frame 7.
            EXPECT_EQ(capturetest::tsharkFields(path, {"brenvo.command", "brenvo.led", "brenvo.a", "brenvo.b",
                                                       "brenvo.sum", "brenvo.request_in"},
                                                "brenvo"),
                      (std::vector<std::string>{"1\t2\t\t\t\t", "0\t\t7\t8\t\t", "\t\t\t\t15\t7"}));
        }
        std::filesystem::remove(path);
    }
}

}  // namespace
