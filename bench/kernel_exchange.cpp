// brenvo-bench-kernel: runs inside the kernel lane's guest (bench/run boots it).
//
// By default, with brenvo-board's board attached through the kernel's
// vhci-hcd: times the addition exchange through the library's `usb` source
// against a bare libusb program making the same two transfers (write 3, read
// one packet) on the same device, and prints the table row.
//
// With --export-bus=BUS --export-port=N --usbipd-port=N, with brenvo-gadget
// on dummy_hcd as the only board: times the exchange over USB/IP through
// brenvo-board --export usb (listening on the first port) against the same
// through usbipd and usbip-host (on the second), and both against bare libusb
// on the board itself, and prints those rows.
//
// Only one of them can hold the board's interface at a time, so they take
// turns: each iteration opens one side, times a block of exchanges, closes it,
// then the next side; opening, closing and usbip bind/unbind are not timed.
#include "BenchmarkNames.h"
#include "BoardCommands.h"
#include "BoardProtocol.h"
#include "Interleaved.h"
#include "sources/libusb/LibusbSource.h"
#include "sources/usbip/UsbipSource.h"
#include "Results.h"
#include "Runner.h"
#include "TargetTable.h"
#include "UsbLibrary.h"

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace brenvo::bench {

namespace {

constexpr int kExchangesPerTurn = 20;
constexpr unsigned kTimeoutMs = 1000;  // the window's

using Clock = std::chrono::steady_clock;

// How long a side may take to get the board after the one before let it go
// (usbip-host resets it after its import; unbinding gives it back to usbfs).
constexpr auto kHandOverWait = std::chrono::seconds(3);
constexpr auto kHandOverRetry = std::chrono::milliseconds(20);

double nsPerExchange(Clock::time_point start)
{
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kExchangesPerTurn;
}

// The least a program can do with libusb for one exchange: its own handle,
// interface 0 claimed, a bulk write of 3 bytes and a bulk read of one packet.
class BareLibusb {
public:
    BareLibusb() { libusb_init(&context_); }
    ~BareLibusb() { libusb_exit(context_); }
    BareLibusb(const BareLibusb&) = delete;
    BareLibusb& operator=(const BareLibusb&) = delete;

    std::optional<double> turn(std::string& error)
    {
        libusb_device_handle* handle = nullptr;
        int r = LIBUSB_ERROR_NOT_FOUND;
        for (const auto deadline = Clock::now() + kHandOverWait;;) {
            handle = libusb_open_device_with_vid_pid(context_, board::kVendorId, board::kProductId);
            r = handle == nullptr ? LIBUSB_ERROR_NOT_FOUND : libusb_claim_interface(handle, 0);
            if (r == 0 || Clock::now() > deadline)
                break;
            if (handle != nullptr)
                libusb_close(handle);
            handle = nullptr;
            std::this_thread::sleep_for(kHandOverRetry);
        }
        if (handle == nullptr) {
            error = "bare libusb could not open the board";
            return std::nullopt;
        }
        std::optional<double> result;
        if (r != 0) {
            error = std::string("bare libusb could not claim the interface: ") + libusb_strerror(r);
        } else {
            const auto start = Clock::now();
            bool ok = true;
            for (int i = 0; ok && i < kExchangesPerTurn; ++i) {
                auto packet = board::additionPacket(static_cast<std::uint8_t>(i), 7);
                std::uint8_t reply[board::kMaxPacket];
                int moved = 0;
                ok = libusb_bulk_transfer(handle, board::kEndpointOut, packet.data(), packet.size(), &moved,
                                          kTimeoutMs) == 0 &&
                     libusb_bulk_transfer(handle, board::kEndpointIn, reply, sizeof reply, &moved,
                                          kTimeoutMs) == 0 &&
                     moved == 1 && reply[0] == board::additionAnswer(static_cast<std::uint8_t>(i), 7);
            }
            if (ok)
                result = nsPerExchange(start);
            else
                error = "bare libusb exchange failed";
            libusb_release_interface(handle, 0);
        }
        libusb_close(handle);
        return result;
    }

private:
    libusb_context* context_ = nullptr;
};

std::optional<double> libraryTurn(UsbLibrary& library, std::string& error)
{
    library.deviceCount(board::kDeviceSelector);
    std::optional<BoardPipes> opened;
    // A server may take a moment to see the board again after the side before.
    for (const auto deadline = Clock::now() + kHandOverWait;;) {
        opened.emplace(library, 0);
        if (opened->opened().ok() || Clock::now() > deadline)
            break;
        opened.reset();
        std::this_thread::sleep_for(kHandOverRetry);
        library.deviceCount(board::kDeviceSelector);
    }
    if (!opened->opened().ok()) {
        error = "the library could not open the board's pipes";
        return std::nullopt;
    }
    const auto start = Clock::now();
    for (int i = 0; i < kExchangesPerTurn; ++i)
        if (const auto result = opened->add(static_cast<std::uint8_t>(i), 7);
            !result.ok() || result.sum != board::additionAnswer(static_cast<std::uint8_t>(i), 7)) {
            error = "library exchange failed";
            return std::nullopt;
        }
    return nsPerExchange(start);
}

void kernelExchange(benchmark::State& state)
{
    UsbLibrary library(makeLibusbSource());
    BareLibusb bare;
    runInterleaved(state, {
        {names::kKernelUsbExchangeNs, [&](std::string& error) { return libraryTurn(library, error); }},
        {names::kBareLibusbExchangeNs, [&](std::string& error) { return bare.turn(error); }},
    });
}

// Runs a program (no shell) and waits for it; true if it exited 0.
bool run(std::vector<std::string> argv)
{
    std::vector<char*> args;
    for (auto& arg : argv)
        args.push_back(arg.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The board and the two servers that export it.
struct ExportSetup {
    std::string busId;
    std::uint16_t exportPort = 0;   // brenvo-board --export usb
    std::uint16_t usbipdPort = 0;   // usbipd, once usbip bind has given it the board
};

ExportSetup exportSetup;

// A turn over USB/IP through a library of its own, dropped at the end, so
// that its import ends with the turn rather than lingering into the next side's.
std::optional<double> usbipTurn(std::uint16_t port, std::string& error)
{
    UsbLibrary library(makeUsbipSource("127.0.0.1", port));
    return libraryTurn(library, error);
}

// usbipd's turn: the board bound to usbip-host for it, and given back after.
std::optional<double> usbipdTurn(std::string& error)
{
    if (!run({"usbip", "bind", "-b", exportSetup.busId})) {
        error = "usbip bind -b " + exportSetup.busId + " failed";
        return std::nullopt;
    }
    auto result = usbipTurn(exportSetup.usbipdPort, error);
    if (!run({"usbip", "unbind", "-b", exportSetup.busId}) && result) {
        error = "usbip unbind -b " + exportSetup.busId + " failed";
        return std::nullopt;
    }
    return result;
}

void kernelExportExchange(benchmark::State& state)
{
    BareLibusb bare;
    runInterleaved(state, {
        {names::kExportExchangeNs, [](std::string& error) { return usbipTurn(exportSetup.exportPort, error); }},
        {names::kUsbipdExchangeNs, usbipdTurn},
        {names::kBareLibusbExchangeNs, [&](std::string& error) { return bare.turn(error); }},
    });
}

// Takes --export-bus=, --export-port= and --usbipd-port= out of the
// arguments; true if all three were given (and the export rows are wanted).
bool takeExportOptions(std::vector<char*>& arguments)
{
    int given = 0;
    std::vector<char*> rest;
    for (char* argument : arguments) {
        const std::string_view text(argument);
        const auto value = [&](std::string_view name) {
            return text.substr(0, name.size()) == name ? std::optional(std::string(text.substr(name.size())))
                                                       : std::nullopt;
        };
        if (const auto bus = value("--export-bus=")) {
            exportSetup.busId = *bus;
            ++given;
        } else if (const auto port = value("--export-port=")) {
            exportSetup.exportPort = static_cast<std::uint16_t>(std::atoi(port->c_str()));
            ++given;
        } else if (const auto port = value("--usbipd-port=")) {
            exportSetup.usbipdPort = static_cast<std::uint16_t>(std::atoi(port->c_str()));
            ++given;
        } else {
            rest.push_back(argument);
        }
    }
    arguments = rest;
    return given == 3;
}

}  // namespace

}  // namespace brenvo::bench

int main(int argc, char** argv)
{
    using namespace brenvo::bench;
    // An exchange through the emulated machine takes milliseconds and varies
    // much more than on the host: each repetition runs longer.
    std::vector<char*> arguments{argv[0]};
    char minTime[] = "--benchmark_min_time=2";
    arguments.push_back(minTime);
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    const bool exporting = takeExportOptions(arguments);
    const auto results = runBenchmarks(static_cast<int>(arguments.size()), arguments.data(), [&] {
        if (exporting)
            // Each round also binds and unbinds the board (most of its time,
            // untimed): longer repetitions for as many rounds as the other row.
            benchmark::RegisterBenchmark(names::kKernelExportExchange, kernelExportExchange)
                ->UseRealTime()
                ->MinTime(8);
        else
            benchmark::RegisterBenchmark(names::kKernelExchange, kernelExchange)->UseRealTime();
    });
    if (!results)
        return 2;
    std::cout << '\n';
    return printTable(exporting ? kernelExportTargets() : kernelTargets(), *results, std::cout) ? 0 : 1;
}
