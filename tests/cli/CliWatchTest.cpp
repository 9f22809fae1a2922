// brenvo-cli watch against brenvo-board: boards come as their server starts
// and go as it stops, the server's going is an event and not the end, the
// lines are text or JSON, and the watch ends cleanly when told to or when its
// reader has gone.
#include "CliRun.h"

#include "ChildProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace brenvo::clitest {

namespace {

using namespace std::chrono_literals;
using child::BoardServerProcess;
using child::ChildProcess;

using child::boardUrl;
using child::freeBoardPort;

// One event as both outputs carry it: the kind, and the board's instance and
// place or the source.
struct Event {
    std::string kind;   // added, removed, source_lost, source_back
    std::string what;   // "0 WHERE" for a board, the source's name for a source

    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& event)
{
    return os << event.kind << " " << event.what;
}

// The next line of the watch, read back into an event; a JSON line must be
// one valid object.
std::optional<Event> nextEvent(ChildProcess& watch, bool json)
{
    const auto line = watch.readLine(10s);
    if (!line)
        return std::nullopt;
    if (json) {
        const auto value = nlohmann::json::parse(*line, nullptr, false);
        if (value.is_discarded() || !value.is_object()) {
            ADD_FAILURE() << "not a JSON object: " << *line;
            return std::nullopt;
        }
        const auto kind = value.at("event").get<std::string>();
        if (kind == "added" || kind == "removed") {
            EXPECT_TRUE(value.at("serial").is_null()) << *line;   // USB/IP reads none
            EXPECT_EQ(value.at("vendor_id"), "04d8") << *line;
            return Event{kind, std::to_string(value.at("instance").get<int>()) + " " +
                                   value.at("where").get<std::string>()};
        }
        if (kind == "source_lost") {
            EXPECT_EQ(value.at("error").at("step"), "connect") << *line;
        }
        return Event{kind, value.at("source").get<std::string>()};
    }
    // "+ 0 SOURCE WHERE -", "! SOURCE: WHY", "* SOURCE: answers again"
    const char sign = line->empty() ? '?' : (*line)[0];
    if (sign == '+' || sign == '-') {
        std::istringstream words(line->substr(2));
        std::string instance, source, where, serial, more;
        words >> instance >> source >> where >> serial;
        EXPECT_EQ(serial, "-") << *line;
        EXPECT_FALSE(words >> more) << *line;
        EXPECT_EQ(where.rfind(source + "/", 0), 0u) << *line;
        return Event{sign == '+' ? "added" : "removed", instance + " " + where};
    }
    if (sign == '!' || sign == '*') {
        const auto colon = line->find(": ", 2);
        EXPECT_NE(colon, std::string::npos) << *line;
        if (sign == '*') {
            EXPECT_EQ(line->substr(colon), ": answers again");
        }
        return Event{sign == '!' ? "source_lost" : "source_back", line->substr(2, colon - 2)};
    }
    ADD_FAILURE() << "not an event: " << *line;
    return std::nullopt;
}

class CliWatchServers : public ::testing::TestWithParam<bool> {};

TEST_P(CliWatchServers, BoardsComeAndGoWithTheirServers)
{
    const bool json = GetParam();
    // A runs from the start with two boards; B's port has no server yet.
    std::optional<BoardServerProcess> a(std::in_place, std::vector<std::string>{"-n", "2"});
    ASSERT_TRUE(a->running());
    const auto portA = a->port();
    const auto portB = freeBoardPort();
    ASSERT_NE(portB, 0);
    const std::string urlA = boardUrl(a->port()), urlB = boardUrl(portB);

    std::vector<std::string> arguments{"--boards", urlA + " " + urlB, "--interval", "100", "watch"};
    if (json)
        arguments.insert(arguments.begin(), "--json");
    const auto watch = startCli(arguments);
    const auto expect = [&](const std::vector<Event>& events) {
        for (const auto& event : events)
            EXPECT_EQ(nextEvent(*watch, json), event) << watch->errorOutput();
    };
    // What is there at the start, the source that cannot be asked included.
    expect({{"source_lost", urlB}, {"added", "0 " + urlA + "/1-1"}, {"added", "1 " + urlA + "/1-2"}});

    const BoardServerProcess b({"-n", "1"}, portB);
    ASSERT_TRUE(b.running());
    expect({{"source_back", urlB}, {"added", "2 " + urlB + "/1-1"}});

    // A goes: its boards with it, and B's board, renumbered, is no event.
    a->kill();
    expect({{"source_lost", urlA}, {"removed", "0 " + urlA + "/1-1"}, {"removed", "1 " + urlA + "/1-2"}});

    // The watch goes on: A back, with one board now.
    a.emplace(std::vector<std::string>{"-n", "1"}, portA);
    ASSERT_TRUE(a->running());
    expect({{"source_back", urlA}, {"added", "0 " + urlA + "/1-1"}});

    const int status = watch->terminate(SIGINT);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(watch->errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Output, CliWatchServers, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Json" : "Text"; });

TEST(CliWatch, EndsWithStatusZeroWhenInterruptedOrTerminated)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const auto watch = startCli({"--boards", "virtual,virtual", "watch"});
        EXPECT_EQ(watch->readLine(10s), "+ 0 virtual virtual:0 BRENVO0001");
        EXPECT_EQ(watch->readLine(10s), "+ 1 virtual virtual:1 BRENVO0002");
        const int status = watch->terminate(signal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(watch->errors(), "");
    }
}

// `watch | head -1`: the reader has gone before any further event, and the
// watch ends by itself, neither killed by SIGPIPE nor waiting for a board to
// come or go.
TEST(CliWatch, EndsWhenItsReaderHasGone)
{
    ChildProcess::Options options;
    options.arguments = {"/bin/bash", "-c",
                         std::string(cliPath()) + " --boards virtual,virtual watch | head -n 1; "
                                                  "echo \"watch: ${PIPESTATUS[0]}\""};
    ChildProcess shell(options);
    EXPECT_EQ(shell.waitForExitStatus(20s), 0) << shell.errors();
    EXPECT_EQ(shell.output(), "+ 0 virtual virtual:0 BRENVO0001\nwatch: 0\n");
    EXPECT_EQ(shell.errors(), "");
}

}  // namespace

}  // namespace brenvo::clitest
