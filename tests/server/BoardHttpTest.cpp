// brenvo-board's web side (--http) as a program: what /api/boards, /events
// and /metrics tell while clients use the boards, what it refuses, and that
// USB/IP clients are served on while it is abused.

#include "BoardCommands.h"
#include "BoardProtocol.h"
#include "ChildProcess.h"
#include "ExportedBoard.h"
#include "HttpClient.h"
#include "IdleCrowd.h"
#include "TestPki.h"
#include "UsbLibrary.h"
#include "UsbipClient.h"
#include "sources/usbip/UsbipSource.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>

namespace {

using brenvo::child::BoardServerProcess;
using brenvo::server::test::exchange;
using brenvo::server::test::get;
using nlohmann::json;
using namespace std::chrono_literals;

// Decides what a missing prerequisite does to a test: on CI it fails, so a check cannot drop out
// unnoticed, elsewhere it skips. Just the exact value "true" counts, so CI=1 is treated as a
// developer's machine.
bool onCi()
{
    const char* ci = std::getenv("CI");
    // The null test has to come first, because building a string_view from a null pointer is
    // undefined.
    return ci != nullptr && std::string_view(ci) == "true";
}

// brenvo-board with --http on a port it picks; `http` is 0 until it serves.
struct WebBoard {
    explicit WebBoard(std::vector<std::string> arguments)
        : server([&] {
              arguments.insert(arguments.end(), {"--http", "0"});
              return arguments;
          }())
    {
        // Leaving early keeps `http` at 0, which is why the tests assert on it before sending any
        // request.
        if (!server.running() || !server.waitForLine("web page on "))
            return;
        // Takes both schemes, since the TLS test uses this struct too. Group 1 is the port the
        // program chose.
        static const std::regex line(R"(web page on https?://127\.0\.0\.1:([0-9]+)/)");
        for (const auto& text : server.lines())
            if (std::smatch m; std::regex_search(text, m, line))
                http = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    BoardServerProcess server;
    std::uint16_t http = 0;
};

// Parses with exceptions off, so a body that is not JSON comes back as a discarded value for the
// caller to test. The status is checked with EXPECT because ASSERT can only be used in functions
// that return void.
json boards(std::uint16_t port)
{
    const auto answer = get(port, "/api/boards");
    EXPECT_EQ(answer.status, 200) << answer.head;
    return json::parse(answer.body, nullptr, false);
}

// Asks until `holds` is true of /api/boards, or 5 s have passed.
bool waitForBoards(std::uint16_t port, const std::function<bool(const json&)>& holds)
{
    // The loop tests the time after asking, so there is at least one request. An answer other than
    // 200 is recorded as a failure by boards() even if a later round succeeds: just the content
    // may lag, not the service.
    const auto giveUp = std::chrono::steady_clock::now() + 5s;
    do {
        const auto document = boards(port);
        // The discarded test guards `holds`, which indexes into the document without checking it.
        if (!document.is_discarded() && holds(document))
            return true;
        std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < giveUp);
    return false;
}

// The samples of a Prometheus text document: "name{labels}" to value.
std::map<std::string, double> samples(const std::string& text)
{
    std::map<std::string, double> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line.front() == '#')
            continue;
        // Splits at the last space, because label values may hold spaces themselves. The line
        // brenvo_board_commands_total{kind="led"} 2 gives the key up to the closing brace and the
        // value 2. Samples are expected without a timestamp, which would otherwise be read as the
        // value.
        const auto space = line.rfind(' ');
        values[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return values;
}

TEST(BoardHttp, ApiAndMetricsFollowWhatClientsDo)
{
    WebBoard board({"--boards", "3"});
    ASSERT_NE(board.http, 0) << board.server.errors();
    brenvo::UsbLibrary library(brenvo::makeUsbipSource("127.0.0.1", board.server.port()));
    ASSERT_TRUE(brenvo::ledCommand(library, 1, brenvo::board::LedState::Red).ok());
    ASSERT_TRUE(brenvo::ledCommand(library, 0, brenvo::board::LedState::Green).ok());
    // The board adds in eight bits: 200 + 100 = 300, and 300 - 256 = 44, the sum expected from the
    // API below.
    const auto sum = brenvo::additionCommand(library, 2, 200, 100);
    ASSERT_TRUE(sum.ok());

    // Read once, without polling: the effects must be visible as soon as the commands have
    // returned.
    const auto document = boards(board.http);
    ASSERT_FALSE(document.is_discarded());
    ASSERT_EQ(document["boards"].size(), 3u);
    const auto& b = document["boards"];
    EXPECT_EQ(b[0]["bus_id"], "1-1");
    EXPECT_EQ(b[1]["bus_id"], "1-2");
    EXPECT_EQ(b[0]["serial"], brenvo::board::serialNumber(0));
    EXPECT_EQ(b[0]["vendor_id"], "04d8");
    EXPECT_EQ(b[0]["product_id"], "0011");
    EXPECT_EQ(b[0]["leds"], (json{{"red", false}, {"green", true}}));
    EXPECT_EQ(b[1]["leds"], (json{{"red", true}, {"green", false}}));
    // Board 2 was sent an addition but no LED command, so both its LEDs must still be off.
    EXPECT_EQ(b[2]["leds"], (json{{"red", false}, {"green", false}}));
    EXPECT_TRUE(b[0]["last_addition"].is_null());
    EXPECT_EQ(b[2]["last_addition"], (json{{"a", 200}, {"b", 100}, {"sum", 44}}));
    EXPECT_EQ(document["listening"], "127.0.0.1:" + std::to_string(board.server.port()));
    // The counts can be exact because this server is private to the test: two LED commands and one
    // addition.
    EXPECT_EQ(document["counts"]["commands"], (json{{"led", 2}, {"addition", 1}, {"ignored", 0}}));

    const auto metrics = get(board.http, "/metrics");
    ASSERT_EQ(metrics.status, 200);
    EXPECT_NE(metrics.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << metrics.head;
    const auto values = samples(metrics.body);
    EXPECT_EQ(values.at("brenvo_board_boards"), 3);
    EXPECT_EQ(values.at("brenvo_board_commands_total{kind=\"led\"}"), 2);
    EXPECT_EQ(values.at("brenvo_board_commands_total{kind=\"addition\"}"), 1);
    EXPECT_EQ(values.at("brenvo_board_commands_total{kind=\"ignored\"}"), 0);
    // Three boards were used, so there are at least three imports. How often the library imports a
    // board again is left open.
    EXPECT_GE(values.at("brenvo_board_imports_total"), 3);
    EXPECT_EQ(values.at("brenvo_board_failed_transfers_total"), 0);
    EXPECT_EQ(values.at("brenvo_board_refused_connections_total{reason=\"allow_list\"}"), 0);
    // These are checked for presence alone, as their values depend on timing or on the machine.
    for (const auto* name : {"brenvo_board_boards_held", "brenvo_board_connections_open",
                             "brenvo_board_log_lines_dropped_total", "brenvo_board_capture_records_dropped_total",
                             "brenvo_board_refused_connections_total{reason=\"tls\"}", "brenvo_board_start_time_seconds"})
        EXPECT_TRUE(values.contains(name)) << name;

    // Prometheus's own check of the format and its naming rules.
    if (brenvo::child::runShell("command -v promtool").status != 0) {
        // By now the API and sample checks have run, so a skip gives up just promtool's opinion of
        // the format.
        if (onCi())
            FAIL() << "promtool is missing (scripts/deps test installs prometheus)";
        GTEST_SKIP() << "promtool is missing (scripts/deps test installs prometheus)";
    }
    // The shell reports the status of the last command in the pipe, promtool. Its error output is
    // merged in so that a failure shows its complaints.
    const auto checked = brenvo::child::runShell("curl -sf http://127.0.0.1:" + std::to_string(board.http) +
                                                 "/metrics | promtool check metrics 2>&1");
    EXPECT_EQ(checked.status, 0) << checked.output;
}

// A client that holds a board shows as its holder, since when, until it lets go.
TEST(BoardHttp, TheHolderComesAndGoesWithTheImport)
{
    WebBoard board({"--boards", "2"});
    ASSERT_NE(board.http, 0) << board.server.errors();
    auto error = brenvo::usbip::ImportedDevice::ImportError::None;
    std::string message;
    // Bus id 1-2 is index 1 in the JSON array, and board 1-1 stays free for comparison.
    auto device = brenvo::usbip::ImportedDevice::import("127.0.0.1", board.server.port(), "1-2", error, message);
    ASSERT_TRUE(device) << message;
    // Polled, since the page may show the import a little later than the client learns of it. The
    // is_object test must stay first: while the holder is null, reading its address or time would
    // be invalid.
    EXPECT_TRUE(waitForBoards(board.http, [](const json& d) {
        const auto& holder = d["boards"][1]["holder"];
        return holder.is_object() && holder["address"].get<std::string>().starts_with("127.0.0.1:") &&
               std::regex_match(holder["since"].get<std::string>(),
                                std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")) &&
               d["boards"][0]["holder"].is_null() && d["counts"]["held"] == 1;
    }));
    // Destroying the device ends the import. The server may notice that later, hence the second
    // poll.
    device.reset();
    EXPECT_TRUE(waitForBoards(board.http, [](const json& d) {
        return d["boards"][1]["holder"].is_null() && d["counts"]["held"] == 0;
    }));
}

// The page's stream sends the boards at once, then each change as it happens.
TEST(BoardHttp, TheStreamTellsOfEachChange)
{
    using namespace brenvo::usbip;
    WebBoard board({"--boards", "2"});
    ASSERT_NE(board.http, 0) << board.server.errors();
    std::string error;
    // One deadline covers connecting, sending and all reads below, so the waiting loops share 10 s
    // instead of getting a new allowance each round.
    const auto deadline = deadlineAfter(10s);
    PlainStream stream(connectTcp("127.0.0.1", board.http, deadline, error));
    const std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";
    std::size_t sent = 0;
    ASSERT_EQ(sendAll(stream, ByteView(reinterpret_cast<const std::uint8_t*>(request.data()), request.size()),
                      deadline, sent),
              IoStatus::Ok);
    // Holds everything received so far, headers included. The lambda below parses it from the
    // start on each call, so an event split over several reads is found once its end has arrived.
    Bytes received;
    // The events so far, each the JSON of its "data:" line.
    const auto events = [&] {
        std::vector<json> found;
        const std::string text(received.begin(), received.end());
        // The blank line at the end is part of the pattern, so a half-received event is not handed
        // to the parser. The dot does not match a newline, so each document has to be on one line.
        static const std::regex data("data: (.*)\n\n");
        for (std::sregex_iterator it(text.begin(), text.end(), data), end; it != end; ++it)
            found.push_back(json::parse((*it)[1].str()));
        return found;
    };
    // No command has been sent yet, so this first event must come from the connection alone.
    while (events().empty())
        ASSERT_EQ(receiveSome(stream, received, deadline, ReceiveStart::Wait), IoStatus::Ok);
    const std::string head(received.begin(), received.end());
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
    // The starting state matters: with red off here, red on later can be put down to the command.
    EXPECT_EQ(events().front()["boards"][1]["leds"]["red"], false);

    brenvo::UsbLibrary library(brenvo::makeUsbipSource("127.0.0.1", board.server.port()));
    ASSERT_TRUE(brenvo::ledCommand(library, 1, brenvo::board::LedState::Red).ok());
    // Looks at the newest event and not at a fixed position, since other changes may be sent
    // before the LED's.
    while (events().back()["boards"][1]["leds"]["red"] != true)
        ASSERT_EQ(receiveSome(stream, received, deadline, ReceiveStart::Wait), IoStatus::Ok)
            << "no event with board 1-2's red LED on";
}

// What is not one of its few GET requests is refused with a status, or the
// connection closed; none gets an answer of the page's.
TEST(BoardHttp, RefusesWhatItDoesNotServe)
{
    WebBoard board({});
    ASSERT_NE(board.http, 0) << board.server.errors();
    struct Case {
        const char* name;
        std::string request;
        int status;
    };
    // The expected statuses are 431 for too much header data, 400 for a malformed request, 404 for
    // an unknown path and 405 for another method. The case with raw bytes gives its length, 11,
    // because a plain C string would end at the first zero byte.
    const std::vector<Case> cases = {
        {"request line of 1 MB", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n", 431},
        {"headers without end", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(64 << 10, 'b'), 431},
        {"many headers", "GET / HTTP/1.1\r\n" + [] {
             // Many short headers instead of one long one: 2000 lines of 8 to 11 bytes, 20,890
             // bytes together.
             std::string headers;
             for (int i = 0; i < 2000; ++i)
                 headers += "X-" + std::to_string(i) + ": y\r\n";
             return headers;
         }() + "\r\n", 431},
        {"a path with ..", "GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"a path with .. in the middle", "GET /api/../metrics HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"a path of no page", "GET /etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"POST", "POST /api/boards HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 405},
        {"DELETE", "DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"PUT", "PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + "\r\n\r\n", 400},
        {"a GET with a body", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 400},
    };
    for (const auto& c : cases) {
        // Status 0 stands for no answer read, which is accepted below. A timeout is not: the
        // server must answer or close.
        const auto answer = exchange(board.http, c.request);
        EXPECT_FALSE(answer.timedOut) << c.name;
        // A server that refuses before reading all may have its close reset the rest away.
        if (answer.status != 0) {
            EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.head;
        }
        // Checked whatever the status, so that even a refusal cannot carry the page.
        EXPECT_EQ(answer.body.find("<html"), std::string::npos) << c.name;
    }
    // A request that never ends is closed by its deadline.
    // Its time for a request is 10 s; the wait is well past it.
    const auto silent = exchange(board.http, "GET / HTTP/1.1\r\n", 30s);
    // The request lacks the empty line that ends its headers, so the server has to give up by
    // itself within the 30 s.
    EXPECT_FALSE(silent.timedOut);
    // After all the refusals, an ordinary request must still get the page.
    EXPECT_EQ(get(board.http, "/").status, 200);
}

// While the web side is flooded (500 idle connections, oversized and bad
// requests over and over), USB/IP clients are answered, and so is the page.
TEST(BoardHttp, AbuseOfThePageHoldsUpNoUsbipClient)
{
    // The crowd alone needs 500 descriptors in this process and more in the server, so the limit
    // is checked before anything starts.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < 2048) {
        if (onCi())
            FAIL() << "the descriptor limit " << limit.rlim_max << " is below the 2048 this test needs";
        GTEST_SKIP() << "the descriptor limit " << limit.rlim_max << " is below the 2048 this test needs";
    }
    // A process may raise its soft limit up to the hard one without privileges. This comes before
    // the server starts because a child inherits the limits of its parent.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);

    WebBoard board({"--boards", "2"});
    ASSERT_NE(board.http, 0) << board.server.errors();
    brenvo::usbip::test::IdleCrowd crowd(board.http, 500);
    std::atomic<bool> stop{false};
    std::atomic<int> abusive{0};
    // Each thread repeats one kind of request. It holds its own copy of the string, as the list in
    // the loop header is gone once the loop ends.
    std::vector<std::thread> abusers;
    for (const std::string& request :
         std::vector<std::string>{"GET /" + std::string(1 << 20, 'a'), "GET / HTTP/1.1\r\nX: " + std::string(1 << 16, 'b'),
                                  "DELETE / HTTP/1.1\r\n\r\n", "GET /../x HTTP/1.1\r\n\r\n"})
        abusers.emplace_back([&, request] {
            while (!stop) {
                // The answer is ignored, since just the load matters here. The 2 s cap also bounds
                // how long the join below waits after `stop` is set.
                exchange(board.http, request, 2s);
                ++abusive;
            }
        });
    // A stream that is never read from: the browser that fell asleep.
    std::string error;
    // The socket stays open to the end of the test, so the server has a subscriber that takes no
    // events while the LED commands below cause them.
    auto sleeper = brenvo::usbip::connectTcp("127.0.0.1", board.http, brenvo::usbip::deadlineAfter(2s), error);
    const std::string events = "GET /events HTTP/1.1\r\n\r\n";
    ASSERT_EQ(::send(sleeper.fd(), events.data(), events.size(), 0), static_cast<ssize_t>(events.size()));

    brenvo::UsbLibrary library(brenvo::makeUsbipSource("127.0.0.1", board.server.port()));
    // Alternates between the two boards. The largest sum is 49 + 1 = 50, so no result wraps.
    for (int i = 0; i < 50; ++i) {
        const auto result = brenvo::additionCommand(library, i % 2, static_cast<std::uint8_t>(i), 1);
        ASSERT_TRUE(result.ok()) << i;
        ASSERT_EQ(result.sum, i + 1);
        ASSERT_TRUE(brenvo::ledCommand(library, i % 2, i % 3 == 0 ? brenvo::board::LedState::Red
                                                                  : brenvo::board::LedState::Green)
                        .ok())
            << i;
    }
    // The oldest idle connection makes room: the page is still served.
    const auto page = get(board.http, "/api/boards");
    EXPECT_EQ(page.status, 200) << page.head;
    // Set after the page request above, so that answer was given while the flood was still going
    // on.
    stop = true;
    for (auto& abuser : abusers)
        abuser.join();
    EXPECT_GT(abusive.load(), 0);
    // Shows that the crowd really reached the server's limit. Without a dropped connection the
    // test would have proved little.
    EXPECT_GT(crowd.reopened(), 0) << "no idle connection was ever dropped";
    const auto values = samples(get(board.http, "/metrics").body);
    // Exactly the 50 additions of the loop: the flood neither lost one nor added any.
    EXPECT_EQ(values.at("brenvo_board_commands_total{kind=\"addition\"}"), 50);
}

// Under a low descriptor limit, idle connections to the page take no more
// than their share: USB/IP clients and the page are still served.
TEST(BoardHttp, UnderALowDescriptorLimitThePageTakesOnlyItsShare)
{
    // Started directly because WebBoard has no way to pass a descriptor limit, here 64.
    BoardServerProcess server({"--boards", "2", "--http", "0"}, 0, BoardServerProcess::Output::Read, 64);
    ASSERT_TRUE(server.running()) << server.errors();
    ASSERT_TRUE(server.waitForLine("web page on "));
    std::uint16_t http = 0;
    static const std::regex line(R"(web page on http://127\.0\.0\.1:([0-9]+)/)");
    for (const auto& text : server.lines())
        if (std::smatch m; std::regex_search(text, m, line))
            http = static_cast<std::uint16_t>(std::stoi(m[1]));
    ASSERT_NE(http, 0);
    // 100 connections are more than the server's 64 descriptors could hold, even with nothing else
    // open.
    brenvo::usbip::test::IdleCrowd crowd(http, 100);
    brenvo::UsbLibrary library(brenvo::makeUsbipSource("127.0.0.1", server.port()));
    for (int i = 0; i < 10; ++i) {
        const auto result = brenvo::additionCommand(library, i % 2, 1, static_cast<std::uint8_t>(i));
        ASSERT_TRUE(result.ok()) << i;
    }
    EXPECT_EQ(get(http, "/api/boards").status, 200);
    // Some idle connections must have been dropped, or the limit was not put to the test.
    EXPECT_GT(crowd.reopened(), 0);
}

// --allow holds for the page: others are closed unread.
TEST(BoardHttp, TheAllowListHoldsForThePage)
{
    struct Case {
        const char* range;
        int status;
    };
    for (const auto& c : {Case{"192.0.2.0/24", 0}, Case{"127.0.0.0/8", 200}}) {
        WebBoard board({"--allow", c.range});
        ASSERT_NE(board.http, 0) << board.server.errors();
        const auto answer = get(board.http, "/api/boards");
        // Tells a closed connection from one left hanging, as status 0 alone would not.
        EXPECT_FALSE(answer.timedOut) << c.range;
        EXPECT_EQ(answer.status, c.status) << c.range;
    }
}

// With --tls-cert the page is HTTPS, with the USB/IP side's certificate.
TEST(BoardHttp, TlsMakesThePageHttps)
{
    brenvo::test::TestPki pki;
    const auto identity = pki.server();
    WebBoard board({"--tls-cert", identity.cert, "--tls-key", identity.key});
    ASSERT_NE(board.http, 0) << board.server.errors();
    // The port pattern in WebBoard takes either scheme, so https has to be checked separately.
    EXPECT_TRUE(board.server.waitForLine("web page on https://"));
    std::string error;
    const auto tls = brenvo::usbip::TlsContext::client({pki.caFile(), "", ""}, error);
    ASSERT_TRUE(tls) << error;
    const auto secure = get(board.http, "/api/boards", tls);
    EXPECT_EQ(secure.status, 200) << secure.head;
    EXPECT_FALSE(json::parse(secure.body, nullptr, false).is_discarded());
    // Plain HTTP sent to the TLS port must get no HTTP answer, and the connection must be closed,
    // not left waiting.
    const auto plain = get(board.http, "/api/boards");
    EXPECT_EQ(plain.status, 0) << plain.head;
    EXPECT_FALSE(plain.timedOut);
}

// With the window too, both hear of every change, and it stops as ever.
TEST(BoardHttp, ThePageAndTheWindowTogether)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The child takes its environment when it starts, so the variable is set just around this
    // construction and does not reach later tests.
    WebBoard board({"--window", "--boards", "2"});
    ::unsetenv("QT_QPA_PLATFORM");
    ASSERT_NE(board.http, 0) << board.server.errors();
    brenvo::UsbLibrary library(brenvo::makeUsbipSource("127.0.0.1", board.server.port()));
    ASSERT_TRUE(brenvo::ledCommand(library, 1, brenvo::board::LedState::Red).ok());
    EXPECT_EQ(boards(board.http)["boards"][1]["leds"]["red"], true);
    // WIFEXITED holds if the program handled SIGTERM and exited by itself, and not if the signal
    // killed it.
    const int status = board.server.terminate(SIGTERM);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(BoardHttp, RefusesAnHttpAddressItCannotUse)
{
    // Each value breaks ADDR:PORT in its own way: empty, no port, an empty port, a port above
    // 65535, IPv6 without brackets, brackets without a port, IPv4 in brackets, and two ports.
    for (const auto* value : {"", "web", "127.0.0.1:", "127.0.0.1:65536", "::1:8080", "[::1]", "[127.0.0.1]:80",
                              "127.0.0.1:80:80"}) {
        BoardServerProcess server({"--http", value});
        EXPECT_FALSE(server.running()) << value;
        // A program that has already refused keeps its own exit status. One still running would be
        // killed here and fail the WIFEXITED check.
        const int status = server.terminate(SIGKILL);
        ASSERT_TRUE(WIFEXITED(status)) << value << ": " << status;
        EXPECT_EQ(WEXITSTATUS(status), 2) << value;
        EXPECT_NE(server.errors().find("--http needs ADDR:PORT"), std::string::npos) << value << server.errors();
    }
    // A port taken: said, and the program ends.
    WebBoard first({});
    // `first` stays alive to the end of the test, so its port is certain to be taken when `second`
    // tries it.
    ASSERT_NE(first.http, 0);
    BoardServerProcess second({"--http", "127.0.0.1:" + std::to_string(first.http)});
    EXPECT_FALSE(second.running());
    EXPECT_NE(second.errors().find("--http: cannot listen on 127.0.0.1:" + std::to_string(first.http)),
              std::string::npos)
        << second.errors();
}

}  // namespace
