// The board's Wireshark dissector, on captures written here packet by packet.

#include "CaptureFiles.h"
#include "Recorder.h"
#include "Tshark.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brenvo::capturetest {
namespace {

using capture::Bytes;
using capture::Recorder;

// A transfer on endpoint 1: what the host sends, or what the board answers.
struct Packet {
    // True puts the data on endpoint 0x01, false on 0x81, the same endpoint number with the
    // direction bit set.
    bool out;
    Bytes data;
};

// Writes the packets as one board's transfers, each a submit and a completion:
// frames 5 and 6 for the first with descriptors (1 and 2 without), and so on.
void writeCapture(const std::string& path, const std::vector<Packet>& packets, bool descriptors)
{
    std::string error;
    auto recorder = Recorder::create(path, error);
    // A failed assertion returns from this helper only; the caller then goes on to its own checks.
    ASSERT_TRUE(recorder) << error;
    constexpr std::uint8_t kDevice = 2;
    // The descriptors take up frames 1 to 4, which is why the expected frame numbers in the tests
    // shift by four when they are written.
    if (descriptors)
        recorder->described(Recorder::kLibraryBus, kDevice, board::descriptorSet());
    for (const auto& packet : packets) {
        const auto urb = recorder->urb(Recorder::kLibraryBus, kDevice, packet.out ? 0x01 : 0x81);
        const auto length = static_cast<std::uint32_t>(packet.data.size());
        // OUT data travels with the submit and IN data with the completion. So packet n, counted
        // from 0, shows its bytes in frame 5 + 2n if it is OUT and in frame 6 + 2n if it is IN,
        // with descriptors present.
        if (packet.out) {
            recorder->submitted(urb, length, packet.data.data());
            recorder->completed(urb, 0, length, nullptr);
        } else {
            // The host asks for up to 64 bytes; the completion tells how many came.
            recorder->submitted(urb, 64, nullptr);
            recorder->completed(urb, 0, length, packet.data.data());
        }
    }
}

// The order here is the column order of the expected rows. A field that a frame lacks leaves an
// empty column, so the tabs in a row must stay even where nothing stands between them.
const std::vector<std::string> kFields = {"frame.number", "brenvo.command", "brenvo.led", "brenvo.a",
                                          "brenvo.b",     "brenvo.sum",     "brenvo.request_in",
                                          "brenvo.response_in"};

struct DecodeCase {
    const char* name;
    std::vector<Packet> packets;
    // frame, command, led, a, b, sum, request in, response in: one line per board packet
    std::vector<std::string> rows;
};

// In the first case the addition is in frame 5 and its answer is the completion in frame 8, so row
// 5 ends in 8 and row 8 names 5 as its request. Past 255 the sum keeps its low byte: 250 + 10 =
// 260, and 260 - 256 = 4. In the last case an LED command at frame 9 stands between two additions
// and must not disturb the link from 14 to 11.
const DecodeCase kDecodeCases[] = {
    {"addition and its answer, linked both ways",
     {{true, {0, 2, 3}}, {false, {5}}},
     {"5\t0\t\t2\t3\t\t\t8", "8\t\t\t\t\t5\t5\t"}},
    {"addition past 255 wraps in the answer",
     {{true, {0, 250, 10}}, {false, {4}}},
     {"5\t0\t\t250\t10\t\t\t8", "8\t\t\t\t\t4\t5\t"}},
    {"LED off", {{true, {1, 0}}}, {"5\t1\t0\t\t\t\t\t"}},
    {"LED red", {{true, {1, 1}}}, {"5\t1\t1\t\t\t\t\t"}},
    {"LED green", {{true, {1, 2}}}, {"5\t1\t2\t\t\t\t\t"}},
    {"each answer to its own request",
     {{true, {0, 1, 1}}, {false, {2}}, {true, {1, 1}}, {true, {0, 3, 4}}, {false, {7}}},
     {"5\t0\t\t1\t1\t\t\t8", "8\t\t\t\t\t2\t5\t", "9\t1\t1\t\t\t\t\t", "11\t0\t\t3\t4\t\t\t14",
      "14\t\t\t\t\t7\t11\t"}},
};

TEST(Dissector, NamesEveryCommandAndLinksTheAnswerToItsRequest)
{
    BRENVO_NEED_TSHARK();
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        const auto path = tempCapturePath("dissector-decode");
        writeCapture(path, c.packets, true);
        // The display filter leaves out the descriptor frames and the completions of OUT
        // transfers, so only frames with board data give a row.
        EXPECT_EQ(tsharkFields(path, kFields, "brenvo"), c.rows);
        EXPECT_EQ(tsharkProblems(path), std::vector<std::string>{});
        std::filesystem::remove(path);
    }
}

TEST(Dissector, TellsTheResponseTime)
{
    BRENVO_NEED_TSHARK();
    const auto path = tempCapturePath("dissector-time");
    writeCapture(path, {{true, {0, 2, 3}}, {false, {5}}}, true);
    // Filtering on the sum keeps the answer's frame alone. The second field puts a tab behind the
    // time, and the time is cut off at that tab.
    const auto rows = tsharkFields(path, {"brenvo.time", "frame.time_delta_displayed"}, "brenvo.sum");
    ASSERT_EQ(rows.size(), 1u);
    const auto tab = rows[0].find('\t');
    ASSERT_NE(tab, std::string::npos) << rows[0];
    const double time = std::stod(rows[0].substr(0, tab));
    EXPECT_GE(time, 0.0);
    // The answer is frame 8, three frames after the request: the request's
    // time plus every delta between them.
    const auto all = tsharkFields(path, {"frame.time_relative"});
    // Four descriptor frames and two transfers of two frames each make eight; the indexes below
    // rely on it, with all[4] being frame 5 and all[7] frame 8.
    ASSERT_EQ(all.size(), 8u);
    // Both times are read back from decimal text, so a difference of up to two microseconds is let
    // through.
    EXPECT_NEAR(time, std::stod(all[7]) - std::stod(all[4]), 2e-6);
    std::filesystem::remove(path);
}

TEST(Dissector, DecodesACaptureWithoutDescriptors)
{
    BRENVO_NEED_TSHARK();
    const auto path = tempCapturePath("dissector-bare");
    // With no descriptor frames the first addition is frame 1, its answer frame 4 and the LED
    // command frame 5. The dissector has to know the board's packets without having seen its
    // descriptors.
    writeCapture(path, {{true, {0, 2, 3}}, {false, {5}}, {true, {1, 2}}}, false);
    EXPECT_EQ(tsharkFields(path, kFields, "brenvo"),
              (std::vector<std::string>{"1\t0\t\t2\t3\t\t\t4", "4\t\t\t\t\t5\t1\t", "5\t1\t2\t\t\t\t\t"}));
    std::filesystem::remove(path);
}

// An answer is linked to the addition still unanswered: one answered
// already gets none, and is marked as an answer to no addition.
TEST(Dissector, MarksASecondAnswerToOneAddition)
{
    BRENVO_NEED_TSHARK();
    // In the first case the answers complete in frames 8 and 10. Frame 8 uses up the addition of
    // frame 5, so frame 10 has an empty request column and is the one marked. In the second, frame
    // 6 comes before any addition, while frame 10 still finds the one in frame 7.
    const struct {
        const char* name;
        std::vector<Packet> packets;
        std::vector<std::string> rows;     // frame, sum, request in, response in: each answer
        std::vector<std::string> marked;   // the frames marked as answering no addition
    } cases[] = {
        {"a second answer", {{true, {0, 2, 3}}, {false, {5}}, {false, {5}}}, {"8\t5\t5\t", "10\t5\t\t"}, {"10"}},
        {"an answer before any addition", {{false, {5}}, {true, {0, 1, 1}}, {false, {2}}}, {"6\t5\t\t", "10\t2\t7\t"},
         {"6"}},
        {"one answer each", {{true, {0, 2, 3}}, {false, {5}}, {true, {0, 1, 1}}, {false, {2}}},
         {"8\t5\t5\t", "12\t2\t9\t"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = tempCapturePath("dissector-unasked");
        writeCapture(path, c.packets, true);
        EXPECT_EQ(tsharkFields(path, {"frame.number", "brenvo.sum", "brenvo.request_in", "brenvo.response_in"},
                               "brenvo.sum"),
                  c.rows);
        // The same capture is read again with the mark itself as the filter, so a mark on a
        // properly linked answer fails as well as a missing one.
        EXPECT_EQ(tsharkFields(path, {"frame.number"}, "brenvo.sum.unasked"), c.marked);
        std::filesystem::remove(path);
    }
}

struct MalformedCase {
    const char* name;
    Packet packet;
    const char* warning;
};

const MalformedCase kMalformedCases[] = {
    {"addition too short", {true, {0, 2}}, "An addition is 3 bytes, not 2"},
    {"addition too long", {true, {0, 2, 3, 4}}, "An addition is 3 bytes, not 4"},
    {"LED command too short", {true, {1}}, "A LED command is 2 bytes, not 1"},
    {"LED state unknown", {true, {1, 3}}, "LED state 3 is none of off, red, green"},
    {"command byte unknown", {true, {7, 1}}, "Command byte 0x07 is neither addition nor LED"},
    {"answer of two bytes", {false, {5, 5}}, "An answer is 1 byte, not 2"},
};

TEST(Dissector, WarnsOfMalformedPacketsWithoutALuaError)
{
    BRENVO_NEED_TSHARK();
    for (const auto& c : kMalformedCases) {
        SCOPED_TRACE(c.name);
        const auto path = tempCapturePath("dissector-malformed");
        writeCapture(path, {c.packet}, true);
        // The warning belongs to the frame that carries the bytes: the submit in frame 5 for OUT,
        // the completion in frame 6 for IN.
        const auto frame = c.packet.out ? "5" : "6";
        // The whole list is compared, so a second malformed frame would fail the case too. The
        // filter gives the group in hexadecimal, while the severity column comes out in decimal.
        EXPECT_EQ(tsharkFields(path, {"frame.number", "_ws.expert.message", "_ws.expert.severity"},
                               "_ws.expert.group == 0x07000000"),   // PI_MALFORMED
                  std::vector<std::string>{std::string(frame) + "\t" + c.warning + "\t6291456"});
        std::filesystem::remove(path);
    }
}

}  // namespace
}  // namespace brenvo::capturetest
