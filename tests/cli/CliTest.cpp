// brenvo-cli run as a child process against virtual boards and against
// brenvo-board over USB/IP: what it prints, where, and its exit status.
#include "CaptureFiles.h"
#include "CliRun.h"

#include "ChildProcess.h"
#include "Json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brenvo::clitest {

namespace {

using child::BoardServerProcess;

// The port is asked of the running server, not fixed here, so several servers can run side by
// side.
std::string url(const BoardServerProcess& server)
{
    return "usbip://127.0.0.1:" + std::to_string(server.port());
}

// One run of the program and what must come of it, used both by the table of virtual boards and by
// the USB/IP commands below.
struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    std::string out;          // exactly
    std::string errContains;  // empty: standard error stays empty
};

// GoogleTest finds this by the type of its argument, so it must stay in the namespace of Case.
// Without it, a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// None of these checks stops the test, so a wrong run shows its exit code, output and errors
// together. Standard error is added to each message, as it mostly tells why.
void expectRun(const CliRun& run, const Case& c)
{
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.out, c.out) << run.err;
    // An empty errContains is a demand, not a missing one: a run that should succeed quietly fails
    // here if it prints any warning.
    if (c.errContains.empty())
        EXPECT_EQ(run.err, "");
    else
        EXPECT_NE(run.err.find(c.errContains), std::string::npos) << run.err;
}

// The first list is taken by value, so the shared kOne and kTwo are copied and stay as they are.
std::vector<std::string> with(std::vector<std::string> first, const std::vector<std::string>& rest)
{
    first.insert(first.end(), rest.begin(), rest.end());
    return first;
}

// These two must stand above the table: objects in one source file are initialised from top to
// bottom, and the table copies from them.
const std::vector<std::string> kOne{"--boards", "virtual"};
const std::vector<std::string> kTwo{"--boards", "virtual,virtual"};

// The board adds in one byte: 255 + 1 = 256 gives 0, and 300 is sent as its low byte, 44. -1 goes
// out as 255, and 255 + 3 = 258 gives 2. "$10" and "0x20" are both hexadecimal, 16 + 32 = 48.
// 2147483648 is one more than a signed 32-bit integer holds. With --json, a failure is an object
// on standard output and still a message on standard error. The code inside that object is not the
// exit status: 87 goes with 2 for a bad operand and with 3 for an ambiguous choice.
const Case kVirtualCases[] = {
    {"Add", with(kOne, {"add", "2", "3"}), 0, "5\n", ""},
    {"AddWrapsToTheLowByte", with(kOne, {"add", "255", "1"}), 0, "0\n", ""},
    {"AddSendsEachOperandsLowByte", with(kOne, {"add", "300", "0"}), 0, "44\n", ""},
    {"AddReadsHexAndLeadingSpaces", with(kOne, {"add", "$10", "  0x20"}), 0, "48\n", ""},
    {"AddTakesNegativeOperands", with(kOne, {"add", "-1", "3"}), 0, "2\n", ""},
    {"AddJson", with(kOne, {"--json", "add", "2", "3"}), 0, "{\"instance\": 0, \"sum\": 5}\n", ""},
    {"TrailingBlankIsNoInteger", with(kOne, {"add", "7 ", "1"}), 2, "",
     "add: '7 ' is not a valid integer value"},
    {"BadOperandJson", with(kOne, {"--json", "add", "x", "1"}), 2,
     "{\"error\": {\"code\": 87, \"name\": \"invalid_operand\", \"message\": \"add: 'x' is not a valid "
     "integer value\"}}\n",
     "is not a valid integer value"},
    {"OperandOutOfRange", with(kOne, {"add", "2147483648", "1"}), 2, "", "is not a valid integer value"},
    {"AddNeedsTwoOperands", with(kOne, {"add", "1"}), 2, "", "add needs two numbers"},
    {"Led", with(kOne, {"led", "red"}), 0, "", ""},
    {"LedJson", with(kOne, {"--json", "led", "green"}), 0, "{\"instance\": 0, \"led\": \"green\"}\n", ""},
    {"LedUnknownState", with(kOne, {"led", "blue"}), 2, "", "'blue' is not off, red or green"},
    {"Version", with(kOne, {"version"}), 0, "1.0.0.0\n", ""},
    {"VersionJson", with(kOne, {"version", "--json"}), 0, "{\"version\": \"1.0.0.0\"}\n", ""},
    {"ProgramVersion", {"--version"}, 0, "brenvo-cli 1.0.0\n", ""},
    {"List", with(kTwo, {"list"}), 0,
     "0  virtual  virtual:0  BRENVO0001  04d8:0011\n1  virtual  virtual:1  BRENVO0002  04d8:0011\n", ""},
    {"ListJson", with(kTwo, {"list", "--json"}), 0,
     "[{\"instance\": 0, \"source\": \"virtual\", \"where\": \"virtual:0\", \"serial\": \"BRENVO0001\", "
     "\"vendor_id\": \"04d8\", \"product_id\": \"0011\"}, {\"instance\": 1, \"source\": \"virtual\", "
     "\"where\": \"virtual:1\", \"serial\": \"BRENVO0002\", \"vendor_id\": \"04d8\", \"product_id\": "
     "\"0011\"}]\n",
     ""},
    {"ListSelected", with(kTwo, {"list", "--serial", "BRENVO0002"}), 0,
     "1  virtual  virtual:1  BRENVO0002  04d8:0011\n", ""},
    {"AmbiguousRefuses", with(kTwo, {"add", "1", "2"}), 3, "", "  1  virtual  virtual:1  BRENVO0002"},
    {"AmbiguousJson", with(kTwo, {"--json", "led", "off"}), 3,
     "{\"error\": {\"code\": 87, \"name\": \"ambiguous\", \"message\": \"2 boards match; choose one with "
     "--index, --serial or --path, or use --all\"}, \"boards\": [{\"instance\": 0, \"source\": "
     "\"virtual\", \"where\": \"virtual:0\", \"serial\": \"BRENVO0001\", \"vendor_id\": \"04d8\", "
     "\"product_id\": \"0011\"}, {\"instance\": 1, \"source\": \"virtual\", \"where\": \"virtual:1\", "
     "\"serial\": \"BRENVO0002\", \"vendor_id\": \"04d8\", \"product_id\": \"0011\"}]}\n",
     "2 boards match"},
    {"ByIndex", with(kTwo, {"--index", "1", "--json", "add", "1", "2"}), 0,
     "{\"instance\": 1, \"sum\": 3}\n", ""},
    {"BySerial", with(kTwo, {"--serial", "BRENVO0002", "--json", "add", "1", "2"}), 0,
     "{\"instance\": 1, \"sum\": 3}\n", ""},
    {"ByPath", with(kTwo, {"--path=virtual:0", "--json", "led", "red"}), 0,
     "{\"instance\": 0, \"led\": \"red\"}\n", ""},
    {"SelectorsCombine", with(kTwo, {"--path", "virtual:0", "--serial", "BRENVO0002", "add", "1", "2"}), 3,
     "", "no board matches --serial BRENVO0002 --path virtual:0"},
    {"NoSuchIndex", with(kTwo, {"--index", "5", "add", "1", "2"}), 3, "", "no board matches --index 5"},
    {"NoSuchIndexJson", with(kTwo, {"--json", "--index", "5", "led", "red"}), 3,
     "{\"error\": {\"code\": 1167, \"name\": \"no_board\", \"message\": \"no board matches --index 5 "
     "(boards from: virtual,virtual)\"}}\n",
     "no board matches"},
    {"All", with(kTwo, {"--all", "add", "200", "100"}), 0, "0: 44\n1: 44\n", ""},
    {"AllJson", with(kTwo, {"--all", "--json", "led", "red"}), 0,
     "[{\"instance\": 0, \"led\": \"red\"}, {\"instance\": 1, \"led\": \"red\"}]\n", ""},
    {"AllOfOne", with(kOne, {"--all", "--json", "add", "1", "1"}), 0, "[{\"instance\": 0, \"sum\": 2}]\n", ""},
    {"BadBoardsSetting", {"--boards", "virtual,bogus", "list"}, 2, "",
     "--boards 'virtual,bogus': cannot use 'bogus': expected usb, virtual, usbip://HOST[:PORT] or usbips://HOST[:PORT][?ca=FILE&cert=FILE&key=FILE]"},
    {"UnknownOption", {"--frobnicate", "list"}, 2, "", "unknown option '--frobnicate'"},
    {"UnknownCommand", {"blink"}, 2, "", "unknown command 'blink'"},
    {"NoCommandJson", {"--json"}, 2,
     "{\"error\": {\"code\": 87, \"name\": \"usage\", \"message\": \"no command given (list, version, led, "
     "add, udev-rules, watch)\"}}\n",
     "no command given"},
    {"IndexNeedsANumber", with(kOne, {"--index", "one", "add", "1", "2"}), 2, "",
     "--index needs a whole number, not 'one'"},
    {"CaptureToAnUnwritableFile", with(kOne, {"--capture", "/nonexistent-folder/x.pcap", "add", "1", "2"}), 2,
     "", "--capture: cannot write /nonexistent-folder/x.pcap: No such file or directory"},
};

// Empty, because each case needs only its parameter; the class gives the table's tests their name.
class CliVirtual : public ::testing::TestWithParam<Case> {};

TEST_P(CliVirtual, Runs)
{
    expectRun(runCli(GetParam().arguments), GetParam());
}

// Each case's name becomes part of its test's name, so names must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Table, CliVirtual, ::testing::ValuesIn(kVirtualCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The capture a command writes: the board's descriptors, then its transfers.
TEST(Cli, CapturesWhereToldByOptionOrSetting)
{
    // The second case sets the variable while the sources come from --boards, to show that the
    // option for boards does not switch the capture setting off.
    const struct {
        const char* name;
        bool option;   // --capture; else BRENVO_CAPTURE
    } cases[] = {{"--capture", true}, {"BRENVO_CAPTURE beside --boards", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = capturetest::tempCapturePath("cli");
        std::vector<std::string> arguments{"--boards", "virtual"};
        CliRunOptions options;
        if (c.option)
            arguments.insert(arguments.end(), {"--capture", path});
        else
            options.environment["BRENVO_CAPTURE"] = path;
        arguments.insert(arguments.end(), {"add", "2", "3"});
        const auto run = runCli(arguments, options);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        const auto packets = capturetest::packetsIn(path);
        // This has to stop the test when the count is wrong, since packets 4 and 7 are read next.
        ASSERT_EQ(packets.size(), 8u) << "descriptors, the addition and its answer";
        // The packet that carries the command: a 0, then the operands 2 and 3. Packet 7 brings
        // back the sum, one byte.
        EXPECT_EQ(packets[4].data, (std::vector<std::uint8_t>{0, 2, 3}));
        EXPECT_EQ(packets[7].data, std::vector<std::uint8_t>{5});
        std::filesystem::remove(path);
    }
}

// A FIFO that no program reads is refused before any board is asked, not
// waited for without end.
TEST(Cli, CaptureToAFifoNobodyReadsIsRefusedAtOnce)
{
    // Made once and kept through both rounds. The test itself never opens it for reading, which is
    // the condition being tested.
    capturetest::TempFifo fifo("cli");
    for (const bool option : {true, false}) {
        SCOPED_TRACE(option ? "--capture" : "BRENVO_CAPTURE");
        std::vector<std::string> arguments{"--boards", "virtual", "--timeout", "1000"};
        CliRunOptions options;
        // Shorter than the usual 30 s. Opening a FIFO for writing normally blocks until a reader
        // comes; a run stuck there is killed and gives exit code -1, not the 2 expected below.
        options.limit = std::chrono::milliseconds(10000);
        if (option)
            arguments.insert(arguments.end(), {"--capture", fifo.path()});
        else
            options.environment["BRENVO_CAPTURE"] = fifo.path();
        arguments.insert(arguments.end(), {"add", "2", "3"});
        const auto run = runCli(arguments, options);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.out, "");
        // The message must name the way the path was given, the option or the variable, so that
        // the user knows which one to change.
        EXPECT_NE(run.err.find(std::string(option ? "--capture" : "BRENVO_CAPTURE") + ": no program is reading " +
                               fifo.path()),
                  std::string::npos)
            << run.err;
    }
}

// BRENVO_CAPTURE that cannot be written is refused as --capture is, whether
// the sources come from --boards or from BRENVO_BOARDS.
TEST(Cli, CaptureSettingThatCannotBeWrittenIsAUsageError)
{
    // BRENVO_BOARDS is set for all three, and the second overrides it with --boards. The last
    // shows that a plain listing is refused too, not only a command that sends something to a
    // board.
    const struct {
        const char* name;
        std::vector<std::string> arguments;
    } cases[] = {{"BRENVO_BOARDS", {"add", "2", "3"}},
                 {"--boards", {"--boards", "virtual", "add", "2", "3"}},
                 {"list", {"list"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CliRunOptions options;
        options.environment["BRENVO_BOARDS"] = "virtual";
        options.environment["BRENVO_CAPTURE"] = "/nonexistent/x.pcap";
        const auto run = runCli(c.arguments, options);
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_EQ(run.out, "") << "nothing was asked of the board";
        // The variable's name and the path are looked for separately, which leaves the reason in
        // the message free to vary.
        EXPECT_NE(run.err.find("brenvo-cli: BRENVO_CAPTURE: "), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("/nonexistent/x.pcap"), std::string::npos) << run.err;
    }
}

TEST(Cli, HelpGivesTheExitCodes)
{
    const auto run = runCli({"--help"});
    EXPECT_EQ(run.exitCode, 0);
    // Number and meaning are searched for together, so a code that changes its meaning in the help
    // is noticed.
    for (const char* line : {"0  done", "1  the board command failed", "2  usage or operand error",
                             "3  no board matched", "4  access to the board was denied",
                             "5  the board is in use"})
        EXPECT_NE(run.out.find(line), std::string::npos) << line;
}

TEST(Cli, ManPageDocumentsEveryOptionOfTheHelp)
{
    std::ifstream file(BRENVO_CLI_MAN_PAGE);
    std::stringstream page;
    page << file.rdbuf();
    // A file that could not be opened reads as empty. Stopping here names that cause, where going
    // on would report every option as undocumented.
    ASSERT_FALSE(page.str().empty());
    const auto help = runCli({"--help"}).out;
    int options = 0;
    // Options are picked out of the help text itself, so a new one is checked without touching
    // this test. Each search finds a space and two dashes; the name starts three characters on and
    // runs to the first character that is neither a small letter nor a dash. For " --timeout MS"
    // that gives "timeout".
    for (std::size_t at = help.find(" --"); at != std::string::npos; at = help.find(" --", at + 1)) {
        const auto end = help.find_first_not_of("abcdefghijklmnopqrstuvwxyz-", at + 3);
        const std::string option = help.substr(at + 3, end - at - 3);
        // Two dashes with no name after them are not an option and are not counted.
        if (option.empty())
            continue;
        ++options;
        // roff writes each dash as "\-".
        EXPECT_NE(page.str().find("\\-\\-" + option), std::string::npos) << "--" << option;
    }
    // Guards the loop above: if the help changed its layout and nothing was found, the loop would
    // check nothing and still pass. Mentions are counted, so an option named twice counts twice.
    EXPECT_GE(options, 10);
    // A command must open a line of the page in bold, with the macro .B or .BR. The word alone
    // would not do, since "list" or "add" may turn up in any sentence.
    for (const char* command : {"list", "version", "led", "add", "udev-rules", "watch"})
        EXPECT_TRUE(page.str().find("\n.B " + std::string(command)) != std::string::npos ||
                    page.str().find("\n.BR " + std::string(command)) != std::string::npos)
            << command;
}

TEST(Cli, BoardsSettingComesFromTheEnvironmentUnlessGiven)
{
    // A space separates sources here, where the table above uses a comma; both forms give two
    // boards. The braces build the options with only their first member, the environment, set.
    const auto fromEnvironment = runCli({"list"}, {{{"BRENVO_BOARDS", "virtual virtual"}}});
    EXPECT_EQ(fromEnvironment.exitCode, 0);
    EXPECT_NE(fromEnvironment.out.find("virtual:1"), std::string::npos);
    const auto given = runCli({"--boards", "virtual", "list"}, {{{"BRENVO_BOARDS", "virtual virtual"}}});
    // The exact text shows a single board: --boards replaces the variable's sources and does not
    // add to them.
    EXPECT_EQ(given.out, "0  virtual  virtual:0  BRENVO0001  04d8:0011\n");
}

TEST(Cli, UdevRulesPrintsTheShippedRule)
{
    std::ifstream file(BRENVO_UDEV_RULE_FILE);
    std::stringstream shipped;
    shipped << file.rdbuf();
    // Without this, a rule file that could not be read would be compared as empty text and the
    // failure would look like the program's.
    ASSERT_FALSE(shipped.str().empty());
    const auto run = runCli({"udev-rules"});
    EXPECT_EQ(run.exitCode, 0);
    // Compared byte for byte, so the rule the program prints cannot drift from the file that is
    // shipped.
    EXPECT_EQ(run.out, shipped.str());
}

TEST(Cli, TraceShowsEveryCallAndPacket)
{
    for (const bool fromEnvironment : {false, true}) {
        // The same addition traced both ways, by the variable and by the option, with the same
        // lines expected from each.
        const auto run = fromEnvironment ? runCli({"--boards", "virtual", "add", "2", "3"},
                                                  {{{"BRENVO_TRACE", "1"}}})
                                         : runCli({"--trace", "--boards", "virtual", "add", "2", "3"});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "5\n");  // the trace stays off standard output
        // The pieces stop short of the time each call took, which differs from run to run. They
        // show the whole path of an addition: the boards are listed, a pipe is opened each way,
        // the three bytes go out, one comes back, and a handle is closed. Each is searched for on
        // its own, so their order is not checked.
        for (const char* line :
             {"listBoards \"vid_04d8&pid_0011\" -> 1 board ", "open 0 \"vid_04d8&pid_0011\" \"\\MCHP_EP1\" out -> h1",
              "open 0 \"vid_04d8&pid_0011\" \"\\MCHP_EP1\" in -> h2", "write h1 ep 0x01 [00 02 03] -> 3 bytes ",
              "read h2 ep 0x81 1 byte within 1000 ms -> [05] 1 byte ", "close h1 -> closed"})
            EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
        // The times left out above are checked only for being there, at the end of a line.
        EXPECT_NE(run.err.find(" ms\n"), std::string::npos) << run.err;
    }
}

TEST(CliJson, EscapesWhatJsonCannotCarryAsIs)
{
    using cli::jsonString;
    EXPECT_EQ(jsonString("plain"), "\"plain\"");
    EXPECT_EQ(jsonString("say \"hi\"\\ now"), "\"say \\\"hi\\\"\\\\ now\"");
    EXPECT_EQ(jsonString("a\nb\tc\rd"), "\"a\\nb\\tc\\rd\"");
    // The length is given because these are raw bytes. 0x7f is escaped like the control characters
    // below 0x20, although JSON would allow it as it is.
    EXPECT_EQ(jsonString(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\\u007f\"");
    // The length of 5 keeps the zero byte and the x after it; without it the string would end at
    // "nul" and the escape would go untested.
    EXPECT_EQ(jsonString(std::string("nul\0x", 5)), "\"nul\\u0000x\"");
    // Valid sequences of two, three and four bytes pass through unchanged, not turned into
    // escapes.
    EXPECT_EQ(jsonString("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"");
    // Not UTF-8: a lone continuation byte, a cut sequence, an overlong form, a surrogate.
    EXPECT_EQ(jsonString("\x80"), "\"\\ufffd\"");
    // One replacement is written for each bad byte, not one for each broken sequence: the two
    // bytes of this cut sequence give two, and the three bytes of the surrogate below give three.
    EXPECT_EQ(jsonString("ab\xe2\x82"), "\"ab\\ufffd\\ufffd\"");
    EXPECT_EQ(jsonString("\xc0\xaf"), "\"\\ufffd\\ufffd\"");
    EXPECT_EQ(jsonString("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\"");
}

// Two servers of brenvo-board, and a third whose boards never answer.
class CliUsbip : public ::testing::Test {
protected:
    // The servers are members, so they have been started by the time this runs. A failed ASSERT in
    // SetUp makes GoogleTest skip the test body, so no command is sent to a server that is not
    // there.
    void SetUp() override
    {
        ASSERT_TRUE(first_.running());
        ASSERT_TRUE(second_.running());
        ASSERT_TRUE(mute_.running());
    }
    // The order fixes the instance numbers used below: 0 to 2 belong to the first server, 3 and 4
    // to the second.
    std::string both() const { return url(first_) + " " + url(second_); }

    // GoogleTest builds a new fixture for every test, so each starts with fresh servers, and the
    // lines a server has printed come from that test alone.
    BoardServerProcess first_{{"-n", "3"}};
    BoardServerProcess second_{{"-n", "2"}};
    // Its board can be listed and opened, and takes the command; only the answer never comes.
    // Failures are therefore expected at the read, not while connecting.
    BoardServerProcess mute_{{"-n", "1", "--mute-replies"}};
};

TEST_F(CliUsbip, ListsTheBoardsOfEveryServerInOrder)
{
    const auto run = runCli({"--boards", both(), "--json", "list"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::string expected = "[";
    // The serial is null since a listing over USB/IP does not carry one. Inside this lambda the
    // parameter url hides the function of that name, so the callers pass the finished text.
    const auto entry = [](int instance, const std::string& url, const char* busId) {
        return "{\"instance\": " + std::to_string(instance) + ", \"source\": \"" + url +
               "\", \"where\": \"" + url + "/" + busId +
               "\", \"serial\": null, \"vendor_id\": \"04d8\", \"product_id\": \"0011\"}";
    };
    // Instance numbers run on across the servers, while the bus ids start again at 1-1 on each.
    expected += entry(0, url(first_), "1-1") + ", " + entry(1, url(first_), "1-2") + ", " +
                entry(2, url(first_), "1-3") + ", " + entry(3, url(second_), "1-1") + ", " +
                entry(4, url(second_), "1-2") + "]\n";
    EXPECT_EQ(run.out, expected);
}

TEST_F(CliUsbip, Commands)
{
    const std::string second = url(second_);
    // Instance 4 is the second server's board 1-2, after three boards of the first and its own
    // 1-1. Index 3 is that 1-1, whose LED line is awaited below. BRENVO0003 exists only on the
    // server with three boards, hence instance 2. When a serial fits two boards, the advice leaves
    // out --serial, which was already tried.
    const Case cases[] = {
        {"AllBoards", {"--boards", both(), "--all", "add", "2", "3"}, 0, "0: 5\n1: 5\n2: 5\n3: 5\n4: 5\n", ""},
        {"ByPath", {"--boards", both(), "--path", second + "/1-2", "--json", "add", "2", "3"}, 0,
         "{\"instance\": 4, \"sum\": 5}\n", ""},
        {"ByIndex", {"--boards", both(), "--index", "3", "led", "green"}, 0, "", ""},
        {"Ambiguous", {"--boards", both(), "add", "2", "3"}, 3, "", "5 boards match"},
        // Read from the boards: each server's first board has this serial.
        {"OneSerialOnTwoServers", {"--boards", both(), "--serial", "BRENVO0001", "add", "2", "3"}, 3, "",
         "2 boards match; choose one with --index or --path, or use --all"},
        {"BySerial", {"--boards", both(), "--serial", "BRENVO0003", "--json", "add", "2", "3"}, 0,
         "{\"instance\": 2, \"sum\": 5}\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRun(runCli(c.arguments), c);
    }
    // The LED command reached the board it was meant for, and only that one.
    EXPECT_TRUE(second_.waitForLine("board 1-1: red LED off, green LED on"));
    // The first server's boards did take part in the --all addition, so its output need not be
    // empty; it must only be free of LED lines. This is looked at after the second server's line
    // has come, when the LED command has surely been carried out.
    for (const auto& line : first_.lines())
        EXPECT_EQ(line.find("LED"), std::string::npos) << line;
}

TEST_F(CliUsbip, MuteBoardTimesOut)
{
    // The message names the board by number and by place, as the same words on their own would not
    // say which board kept silent.
    const std::string board = "board 0 (" + url(mute_) + "/1-1)";
    const auto human = runCli({"--boards", url(mute_), "--timeout", "300", "add", "2", "3"});
    EXPECT_EQ(human.exitCode, 1);
    // Without --json a failure leaves standard output empty, so a script never takes an error text
    // for a sum.
    EXPECT_EQ(human.out, "");
    EXPECT_NE(human.err.find(board + ": reading the answer: no answer within 300 ms (error 121)"),
              std::string::npos)
        << human.err;
    // Shows that the time-out was really waited for; a read that failed at once with the same
    // message would pass the checks above.
    EXPECT_GE(human.took.count(), 300);

    const auto json = runCli({"--boards", url(mute_), "--timeout", "300", "--json", "add", "2", "3"});
    EXPECT_EQ(json.exitCode, 1);
    // Here the error goes to standard output, in an object with the instance, and the reason and
    // step stand beside the code as words. The message inside is the one printed for people above.
    EXPECT_EQ(json.out, "{\"instance\": 0, \"error\": {\"code\": 121, \"name\": \"timeout\", \"reason\": "
                        "\"timed_out\", \"step\": \"read\", \"message\": \"" +
                            board + ": reading the answer: no answer within 300 ms (error 121)\"}}\n");
}

TEST_F(CliUsbip, AllReportsEachBoardAndFailsIfOneDid)
{
    // The silent board comes last and so becomes instance 3, after the three of the first server.
    const auto run = runCli({"--boards", url(first_) + "," + url(mute_), "--timeout", "300", "--all",
                             "add", "1", "2"});
    // One failed board is enough for status 1, even though three sums were printed. The failed
    // board keeps its place in the list, so the lines still match the boards.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "0: 3\n1: 3\n2: 3\n3: error: " + url(mute_) +
                           "/1-1: reading the answer: no answer within 300 ms (error 121)\n");
    // Concurrently: the time-out is waited out once, not once per board.
    EXPECT_LT(run.took.count(), 5000);
}

TEST_F(CliUsbip, UnreachableServerIsSaidAndSkipped)
{
    // Port 1 on this machine, where no server is expected to listen, so that the connection is
    // refused at once instead of timing out.
    const std::string gone = "usbip://127.0.0.1:1";
    const auto list = runCli({"--boards", gone + " " + url(second_), "list"});
    EXPECT_EQ(list.exitCode, 1) << "a listing that lacks a source";
    // The source that failed takes no numbers: the second server's first board is 0, although its
    // server is named second. The boards found are printed despite the exit status.
    EXPECT_NE(list.out.find("0  " + url(second_) + "  " + url(second_) + "/1-1"), std::string::npos)
        << list.out;
    EXPECT_NE(list.err.find(gone + ": connecting to the server: the server cannot be reached"), std::string::npos)
        << list.err;

    // Nothing found because the one source cannot be asked: that is the failure.
    const auto add = runCli({"--boards", gone, "add", "1", "2"});
    // Status 1, not the 3 of "no board matched": the source could not be asked, so nothing is
    // known about which boards it has.
    EXPECT_EQ(add.exitCode, 1);
    EXPECT_NE(add.err.find("no board found: " + gone + ": connecting to the server: the server cannot be reached"),
              std::string::npos)
        << add.err;
    EXPECT_NE(add.err.find("(error 1167)"), std::string::npos) << add.err;
}

}  // namespace

}  // namespace brenvo::clitest

namespace brenvo::clitest {
namespace {

TEST(CliOutput, JsonHoldsForHelpAndVersionAndAnEmptyListIsAFailure)
{
    const auto help = runCli({"--json", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    // Searching backwards from position 0 can match only at the start of the text, so this reads
    // "begins with".
    EXPECT_EQ(help.out.rfind("{\"help\": \"Usage: brenvo-cli", 0), 0u) << help.out;
    // The end is checked as well: the help has many lines, and the object must still be closed and
    // be followed by one newline.
    EXPECT_EQ(help.out.substr(help.out.size() - 3), "\"}\n");
    const auto version = runCli({"--json", "--version"});
    EXPECT_EQ(version.out.rfind("{\"program\": \"brenvo-cli\", \"version\": \"", 0), 0u) << version.out;

    const auto none = runCli({"--boards", "virtual", "--index", "4", "list"});
    // The same missing index gives 3 for an addition, in the table above, but 1 for a listing.
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("no board matches --index 4 (boards from: virtual)"), std::string::npos) << none.err;
    const auto noneJson = runCli({"--boards", "virtual", "--index", "4", "--json", "list"});
    EXPECT_EQ(noneJson.exitCode, 1);
    // The output stays valid JSON, an empty array, so a caller must look at the exit status to see
    // that nothing matched.
    EXPECT_EQ(noneJson.out, "[]\n");
}

}  // namespace
}  // namespace brenvo::clitest
