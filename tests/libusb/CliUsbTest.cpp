// brenvo-cli as a child process against boards emulated by umockdev: the child
// inherits the preload and the testbed from this process, and its libusb
// talks to the boards' handlers here.
#include "CliRun.h"
#include "UmockdevTest.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

namespace brenvo::test {

namespace {

using clitest::CliRun;
using clitest::runCli;

// A board's node made unreadable, as on a system without the udev rule.
class UnreadableNode {
public:
    // Sets `mode_` only when both the `stat` and the `chmod` succeed, so `active()` tells whether
    // the node really was changed and the destructor leaves an untouched node alone. The mask
    // drops the file type and keeps the permission bits: 020664 of a character device is stored as
    // 0664.
    explicit UnreadableNode(std::string file) : file_(std::move(file))
    {
        struct stat status {};
        if (::stat(file_.c_str(), &status) == 0 && ::chmod(file_.c_str(), 0) == 0)
            mode_ = status.st_mode & 07777;
    }
    // Gives the node its old mode back on every way out of the test, including a skip after the
    // node was changed.
    ~UnreadableNode()
    {
        if (mode_)
            ::chmod(file_.c_str(), *mode_);
    }
    // A copy would restore the mode a second time, possibly while the other object still relies on
    // the node being unreadable.
    UnreadableNode(const UnreadableNode&) = delete;
    UnreadableNode& operator=(const UnreadableNode&) = delete;
    bool active() const { return mode_.has_value(); }

private:
    std::string file_;
    std::optional<mode_t> mode_;
};

class CliUsbTest : public UmockdevTest {
protected:
    // Puts `--boards usb` in front of the arguments, so {"led", "off"} runs as `--boards usb led
    // off`. With `denied`, the child is run without the right to bypass file permissions; a child
    // that kept it could open a node of mode 0 all the same.
    static CliRun cli(std::vector<std::string> arguments, bool denied = false)
    {
        arguments.insert(arguments.begin(), {"--boards", "usb"});
        clitest::CliRunOptions options;
        options.withoutFileAccessOverride = denied;
        return runCli(arguments, options);
    }
};

TEST_F(CliUsbTest, ListsBoardsByBusPortPathWithTheirSerials)
{
    // Port 4 is plugged in first, yet port 1 must be listed as instance 0: numbering follows the
    // port path, not the order of arrival.
    testbed().addBoard(4);
    testbed().addBoard(1);
    const auto human = cli({"list"});
    EXPECT_EQ(human.exitCode, 0) << human.err;
    EXPECT_EQ(human.out, "0  usb  1-1  BRENVO0001  04d8:0011\n1  usb  1-4  BRENVO0004  04d8:0011\n");
    // Choosing by path must not renumber: the board keeps instance 1 from the full list although
    // it is the only one printed.
    const auto json = cli({"--json", "list", "--path", "1-4"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(json.out, "[{\"instance\": 1, \"source\": \"usb\", \"where\": \"1-4\", \"serial\": "
                        "\"BRENVO0004\", \"vendor_id\": \"04d8\", \"product_id\": \"0011\"}]\n");
}

TEST_F(CliUsbTest, CommandsReachTheChosenBoard)
{
    auto& first = testbed().addBoard(1);
    auto& second = testbed().addBoard(2);
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        std::string out;
    };
    // The cases run in order on the same two boards, so the LEDs they set remain for the checks
    // after the loop. 0x7f + 0x81 is 127 + 129 = 256, of which the board answers the low byte, 0.
    // With `--all` each answer is prefixed by its instance. The last case chooses no board while
    // two are present, which must exit with 3 and print nothing.
    const Case cases[] = {
        {{"--path", "1-2", "led", "green"}, 0, ""},
        {{"--serial", "BRENVO0001", "--json", "led", "red"}, 0, "{\"instance\": 0, \"led\": \"red\"}\n"},
        {{"--index", "1", "add", "0x7f", "0x81"}, 0, "0\n"},
        {{"--all", "add", "20", "22"}, 0, "0: 42\n1: 42\n"},
        {{"add", "1", "1"}, 3, ""},
    };
    for (const auto& c : cases) {
        const auto run = cli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments.front() << ": " << run.err;
        EXPECT_EQ(run.out, c.out) << c.arguments.front();
    }
    // Red went to the board with serial BRENVO0001 and green to the one at 1-2, so each board
    // shows only its own command.
    EXPECT_EQ(first.firmware().leds(), (board::Leds{true, false}));
    EXPECT_EQ(second.firmware().leds(), (board::Leds{false, true}));
}

TEST_F(CliUsbTest, BoardThatNeverAnswersTimesOut)
{
    auto& board = testbed().addBoard(3);
    // The OUT transfer still succeeds under this fault, which is why the expected step is "read"
    // and not the sending.
    board.setFault(Fault::NeverAnswer);
    const auto run = cli({"--timeout", "200", "--json", "add", "2", "3"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "{\"instance\": 0, \"error\": {\"code\": 121, \"name\": \"timeout\", \"reason\": \"timed_out\", "
                       "\"step\": \"read\", \"message\": "
                       "\"board 0 (usb 1-3): reading the answer: no answer within 200 ms (error 121)\"}}\n");
    // Only a lower bound: an upper one would depend on how fast the machine starts the child.
    EXPECT_GE(run.took.count(), 200);
}

TEST_F(CliUsbTest, FailingBoardsNameTheStepAndTheCause)
{
    struct Case {
        Fault fault;
        std::vector<std::string> arguments;
        std::string message;
    };
    // A message ending in a newline pins the end of the line as well; the others check only its
    // beginning. The fault decides the step: a stall already hits the OUT transfer, a short reply
    // lets it pass and empties the IN one, and a vanished board refuses the claim, so opening
    // fails.
    const Case cases[] = {
        {Fault::Stall, {"led", "off"},
         "board 0 (usb 1-1): sending the LED command: I/O error (the endpoint stalled, or the transfer "
         "failed) (error 31)\n"},
        {Fault::Stall, {"add", "1", "2"}, "board 0 (usb 1-1): sending the addition: I/O error"},
        {Fault::ShortReply, {"add", "1", "2"},
         "board 0 (usb 1-1): exchanging the packets: a transfer moved fewer bytes than the command needs"},
        {Fault::Vanished, {"add", "1", "2"},
         "board 0 (usb 1-1): opening the pipes: the board is gone (unplugged, or its connection dropped) "
         "(error 1167)\n"},
    };
    auto& board = testbed().addBoard(1);
    for (const auto& c : cases) {
        // Replaces the fault of the previous case on the same board; each case then runs a new
        // child process.
        board.setFault(c.fault);
        const auto run = cli(c.arguments);
        EXPECT_EQ(run.exitCode, 1) << c.message;
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("brenvo-cli: " + c.message), std::string::npos) << run.err;
    }
}

TEST_F(CliUsbTest, AccessDeniedNamesTheNodeAndHowToInstallTheRule)
{
    auto& board = testbed().addBoard(1);
    const UnreadableNode unreadable(testbed().nodeFile(board));
    if (!unreadable.active())
        GTEST_SKIP() << "cannot make " << testbed().nodeFile(board) << " unreadable";

    const auto human = cli({"add", "2", "3"}, true);
    // The child could not give up its right to bypass permissions, so mode 0 would deny nothing
    // and the test has no basis here.
    if (human.exitCode == clitest::kCannotDropFileAccessOverride)
        GTEST_SKIP() << "cannot run brenvo-cli without the right to bypass file permissions here";
    EXPECT_EQ(human.exitCode, 4) << human.err;
    EXPECT_EQ(human.out, "");
    for (const char* part :
         {"board 0 (usb 1-1): opening the pipes: access to /dev/bus/usb/001/002 was denied; ",
          "udev rule", "brenvo-cli udev-rules | sudo tee /etc/udev/rules.d/",
          "sudo udevadm control --reload-rules && sudo udevadm trigger", "(error 5)"})
        EXPECT_NE(human.err.find(part), std::string::npos) << part << "\n" << human.err;
    // Said once: the library's own hint, meant for the window, is not repeated.
    EXPECT_EQ(human.err.find("udev-rules |"), human.err.rfind("udev-rules |")) << human.err;

    const auto json = cli({"--json", "led", "red"}, true);
    EXPECT_EQ(json.exitCode, 4);
    // `rfind` with position 0 tests for a prefix, so the advice after the semicolon may vary.
    // `led` needs only the OUT pipe, hence "the OUT pipe" where the addition says "the pipes".
    EXPECT_EQ(json.out.rfind("{\"instance\": 0, \"error\": {\"code\": 5, \"name\": \"access_denied\", "
                             "\"reason\": \"no_permission\", \"step\": \"claim\", \"message\": \"board 0 (usb 1-1): opening the OUT pipe: access to "
                             "/dev/bus/usb/001/002 was denied; ",
                             0),
              0u)
        << json.out;

    // Listing needs no access; the serial number, which does, is unknown.
    const auto list = cli({"list"}, true);
    EXPECT_EQ(list.exitCode, 0);
    EXPECT_EQ(list.out, "0  usb  1-1  -  04d8:0011\n");
}

// watch on the usb source: boards plugged in and pulled out come as libusb's
// hotplug events from the testbed's uevents (a remove uevent for a board
// pulled out), not from listing again on a timer, which the usb source alone
// never does.
class CliUsbWatch : public CliUsbTest, public testing::WithParamInterface<bool> {};

TEST_P(CliUsbWatch, BoardsPluggedInAndPulledOutAreEvents)
{
    const bool json = GetParam();
    auto& first = testbed().addBoard(1);
    // The long interval keeps a periodic listing from standing in for an event within the ten
    // seconds `expect` waits.
    std::vector<std::string> arguments{"--boards", "usb", "--interval", "600000", "watch"};
    if (json)
        arguments.insert(arguments.begin(), "--json");
    const auto watch = clitest::startCli(arguments);
    // "+ 0 usb 1-1 BRENVO0001", or its JSON object
    const auto expect = [&](const char* kind, int instance, const std::string& where, const std::string& serial) {
        const auto line = watch->readLine(std::chrono::seconds(10));
        // A failed ASSERT here leaves only the lambda; the test goes on with its next step.
        ASSERT_TRUE(line) << "no event " << kind << " " << where << "; " << watch->errorOutput();
        if (!json) {
            EXPECT_EQ(*line, std::string(kind[0] == 'a' ? "+ " : "- ") + std::to_string(instance) + " usb " + where +
                                 " " + serial);
            return;
        }
        // With exceptions off, malformed text yields a discarded value, which fails the next check
        // and shows the line instead of throwing.
        const auto value = nlohmann::json::parse(*line, nullptr, false);
        ASSERT_TRUE(value.is_object()) << *line;
        EXPECT_EQ(value.at("event"), kind) << *line;
        EXPECT_EQ(value.at("instance"), instance) << *line;
        EXPECT_EQ(value.at("source"), "usb") << *line;
        EXPECT_EQ(value.at("where"), where) << *line;
        EXPECT_EQ(value.at("serial"), serial) << *line;
        EXPECT_EQ(value.at("product_id"), "0011") << *line;
    };
    // A board present at the start is reported as added too. Waiting for this line also ensures
    // that `watch` has made its first listing before the second board arrives.
    expect("added", 0, "1-1", "BRENVO0001");
    auto& second = testbed().addBoard(2);
    expect("added", 1, "1-2", "BRENVO0002");
    testbed().removeBoard(first);
    expect("removed", 0, "1-1", "BRENVO0001");
    testbed().removeBoard(second);
    // The second board came as instance 1, but moved up to 0 when the first was pulled out.
    expect("removed", 0, "1-2", "BRENVO0002");
    testbed().addBoard(3);
    expect("added", 0, "1-3", "BRENVO0003");
    // SIGINT must lead to a normal exit with status 0, not to death by the signal.
    const int status = watch->terminate(SIGINT);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(watch->errors(), "");
}

// Runs the same sequence for both output forms, with the suffix Text for false and Json for true.
INSTANTIATE_TEST_SUITE_P(Output, CliUsbWatch, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Json" : "Text"; });

}  // namespace

}  // namespace brenvo::test
