// brenvo-cli as a shell runs it, whole process from its start to its exit, against
// programs that do the least the same job needs; and the round trips of one
// command, counted.
#include "BenchmarkNames.h"
#include "ChildProcess.h"
#include "CpuPlacement.h"
#include "Interleaved.h"
#include "Programs.h"
#include "Registration.h"
#include "Servers.h"
#include "UsbipCodec.h"

#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace brenvo::bench {

namespace {

using namespace std::chrono_literals;

// Runs a program to its end; its time from before its start until the moment
// it ended. `acceptable` holds the exit statuses that count as having worked.
Contender wholeProcess(const char* counter, std::vector<std::string> arguments, std::set<int> acceptable,
                       bool spread = false)
{
    return {counter, [arguments = std::move(arguments), acceptable = std::move(acceptable),
                      spread](std::string& error) -> std::optional<double> {
                child::ChildProcess::Options options;
                options.arguments = arguments;
                options.inChild = spread ? spreadChildProcess : placeChildProcess;
                const auto started = std::chrono::steady_clock::now();
                child::ChildProcess child(options);
                const auto status = child.waitForExitStatus(20s);
                const auto ended = std::chrono::steady_clock::now();
                if (!status || !acceptable.contains(*status)) {
                    error = arguments.front() + " failed: " + child.errorOutput();
                    return std::nullopt;
                }
                return std::chrono::duration<double, std::nano>(ended - started).count();
            }};
}

bool haveCli(benchmark::State& state)
{
    if (Programs::brenvoCli == nullptr || Programs::brenvoBoard == nullptr) {
        state.SkipWithError("brenvo-cli or brenvo-board is not built yet");
        return false;
    }
    return true;
}

// Whether the machine has a USB bus: a root hub in sysfs. Without one lsusb
// lists nothing and exits 1 before it reads a device, so it is no floor.
bool haveUsbBuses()
{
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/usb/devices", error))
        if (entry.path().filename().string().starts_with("usb"))
            return true;
    return false;
}

void cliList(benchmark::State& state)
{
    if (!haveCli(state))
        return;
    // Both exit 1 when no board matches, as on a machine with no board.
    auto cli = wholeProcess(names::kCliListNs, {Programs::brenvoCli, "--boards", "usb", "list"}, {0, 1});
    if (!haveUsbBuses()) {
        state.SetLabel("this machine has no USB bus (lsusb lists nothing and exits 1), so lsusb is no floor here");
        runInterleaved(state, {cli});
        return;
    }
    runInterleaved(state, {cli, wholeProcess(names::kLsusbNs, {LSUSB_PATH, "-d", "04d8:0011"}, {0, 1})});
}

// The empty program started by fork() of this process, as the benchmarks'
// children were started before: what a copy of a large process's page tables
// adds to every whole-process figure.
Contender forkedEmptyProgram()
{
    return {names::kForkedEmptyProgramNs, timed([](std::string& error) {
                const pid_t pid = fork();
                if (pid == 0) {
                    placeChildProcess();
                    execl(Programs::emptyProgram, Programs::emptyProgram, static_cast<char*>(nullptr));
                    _exit(127);
                }
                int status = 0;
                if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    error = "the forked empty program failed";
                    return false;
                }
                return true;
            })};
}

void cliStartup(benchmark::State& state)
{
    if (!haveCli(state))
        return;
    runInterleaved(state,
                   {wholeProcess(names::kCliVirtualAddNs, {Programs::brenvoCli, "--boards", "virtual", "add", "2", "3"},
                                 {0}),
                    wholeProcess(names::kEmptyProgramNs, {Programs::emptyProgram}, {0}), forkedEmptyProgram()});
}

std::string url(std::uint16_t port)
{
    return "usbip://127.0.0.1:" + std::to_string(port);
}

std::string url(const Server& server)
{
    return url(server.port);
}

void cliAll(benchmark::State& state)
{
    if (!haveCli(state))
        return;
    // brenvo-cli and the servers may use every CPU but the benchmark's: the
    // figure is how well --all serves many boards at once.
    const Server one = startBoardServer(1, true);
    const Server rack = startBoardServer(64, true);
    const Server farm = startBoardServer(1024, true);
    std::vector<Server> racks;
    std::string four;
    for (int i = 0; i < 4; ++i) {
        racks.push_back(startBoardServer(16, true));
        if (i > 0)
            four += ' ';
        four += url(racks.back());
    }
    const auto cli = [](std::string boards) {
        return std::vector<std::string>{Programs::brenvoCli, "--boards", std::move(boards), "--all", "add", "2", "3"};
    };
    const auto floor = [](const std::vector<const Server*>& servers) {
        std::vector<std::string> arguments{Programs::floorClient};
        for (const auto* server : servers)
            arguments.push_back(std::to_string(server->port));
        return arguments;
    };
    state.SetLabel("brenvo-cli, the floor client and brenvo-board on " + cpusText(spareCpus()));
    runInterleaved(state, {wholeProcess(names::kCliOneBoardNs, cli(url(one)), {0}, true),
                           wholeProcess(names::kCliAll64Ns, cli(url(rack)), {0}, true),
                           wholeProcess(names::kFloorAll64Ns, floor({&rack}), {0}, true),
                           wholeProcess(names::kCliAll4x16Ns, cli(four), {0}, true),
                           wholeProcess(names::kFloorAll4x16Ns, floor({&racks[0], &racks[1], &racks[2], &racks[3]}),
                                        {0}, true),
                           wholeProcess(names::kCliAll1024Ns, cli(url(farm)), {0}, true),
                           wholeProcess(names::kFloorAll1024Ns, floor({&farm}), {0}, true)});
}

// Round trips of one command on one board over USB/IP, through the counting
// proxy: those of each connection that imports a board (its handshake and its
// requests), and of the whole command.
void cliRoundTrips(benchmark::State& state)
{
    if (!haveCli(state))
        return;
    const Server board = startBoardServer();
    auto proxy = startCountingProxy(board.port);
    // A connection that imports starts with OP_REQ_IMPORT's header: version, code.
    char import[16];
    std::snprintf(import, sizeof import, "%04x%04x", usbip::kProtocolVersion, usbip::kOpReqImport);
    for (auto _ : state) {
        const auto before = proxy.counts();
        child::ChildProcess::Options options;
        options.arguments = {Programs::brenvoCli, "--boards", url(proxy.port), "--index", "0",
                             "add", "2", "3"};
        options.inChild = placeChildProcess;
        child::ChildProcess command(options);
        const auto status = command.waitForExitStatus(20s);
        if (!status || *status != 0) {
            state.SkipWithError(("brenvo-cli failed: " + command.errorOutput()).c_str());
            return;
        }
        const auto after = proxy.counts();
        const long connections = after.connections - before.connections;
        // Every connection the command made has ended once it has exited; the
        // proxy notices soon after.
        const auto closed = proxy.takeClosed(static_cast<std::size_t>(connections), 2s);
        long boardConnections = 0;
        long perBoard = 0;
        for (const auto& connection : closed)
            if (connection.first == import) {
                ++boardConnections;
                perBoard = std::max(perBoard, 1 + connection.requests);
            }
        if (boardConnections == 0) {
            state.SkipWithError("no connection through the proxy imported the board");
            return;
        }
        state.counters[names::kBoardConnectionRoundTrips] = static_cast<double>(perBoard);
        state.counters[names::kBoardConnections] = static_cast<double>(boardConnections);
        state.counters[names::kRoundTrips] =
            static_cast<double>(connections + after.requests - before.requests);
    }
}

}  // namespace

void registerCliBenchmarks()
{
    benchmark::RegisterBenchmark(names::kCliList, cliList)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kCliStartup, cliStartup)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kCliAll, cliAll)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(names::kCliRoundTrips, cliRoundTrips)->Iterations(1);
}

}  // namespace brenvo::bench
