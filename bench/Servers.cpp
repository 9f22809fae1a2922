#include "Servers.h"

#include "Programs.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace brenvo::bench {

namespace {

// The port a server announces: the number that ends its first line that ends
// in one (a bare "40321" or "listening on 127.0.0.1:40321").
Server waitForPort(std::unique_ptr<ChildProcess> process, const std::string& what)
{
    using namespace std::chrono_literals;
    for (int lines = 0; lines < 20; ++lines) {
        const auto line = process->readLine(5s);
        if (!line)
            break;
        std::size_t end = line->size();
        while (end > 0 && std::isspace(static_cast<unsigned char>((*line)[end - 1])))
            --end;
        std::size_t begin = end;
        while (begin > 0 && std::isdigit(static_cast<unsigned char>((*line)[begin - 1])))
            --begin;
        if (begin < end && end - begin <= 5) {
            const auto port = std::stoul(line->substr(begin, end - begin));
            if (port > 0 && port < 65536)
                return Server{std::move(process), static_cast<std::uint16_t>(port)};
        }
    }
    throw std::runtime_error(what + " announced no port: " + process->errorOutput());
}

}  // namespace

Server startReplyServer(const std::vector<std::pair<std::size_t, std::size_t>>& sizes)
{
    ChildProcess::Options options;
    options.arguments = {Programs::replyServer};
    for (const auto& [request, reply] : sizes)
        options.arguments.push_back(std::to_string(request) + ":" + std::to_string(reply));
    return waitForPort(std::make_unique<ChildProcess>(options), "the reply server");
}

CountingProxy startCountingProxy(std::uint16_t target)
{
    ChildProcess::Options options;
    options.arguments = {Programs::countingProxy, std::to_string(target)};
    return CountingProxy{waitForPort(std::make_unique<ChildProcess>(options), "the counting proxy"), {}};
}

CountingProxy::Counts CountingProxy::counts()
{
    // The proxy writes its totals before it forwards what it counted, so every
    // line that matters is already there; the last one is the latest.
    while (const auto line = process->readLine(std::chrono::milliseconds(0)))
        std::sscanf(line->c_str(), "connections %ld requests %ld", &last.connections, &last.requests);
    return last;
}

Server startBoardServer(bool window)
{
    if (Programs::brenvoBoard == nullptr)
        throw std::runtime_error("brenvo-board is not built yet");
    ChildProcess::Options options;
    options.arguments = {Programs::brenvoBoard, "--address", "127.0.0.1", "--port", "0"};
    if (window) {
        options.arguments.push_back("--window");
        options.environment["QT_QPA_PLATFORM"] = "offscreen";
    }
    return waitForPort(std::make_unique<ChildProcess>(options), "brenvo-board");
}

}  // namespace brenvo::bench
