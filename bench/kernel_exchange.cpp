// brenvo-bench-kernel: runs inside the kernel lane's guest (bench/run boots it),
// with brenvo-board's board attached through the kernel's vhci-hcd. Times the
// addition exchange through the library's `usb` source against a bare libusb
// program making the same two transfers (write 3, read one packet) on the same
// device, and prints the table row.
//
// Both cannot hold the board's interface at once, so they take turns: each
// iteration opens one side, times a block of exchanges, closes it, then the
// other side; opening and closing are not timed.
#include "BenchmarkNames.h"
#include "BoardCommands.h"
#include "BoardProtocol.h"
#include "Interleaved.h"
#include "sources/libusb/LibusbSource.h"
#include "Results.h"
#include "Runner.h"
#include "TargetTable.h"
#include "UsbLibrary.h"

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

namespace brenvo::bench {

namespace {

constexpr int kExchangesPerTurn = 20;
constexpr unsigned kTimeoutMs = 1000;  // the window's

using Clock = std::chrono::steady_clock;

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
        libusb_device_handle* handle =
            libusb_open_device_with_vid_pid(context_, board::kVendorId, board::kProductId);
        if (handle == nullptr) {
            error = "bare libusb could not open the board";
            return std::nullopt;
        }
        std::optional<double> result;
        if (const int r = libusb_claim_interface(handle, 0); r != 0) {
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
    BoardPipes pipes(library, 0);
    if (!pipes.opened().ok()) {
        error = "the library could not open the board's pipes";
        return std::nullopt;
    }
    const auto start = Clock::now();
    for (int i = 0; i < kExchangesPerTurn; ++i)
        if (const auto result = pipes.add(static_cast<std::uint8_t>(i), 7);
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
    const auto results = runBenchmarks(static_cast<int>(arguments.size()), arguments.data(), [] {
        benchmark::RegisterBenchmark(names::kKernelExchange, kernelExchange)->UseRealTime();
    });
    if (!results)
        return 2;
    std::cout << '\n';
    return printTable(kernelTargets(), *results, std::cout) ? 0 : 1;
}
