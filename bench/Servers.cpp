/*
 * Starts the benchmarks' server programs as child processes and hands each back once it has
 * announced its port, or throws with what the child wrote to its error output. The starters build
 * their options through placed(), then pass the child to waitForPort(), which takes ownership and
 * moves it into the Server. A counting proxy goes on reporting by lines of output.
 * CountingProxy::counts() and takeClosed() read the same stream and store whatever they read in
 * `last` and `closed`, so a line met by one is kept for the other.
 */
#include "Servers.h"

#include "CpuPlacement.h"
#include "Programs.h"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

namespace brenvo::bench {

namespace {

// Started with the benchmarks' CPU placement.
ChildProcess::Options placed(std::vector<std::string> arguments)
{
    ChildProcess::Options options;
    options.arguments = std::move(arguments);
    options.inChild = placeChildProcess;
    return options;
}

Server waitForPort(std::unique_ptr<ChildProcess> process, const std::string& what)
{
    const auto port = child::announcedPort(*process, std::chrono::seconds(5));
    if (!port)
        throw std::runtime_error(what + " announced no port: " + process->errorOutput());
    return Server{std::move(process), *port};
}

}  // namespace

Server startReplyServer(const std::vector<std::pair<std::size_t, std::size_t>>& sizes)
{
    auto options = placed({Programs::replyServer});
    // Each pair becomes one argument, in the order given: {48, 20} is passed as "48:20".
    for (const auto& [request, reply] : sizes)
        options.arguments.push_back(std::to_string(request) + ":" + std::to_string(reply));
    return waitForPort(std::make_unique<ChildProcess>(options), "the reply server");
}

CountingProxy startCountingProxy(std::uint16_t target)
{
    const auto options = placed({Programs::countingProxy, std::to_string(target)});
    return CountingProxy{waitForPort(std::make_unique<ChildProcess>(options), "the counting proxy"), {}, {}};
}

namespace {

// Takes one line of the proxy's into what it says.
void takeProxyLine(const std::string& line, CountingProxy& proxy)
{
    CountingProxy::Closed ended;
    char first[16] = {};
    // Both numbers must match before the line counts as totals; a "closed" line fails at its first
    // word and leaves `last` as it was.
    if (std::sscanf(line.c_str(), "connections %ld requests %ld", &proxy.last.connections, &proxy.last.requests) == 2)
        return;
    // One match is enough, so a connection that ended without sending anything is still recorded,
    // with `first` empty. The width 15 leaves room for the terminator in `first`.
    if (std::sscanf(line.c_str(), "closed requests %ld first %15s", &ended.requests, first) >= 1) {
        ended.first = first;
        proxy.closed.push_back(ended);
    }
}

}  // namespace

CountingProxy::Counts CountingProxy::counts()
{
    // The proxy writes its totals before it forwards what it counted, so every
    // line that matters is already there; the last one is the latest.
    while (const auto line = process->readLine(std::chrono::milliseconds(0)))
        takeProxyLine(*line, *this);
    return last;
}

std::vector<CountingProxy::Closed> CountingProxy::takeClosed(std::size_t count, std::chrono::milliseconds wait)
{
    const auto until = std::chrono::steady_clock::now() + wait;
    // Takes in what has already arrived, so even a wait of zero returns the connections reported
    // by now.
    counts();
    while (closed.size() < count) {
        // Measured against a fixed deadline, so lines of totals arriving meanwhile do not prolong
        // the wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        if (const auto line = process->readLine(left))
            takeProxyLine(*line, *this);
    }
    // Hands over all that ended, even beyond `count`, and leaves the list empty for the next call.
    return std::exchange(closed, {});
}

Server startBoardServer()
{
    return startBoardServer(1, false);
}

Server startBoardServer(unsigned boards, bool spread, bool window, const std::vector<std::string>& more)
{
    if (Programs::brenvoBoard == nullptr)
        throw std::runtime_error("brenvo-board is not built yet");
    auto options = placed({Programs::brenvoBoard, "--address", "127.0.0.1", "--port", "0", "--boards",
                           std::to_string(boards)});
    options.arguments.insert(options.arguments.end(), more.begin(), more.end());
    // Replaces the placement that placed() set; a child has one such hook.
    if (spread)
        options.inChild = spreadChildProcess;
    if (window) {
        options.arguments.push_back("--window");
        options.environment["QT_QPA_PLATFORM"] = "offscreen";
    }
    return waitForPort(std::make_unique<ChildProcess>(options), "brenvo-board");
}

}  // namespace brenvo::bench
