// brenvo-cli's parts, reached without starting it: the command line, the
// words and exit codes of failures, the worker pool, the looks of --wait and
// the events of watch.
#include "KeepLooking.h"
#include "Options.h"
#include "Report.h"
#include "Watch.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace brenvo::cli {
namespace {

// An empty result means the command line was accepted; otherwise it holds the refusal, with its
// message and exit code. The words are taken by value because argv needs writable characters that
// stay in place until parseArguments returns.
std::optional<CliError> parse(std::vector<std::string> words, Options& options)
{
    // Slot 0 holds the program's name, which the parser does not read as a word. Insert it before
    // any pointer is taken: inserting moves the strings, and pointers into them would then dangle.
    words.insert(words.begin(), "brenvo-cli");
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    return parseArguments(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(CliOptions, ReadsOrRefusesEachShape)
{
    // One command line and what becomes of it. The refusal is only a part of the message, so a
    // case holds when the full text says more around it.
    struct Case {
        const char* name;
        std::vector<std::string> words;
        const char* refusal;   // empty: accepted
    };
    // The limits are tried on both sides where that matters: 3600000 ms is accepted for --timeout
    // and 3600001 refused. 4294967296 is 2^32, one more than 32 bits hold, so a parser that cut
    // the number to 32 bits would read it as 0. The 23-digit interval is past 64 bits too, and
    // must still be called too large, not "no whole number".
    const Case cases[] = {
        {"add", {"add", "2", "3"}, ""},
        {"negative operand", {"add", "-5", "3"}, ""},
        {"timeout", {"--timeout", "250", "led", "red"}, ""},
        {"timeout inline", {"--timeout=250", "led", "red"}, ""},
        {"timeout of an hour", {"--timeout", "3600000", "led", "red"}, ""},
        {"timeout zero", {"--timeout", "0", "led", "red"}, "--timeout needs at least 1 ms"},
        {"timeout with a sign", {"--timeout", "+5", "led", "red"}, "--timeout needs a whole number, not '+5'"},
        {"timeout with a space", {"--timeout", " 5", "led", "red"}, "--timeout needs a whole number, not ' 5'"},
        {"index too large", {"--index", "4294967296", "list"}, "--index needs at most 4294967295, not '4294967296'"},
        {"wait too large", {"--wait", "4294967296", "list"}, "--wait needs at most 4294967295 ms, not '4294967296'"},
        {"interval past any integer", {"--interval", "99999999999999999999999", "watch"},
         "--interval needs at most 4294967295 ms, not '99999999999999999999999'"},
        {"timeout too large", {"--timeout", "99999999999", "add", "1", "2"},
         "--timeout needs at most 3600000 ms, not '99999999999'"},
        {"timeout above an hour", {"--timeout", "3600001", "list"}, "--timeout needs at most 3600000 ms, not '3600001'"},
        {"flag with a value", {"--json=yes", "list"}, "--json takes no value"},
        {"no command", {"--json"}, "no command given"},
        {"operands missing", {"add", "1"}, "add needs two numbers, A and B (1 given)"},
        {"unknown option", {"--frobnicate", "list"}, "unknown option '--frobnicate'"},
        {"wait", {"--wait", "300", "add", "1", "2"}, ""},
        {"wait zero", {"--wait=0", "list"}, ""},
        {"wait for an LED", {"led", "red", "--wait", "5"}, ""},
        {"wait without a number", {"--wait", "soon", "list"}, "--wait needs a whole number, not 'soon'"},
        {"wait for a watch", {"--wait", "300", "watch"}, "--wait is for list, led and add"},
        {"wait for the version", {"--wait", "300", "version"}, "--wait is for list, led and add"},
        {"watch", {"watch"}, ""},
        {"watch with an interval", {"--interval", "50", "--json", "watch"}, ""},
        {"interval zero", {"--interval", "0", "watch"}, "--interval needs at least 1 ms"},
        {"interval for an addition", {"--interval", "50", "add", "1", "2"}, "--interval is for watch"},
        {"watch with an operand", {"watch", "usb"}, "this command takes no arguments (1 given)"},
        // An option given last, its value missing.
        {"timeout last", {"list", "--timeout"}, "--timeout needs a value"},
        {"index last", {"list", "--index"}, "--index needs a value"},
        {"wait last", {"list", "--wait"}, "--wait needs a value"},
        {"interval last", {"watch", "--interval"}, "--interval needs a value"},
        {"serial last", {"list", "--serial"}, "--serial needs a value"},
        {"path last", {"list", "--path"}, "--path needs a value"},
        {"boards last", {"list", "--boards"}, "--boards needs a value"},
        {"capture last", {"list", "--capture"}, "--capture needs a value"},
        // The shapes getopt_long takes, and what it must still refuse.
        {"abbreviation last", {"list", "--tim"}, "--timeout needs a value"},
        {"abbreviated flag with a value", {"--js=1", "list"}, "--json takes no value"},
        {"ambiguous abbreviation", {"--i", "3", "list"}, "ambiguous option '--i'"},
        {"short options clustered", {"-hh", "list"}, "unknown option '-hh'"},
        {"option after --", {"--", "--json", "list"}, "unknown command '--json'"},
        {"negative operand after --", {"add", "--", "-5", "3"}, ""},
    };
    // Options is new for each case, so a value set by one command line cannot reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        const auto refusal = parse(c.words, options);
        if (std::string(c.refusal).empty()) {
            // The message is evaluated only if the check fails, that is, when there is a refusal.
            // An accepted line never dereferences the empty optional here.
            EXPECT_FALSE(refusal) << refusal->message;
            continue;
        }
        // This must be an ASSERT: the lines below dereference the refusal. A case wrongly accepted
        // therefore ends the whole test, and the cases after it are not run.
        ASSERT_TRUE(refusal);
        EXPECT_EQ(refusal->exitCode, kUsage);
        EXPECT_NE(refusal->message.find(c.refusal), std::string::npos) << refusal->message;
    }
    Options options;
    // Besides the two values given, this checks the two that were not: the wait stays 0 and the
    // interval stays at its default.
    ASSERT_FALSE(parse({"--timeout", "250", "--index", "3", "led", "red"}, options));
    EXPECT_EQ(options.timeoutMs, 250u);
    EXPECT_EQ(options.index, 3u);
    EXPECT_EQ(options.waitMs, 0u);
    EXPECT_EQ(options.intervalMs, kDefaultIntervalMs);

    Options waiting;
    ASSERT_FALSE(parse({"--wait", "1500", "add", "1", "2"}, waiting));
    EXPECT_EQ(waiting.waitMs, 1500u);
    Options watching;
    // The same option as "--interval 50" above, in its inline form. The value itself is checked
    // here, since the table sees only whether a line is accepted.
    ASSERT_FALSE(parse({"--interval=40", "watch"}, watching));
    EXPECT_EQ(watching.command, Command::Watch);
    EXPECT_EQ(watching.intervalMs, 40u);

    // Abbreviated, inline and after "--": "--json" there is the LED's operand.
    Options shapes;
    // "--ind" is long enough to tell --index from --interval, where "--i" in the table is
    // ambiguous. "--ser=AB=C" is split at its first "=" alone, so the serial keeps the second one.
    ASSERT_FALSE(parse({"--ind", "3", "--ser=AB=C", "led", "--", "--json"}, shapes));
    EXPECT_EQ(shapes.index, 3u);
    EXPECT_EQ(shapes.serial, "AB=C");
    EXPECT_FALSE(shapes.json);
    // The parser accepts an operand that is no LED state; it only collects the words. The state
    // itself is judged later, when the command runs.
    EXPECT_EQ(shapes.operands, std::vector<std::string>{"--json"});
}

// A clock that moves only when looks take time or pauses are slept.
struct FakeLooks {
    Clock::time_point now{};
    // The length of each pause in milliseconds, in the order slept.
    std::vector<long> pauses;
    int looks = 0;

    // Both functions hold a pointer to this object, so it must stay where it is and outlive the
    // LookClock made from it.
    LookClock clock()
    {
        return LookClock{[this] { return now; },
                         [this](std::chrono::milliseconds pause) {
                             // The pause is noted and the clock moved on, and the call returns at
                             // once. A case of two seconds thus takes no real time and gives the
                             // same result on a slow machine.
                             pauses.push_back(static_cast<long>(pause.count()));
                             now += pause;
                         }};
    }
};

TEST(CliWait, LooksAgainWithBackOffUntilFoundOrTimeIsUp)
{
    // The number of looks counts the first one, made before any pause, so it is one more than the
    // number of pauses in every row.
    struct Case {
        const char* name;
        long totalMs;
        int foundAt;      // the look that finds a board; 0: none does
        long lookTakesMs;
        bool found;
        int looks;
        std::vector<long> pauses;
    };
    // Pauses double from 25 ms up to 250 ms. In 300 ms: 25 + 50 + 100 = 175, and the next pause of
    // 200 is cut to the 125 left. In 2 s: 375 after four pauses, 1875 after six more of 250, then
    // the last 125. Slow looks of 400 ms: the looks end at 400, 825 and 1275, and the last is past
    // 1000, so no pause follows it.
    const Case cases[] = {
        {"no wait, nothing", 0, 0, 0, false, 1, {}},
        {"no wait, found", 0, 1, 0, true, 1, {}},
        {"found at the fourth look", 1000, 4, 0, true, 4, {25, 50, 100}},
        // The last pause is cut, so the last look comes as the time is up.
        {"never, in 300 ms", 300, 0, 0, false, 5, {25, 50, 100, 125}},
        {"never, in 2 s: pauses stop growing", 2000, 0, 0, false, 12,
         {25, 50, 100, 200, 250, 250, 250, 250, 250, 250, 125}},
        // Looks that take their time count against the wait.
        {"slow looks", 1000, 0, 400, false, 3, {25, 50}},
        {"a slow look at the end", 450, 0, 400, false, 2, {25}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLooks fake;
        const bool found = keepLooking(
            std::chrono::milliseconds(c.totalMs),
            [&] {
                // The clock moves before the answer is given, so the time a look takes is already
                // spent when keepLooking next reads the clock.
                fake.now += std::chrono::milliseconds(c.lookTakesMs);
                // Counted before it is compared: the first look is 1, and a foundAt of 0 is never
                // reached.
                return ++fake.looks == c.foundAt;
            },
            fake.clock());
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(fake.looks, c.looks);
        // Comparing the whole list pins each pause and its place; a matching total or number of
        // looks would not show a wrong back-off.
        EXPECT_EQ(fake.pauses, c.pauses);
    }
}

// Every board made here has the same vendor and product id, so tests tell boards apart by place,
// node and serial. Left out, the node is empty and the serial unset, which is how the remote board
// below is listed.
BoardListing board(std::uint32_t instance, std::string source, std::string where, std::string node = {},
                   std::optional<std::string> serial = std::nullopt)
{
    BoardListing listing;
    listing.instance = instance;
    listing.source = std::move(source);
    listing.where = std::move(where);
    listing.node = std::move(node);
    listing.serial = std::move(serial);
    listing.vendorId = 0x04d8;
    listing.productId = 0x0011;
    return listing;
}

// A source that refused the connection. The source says whose failure it is, and the detail shows
// up in brackets in the printed line.
Failure lostSource(std::string source)
{
    Failure failure{ERROR_DEVICE_NOT_CONNECTED, FailureReason::Unreachable, FailureStep::Connect};
    failure.source = std::move(source);
    failure.detail = "Connection refused";
    return failure;
}

TEST(CliWatch, EachLookGivesWhatChangedSinceTheLast)
{
    const std::string farm = "usbip://127.0.0.1:3240";
    // The input of one call of look() and the lines it must give, without their newlines.
    struct Look {
        std::vector<BoardListing> boards;
        std::vector<Failure> problems;
        std::vector<std::string> events;
    };
    struct Case {
        const char* name;
        std::vector<Look> looks;
    };
    // These listings differ in just the parts a case needs. usb2First is usb2 under a new instance
    // number, the NoSerial ones lack their serial, and usb1Again sits in the same place as usb1
    // with another node and serial.
    const auto usb1 = board(0, "usb", "1-1", "/dev/bus/usb/001/002", "BRENVO0001");
    const auto usb2 = board(1, "usb", "1-2", "/dev/bus/usb/001/003", "BRENVO0002");
    auto usb2First = usb2;
    usb2First.instance = 0;
    auto usb2NoSerial = usb2First;
    usb2NoSerial.serial.reset();
    auto usb1NoSerial = usb1;
    usb1NoSerial.serial.reset();
    const auto usb1Again = board(0, "usb", "1-1", "/dev/bus/usb/001/004", "BRENVO0009");
    // No serial is known for this board, so its event lines end in "-".
    const auto remote = board(1, farm, farm + "/1-1");
    const std::string lost = "! " + farm + ": connecting to the server: the server cannot be reached "
                             "(Connection refused) (error 1167)";
    // Within one look a lost or returned source comes first, then removals, then additions. A
    // source that stays lost is told once. The case with serials shows what is remembered: usb2
    // arrives as 1 with its serial, is then listed as 0 without one, and its removal reads "- 0
    // usb 1-2 BRENVO0002", the newest number with the serial first read. A newline or a 0x7f in a
    // serial is printed as "?", so one event stays one line.
    const Case cases[] = {
        {"the first look: the boards present",
         {{{usb1, usb2}, {}, {"+ 0 usb 1-1 BRENVO0001", "+ 1 usb 1-2 BRENVO0002"}}}},
        {"nothing changed", {{{usb1}, {}, {"+ 0 usb 1-1 BRENVO0001"}}, {{usb1}, {}, {}}}},
        {"a board went: the one after it is renumbered, silently",
         {{{usb1, usb2}, {}, {"+ 0 usb 1-1 BRENVO0001", "+ 1 usb 1-2 BRENVO0002"}},
          {{usb2First}, {}, {"- 0 usb 1-1 BRENVO0001"}}}},
        {"plugged out and in between two looks: a new node, a new board",
         {{{usb1}, {}, {"+ 0 usb 1-1 BRENVO0001"}},
          {{usb1Again}, {}, {"- 0 usb 1-1 BRENVO0001", "+ 0 usb 1-1 BRENVO0009"}}}},
        {"serials read once: later looks without them keep them",
         {{{usb1}, {}, {"+ 0 usb 1-1 BRENVO0001"}},
          {{usb1NoSerial, usb2}, {}, {"+ 1 usb 1-2 BRENVO0002"}},
          {{usb2NoSerial}, {}, {"- 0 usb 1-1 BRENVO0001"}},
          {{}, {}, {"- 0 usb 1-2 BRENVO0002"}}}},
        {"a source that cannot be asked from the start, then answers",
         {{{usb1}, {lostSource(farm)}, {lost, "+ 0 usb 1-1 BRENVO0001"}},
          {{usb1}, {lostSource(farm)}, {}},
          {{usb1, remote}, {}, {"* " + farm + ": answers again", "+ 1 " + farm + " " + farm + "/1-1 -"}}}},
        {"a serial number cannot start a line of its own",
         {{{board(0, "usb", "1-1", "/dev/bus/usb/001/002", "X\n+ 9 usb 9-9 Y\x7f")}, {},
           {"+ 0 usb 1-1 X?+ 9 usb 9-9 Y?"}}}},
        {"a source goes away: its boards go with it",
         {{{usb1, remote}, {}, {"+ 0 usb 1-1 BRENVO0001", "+ 1 " + farm + " " + farm + "/1-1 -"}},
          {{usb1}, {lostSource(farm)}, {lost, "- 1 " + farm + " " + farm + "/1-1 -"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One watch serves all looks of a case, because each look is compared with what the watch
        // kept from those before it. Cases get a watch of their own.
        BoardWatch watch;
        for (std::size_t i = 0; i < c.looks.size(); ++i) {
            SCOPED_TRACE("look " + std::to_string(i));
            const auto& look = c.looks[i];
            std::vector<std::string> lines;
            for (const auto& event : watch.look(look.boards, look.problems)) {
                const auto text = eventText(event);
                // The newline is checked before it is cut off; otherwise a line lacking one would
                // silently lose its last character.
                ASSERT_EQ(text.back(), '\n');
                lines.push_back(text.substr(0, text.size() - 1));
            }
            // Whole lists are compared, so an extra event or a wrong order fails as a missing one
            // does.
            EXPECT_EQ(lines, look.events);
            for (const auto& listed : look.boards)
                EXPECT_TRUE(watch.known(listed)) << listed.where;
        }
    }
}

TEST(CliWatch, JsonEventsAreOneValidObjectALine)
{
    const std::string farm = "usbip://[::1]:3240";
    BoardWatch watch;
    // A quote, a newline and a byte that is not UTF-8: each would break the line or the JSON if
    // written as it is.
    auto tricky = board(0, "usb", "1-1", "/dev/bus/usb/001/002", std::string("odd \"serial\"\n\x80"));
    auto lost = lostSource(farm);
    lost.detail = "a \"quoted\" reason";
    // The first look loses the farm and adds the board. The second, with no boards and no
    // problems, brings the farm back and removes the board, so two looks give all four kinds of
    // event.
    std::vector<WatchEvent> events = watch.look({tricky}, {lost});
    for (const auto& event : watch.look({}, {}))
        events.push_back(event);
    std::vector<std::string> kinds;
    for (const auto& event : events) {
        const std::string line = eventJson(event);
        // The first newline must also be the last character, so a newline inside a value has to be
        // escaped.
        ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
        // With exceptions turned off, bad JSON gives a discarded value, and the next check can
        // print the offending line.
        const auto value = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(value.is_discarded()) << line;
        ASSERT_TRUE(value.is_object()) << line;
        kinds.push_back(value.at("event").get<std::string>());
        // A removal carries the same fields as the addition, though the board is no longer in the
        // look that reports it.
        if (kinds.back() == "added" || kinds.back() == "removed") {
            EXPECT_EQ(value.at("instance"), 0);
            EXPECT_EQ(value.at("source"), "usb");
            EXPECT_EQ(value.at("where"), "1-1");
            // The quote and the newline come back unchanged from their escapes, while the byte
            // 0x80 has become U+FFFD, whose UTF-8 form is ef bf bd.
            EXPECT_EQ(value.at("serial"), "odd \"serial\"\n\xef\xbf\xbd");
            // Ids are strings of four hexadecimal digits: 0x0011 is "0011", not the number 17.
            EXPECT_EQ(value.at("vendor_id"), "04d8");
            EXPECT_EQ(value.at("product_id"), "0011");
        } else {
            EXPECT_EQ(value.at("source"), farm);
        }
        if (kinds.back() == "source_lost") {
            EXPECT_EQ(value.at("error").at("code"), 1167);
            EXPECT_EQ(value.at("error").at("name"), "not_connected");
            EXPECT_EQ(value.at("error").at("reason"), "unreachable");
            EXPECT_EQ(value.at("error").at("step"), "connect");
            EXPECT_NE(value.at("error").at("message").get<std::string>().find("a \"quoted\" reason"),
                      std::string::npos);
        }
    }
    // The order matters here as well: sources before boards, in both looks.
    EXPECT_EQ(kinds, (std::vector<std::string>{"source_lost", "added", "source_back", "removed"}));
}

// Fills in only what decides wording and codes; the source, the detail and the times keep their
// defaults unless a case sets them.
Failure record(std::uint32_t error, FailureReason reason, FailureStep step)
{
    Failure failure;
    failure.error = error;
    failure.reason = reason;
    failure.step = step;
    return failure;
}

TEST(CliReport, FailuresAreWordedAndCodedFromTheirRecords)
{
    // The field named at says which stage of the command failed, and why holds the cause below it.
    // With led set, the text speaks of the OUT pipe or the LED command, where an addition has "the
    // pipes".
    struct Case {
        const char* name;
        CommandResult::Failure at;
        Failure why;
        bool led;
        const char* text;
        int exitCode;
        const char* jsonName;
    };
    // Two time-outs with the same error but different words. With a budget, the text tells how
    // much of the set-up time had gone, 412 ms of 1000; with only the time waited, it says "within
    // 300 ms".
    auto timedOutImport = record(ERROR_SEM_TIMEOUT, FailureReason::TimedOut, FailureStep::Import);
    timedOutImport.waited = std::chrono::milliseconds(412);
    timedOutImport.budget = std::chrono::milliseconds(1000);
    auto readTimeout = record(ERROR_SEM_TIMEOUT, FailureReason::TimedOut, FailureStep::Read);
    readTimeout.waited = std::chrono::milliseconds(300);
    // The first two rows share error 5 and end in the same exit code and name, yet the reason
    // gives each its own text. The step adds words of its own where it says more than the stage
    // does, as in "importing the board".
    const Case cases[] = {
        {"held by another client", CommandResult::Failure::Open,
         record(ERROR_ACCESS_DENIED, FailureReason::HeldByClient, FailureStep::Import), false,
         "opening the pipes: importing the board: in use by another client of the server (error 5)", kInUse, "in_use"},
        {"claimed by another program", CommandResult::Failure::Open,
         record(ERROR_ACCESS_DENIED, FailureReason::ClaimedByProgram, FailureStep::Claim), true,
         "opening the OUT pipe: in use by another program (its interface 0 is claimed) (error 5)", kInUse, "in_use"},
        {"set-up ran out", CommandResult::Failure::Open, timedOutImport, false,
         "opening the pipes: importing the board: no answer after 412 ms, when the command's 1000 ms for "
         "setting up ran out (error 121)",
         kCommandFailed, "timeout"},
        {"read time-out", CommandResult::Failure::Read, readTimeout, false,
         "reading the answer: no answer within 300 ms (error 121)", kCommandFailed, "timeout"},
        {"bad descriptor", CommandResult::Failure::Open,
         record(ERROR_GEN_FAILURE, FailureReason::BadDescriptor, FailureStep::ReadConfiguration), false,
         "opening the pipes: reading the board's configuration: the board's descriptor cannot be used (error 31)",
         kCommandFailed, "io_error"},
        {"gone", CommandResult::Failure::Write, record(ERROR_DEVICE_NOT_CONNECTED, FailureReason::Gone, FailureStep::Write),
         true, "sending the LED command: the board is gone (unplugged, or its connection dropped) (error 1167)",
         kCommandFailed, "not_connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoardOutcome outcome;
        outcome.led = c.led;
        outcome.result.failure = c.at;
        // The error is put in the result and in its record alike, so the two agree whichever one
        // is read.
        outcome.result.lastError = c.why.error;
        outcome.result.why = c.why;
        EXPECT_EQ(failureText(outcome), c.text);
        EXPECT_EQ(exitCodeFor(outcome), c.exitCode);
        EXPECT_EQ(errorName(c.why), c.jsonName);
    }
}

TEST(CliReport, ErrorJsonCarriesTheReasonAndStepOfARecord)
{
    const auto why = record(ERROR_ACCESS_DENIED, FailureReason::HeldByClient, FailureStep::Import);
    // Given a record, the object gains "reason" and "step" between the name and the message.
    // Without one, both keys are left out, not written as null. The text is compared exactly, so
    // the order of keys counts.
    EXPECT_EQ(jsonText(errorJson(5, "in_use", "m", &why)),
              "{\"code\": 5, \"name\": \"in_use\", \"reason\": \"held_by_client\", \"step\": \"import\", "
              "\"message\": \"m\"}");
    EXPECT_EQ(jsonText(errorJson(87, "usage", "m")), "{\"code\": 87, \"name\": \"usage\", \"message\": \"m\"}");
}

}  // namespace
}  // namespace brenvo::cli
